// What the host's unit tests share: half-precision references and the next
// frame of a source.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/cli/destination.h"
#include "host/convert/child_process.h"
#include "host/convert/converter.h"
#include "host/system/file_facts.h"
#include "host/system/stop.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/file.h"
#include "host/convert/ffmpeg_plan.h"
#include "host/frames/frame_prefetch.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/host_error.h"
#include "host/cli/options.h"
#include "host/cli/size_watch.h"
#include "host/cli/written_line.h"
#include "host/session/plugin_session.h"
#include "host/cli/progress_bar.h"
#include "host/frames/reproducible_math.h"
#include "host/system/text.h"

namespace host_test {

using namespace lumareel_host;

// The compiler's own binary16 type (GCC on x86-64), converting with the
// run-time library's round-to-nearest-even: the reference for float_to_half.
inline std::uint16_t reference_half(float value) {
    // The cast does the rounding and bit_cast then takes the two bytes as they are: 1.0f gives
    // 0x3C00.
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

inline float widen(std::uint16_t half) {
    return static_cast<float>(std::bit_cast<_Float16>(half));
}

inline bool is_nan_half(std::uint16_t half) {
    // An exponent field of all ones with a zero fraction is infinity, so 0x7C00 is no NaN while
    // 0x7E00 is. The sign bit is masked out.
    return (half & 0x7C00) == 0x7C00 && (half & 0x03FF) != 0;
}

inline std::uint16_t load_le16(const std::uint8_t* bytes) {
    // Both bytes are promoted to int before the shift, which binds tighter than the or: the bytes
    // 00 3C give 0x3C00.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The next frame of `source`, in a buffer of its own.
inline std::vector<std::uint8_t> next_frame(FrameSource& source) {
    std::vector<std::uint8_t> frame(source.format().frame_bytes());
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(source.read_frame(frame));
    return frame;
}

inline Options parse(std::vector<std::string_view> args) {
    return parse_options(args);
}

// A scratch folder for one test.
class ScratchFolder {
public:
    // In a parameterised test the name holds a slash, so create_directories has two levels to
    // make.
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("lumareel-host-test-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))) {
        // A run that was killed leaves its folder behind; its files must not show up in this one.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const auto path = (path_ / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing writes out what is still buffered, so only after it does good() tell whether the
        // whole file was written.
        out.close();
        EXPECT_TRUE(out.good()) << path;
        return path;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The term i / 256 shifts each block of 256 against the one before: byte 0 is 0 but byte 256 is 1,
// so data read from a neighbouring block does not match. The pattern repeats after 65536 bytes.
inline std::vector<std::uint8_t> numbered_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    return bytes;
}

} // namespace host_test
