// The host's side of an export, as the editor would play it: an ExportJob
// whose callbacks serve frames from memory and record every call, and the
// description of the export that check_exports.py decodes and verifies.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plugin/host_contract.h"

using HalfFrame = std::vector<std::uint16_t>; // width x height x (red, green, blue, alpha)

// binary16 bits of values binary16 holds exactly.
namespace half {
constexpr std::uint16_t zero = 0x0000, one = 0x3C00, two = 0x4000, half_ = 0x3800, quarter = 0x3400;
constexpr std::uint16_t one_and_half = 0x3E00, minus_one = 0xBC00, largest = 0x7BFF, infinity = 0x7C00;
constexpr std::uint16_t nan = 0x7E00, smallest_subnormal = 0x0001, minus_smallest_subnormal = 0x8001;
constexpr std::uint16_t three_quarters = 0x3A00;

// Any float of the form k / 1024 with 0 <= k <= 1024, exactly.
inline std::uint16_t from_unit(int k) {
    if (k == 0)
        return zero;
    int exponent = 15 + 10; // value = k * 2^-10 = (k << s) * 2^(-10 - s)
    int significand = k;
    while (significand < 1024) {
        significand <<= 1;
        --exponent;
    }
    exponent -= 10;
    return static_cast<std::uint16_t>((exponent << 10) | (significand - 1024));
}
} // namespace half

struct FakeHost {
    ExportJob job{};
    std::wstring output_path;
    std::vector<HalfFrame> frames; // frame i is frames[i % frames.size()]
    int abort_at = -1;             // abort_requested answers true from this frame on
    int null_at = -1;              // fetch_frame returns null for this frame
    std::vector<std::string> calls;
    std::function<void(int)> on_fetch;
    std::function<void()> on_any_call; // first thing in every callback
    int progress_index = -1;

    FakeHost(std::int32_t width, std::int32_t height, std::int32_t rate, std::int32_t scale, std::int32_t count,
             const std::wstring& path)
        : output_path(path) {
        job.width = width;
        job.height = height;
        job.rate = rate;
        job.scale = scale;
        job.frame_count = count;
        job.output_path = reinterpret_cast<const char16_t*>(output_path.c_str());
        job.fetch_frame = &FakeHost::fetch;
        job.abort_requested = &FakeHost::aborted;
        job.report_progress = &FakeHost::progress;
        // Host bytes the plug-in must not read carry noise.
        for (auto& b : job.host_reserved0)
            b = 0xA5;
        for (auto& b : job.host_reserved1)
            b = 0x5A;
        for (auto& b : job.host_reserved2)
            b = 0xC3;
        current() = this;
    }
    ~FakeHost() { current() = nullptr; }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The calls an export of `fetched` frames out of frame_count makes,
    // ending with the one whose abort was answered, if any.
    std::vector<std::string> expected_calls() const {
        std::vector<std::string> out;
        for (int i = 0; i < job.frame_count; ++i) {
            out.push_back("progress " + std::to_string(i) + "/" + std::to_string(job.frame_count));
            out.push_back("abort? " + std::to_string(i));
            if (abort_at >= 0 && i >= abort_at)
                break;
            out.push_back("fetch " + std::to_string(i) + " HF64");
        }
        return out;
    }

private:
    static FakeHost*& current() {
        static FakeHost* host = nullptr;
        return host;
    }
    static const void* fetch(std::int32_t index, std::int32_t format) {
        FakeHost* h = current();
        if (h->on_any_call)
            h->on_any_call();
        h->calls.push_back("fetch " + std::to_string(index) + (format == format_hf64 ? " HF64" : " other"));
        if (h->on_fetch)
            h->on_fetch(index);
        if (index == h->null_at)
            return nullptr;
        return h->frames[static_cast<std::size_t>(index) % h->frames.size()].data();
    }
    static bool aborted() {
        FakeHost* h = current();
        if (h->on_any_call)
            h->on_any_call();
        const int index = h->progress_index;
        h->calls.push_back("abort? " + std::to_string(index));
        return h->abort_at >= 0 && index >= h->abort_at;
    }
    static bool progress(std::int32_t index, std::int32_t total) {
        if (current()->on_any_call)
            current()->on_any_call();
        current()->progress_index = index;
        current()->calls.push_back("progress " + std::to_string(index) + "/" + std::to_string(total));
        return true;
    }
};

// What check_exports.py needs to know about one export: the job, the settings
// it ran with, the frames (in NAME.frames, binary16 little-endian) and, where
// a case gives them, indices worked out by hand for the first frame.
struct ExportRecord {
    std::string name; // file stem of the record and of the frames
    std::wstring gif; // the exported file's name, in the same directory
    std::int32_t straighten = 1;
    std::int32_t repeat = 0;
    bool returned = true; // what export_animation returned
    std::vector<int> hand_indices;
};

inline std::string utf8(const std::wstring& text) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

inline void write_record(const std::filesystem::path& dir, const ExportRecord& record, const FakeHost& host) {
    {
        std::ofstream frames(dir / (record.name + ".frames"), std::ios::binary | std::ios::trunc);
        for (const HalfFrame& frame : host.frames)
            frames.write(reinterpret_cast<const char*>(frame.data()),
                         static_cast<std::streamsize>(frame.size() * sizeof(std::uint16_t)));
    }
    std::string hand = "null";
    if (!record.hand_indices.empty()) {
        hand = "[";
        for (std::size_t i = 0; i < record.hand_indices.size(); ++i)
            hand += (i ? ", " : "") + std::to_string(record.hand_indices[i]);
        hand += "]";
    }
    std::ofstream json(dir / (record.name + ".json"), std::ios::trunc);
    json << "{\"gif\": \"" << utf8(record.gif) << "\", \"frames\": \"" << record.name << ".frames\""
         << ", \"width\": " << host.job.width << ", \"height\": " << host.job.height << ", \"rate\": " << host.job.rate
         << ", \"scale\": " << host.job.scale << ", \"frame_count\": " << host.job.frame_count
         << ", \"distinct_frames\": " << host.frames.size() << ", \"abort_at\": " << host.abort_at
         << ", \"straighten\": " << record.straighten << ", \"repeat\": " << record.repeat
         << ", \"returned\": " << (record.returned ? "true" : "false") << ", \"hand_indices\": " << hand << "}\n";
}
