// The description of an export that check_exports.py decodes and verifies:
// the job the fake host (tests/support/fake_host.h) played and the frames
// it served.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"

using HalfFrame = std::vector<HalfPixel>; // width x height pixels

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
                         static_cast<std::streamsize>(frame.size() * sizeof(HalfPixel)));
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
         << ", \"width\": " << host.width << ", \"height\": " << host.height << ", \"rate\": " << host.rate
         << ", \"scale\": " << host.scale << ", \"frame_count\": " << host.frame_count
         << ", \"distinct_frames\": " << host.frames.size() << ", \"abort_at\": " << host.abort_at_frame
         << ", \"straighten\": " << record.straighten << ", \"repeat\": " << record.repeat
         << ", \"returned\": " << (record.returned ? "true" : "false") << ", \"hand_indices\": " << hand << "}\n";
}
