// Unit tests of the plug-in's session: the settings text and the frame totals
// (host/session).
// The host working with the plug-in is tested end to end in the Python tests
// beside this file.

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

#include "tests/host/host_test_support.h"

using namespace lumareel_host;
using namespace host_test;

namespace {

// ---------------------------------------------------------------------------
// The settings text

TEST(SettingsSummary, Parsing) {
    // An empty optional means the text is refused as a whole. What is checked is the form and the
    // 32-bit range, not whether a value makes sense as a setting: 70000 and -5 come through as
    // they stand, while 2147483648, one past the largest 32-bit integer, is refused.
    struct Case {
        std::string text;
        std::optional<SettingsValues> values;
    } cases[] = {
        {"straighten,1,repeat,0", SettingsValues{1, 0}},
        {"straighten,0,repeat,65535", SettingsValues{0, 65535}},
        {"straighten,1,repeat,-5", SettingsValues{1, -5}},
        {"straighten,1,repeat,70000", SettingsValues{1, 70000}},
        {"straighten,1", std::nullopt},
        {"repeat,0,straighten,1", std::nullopt},
        {"straighten,,repeat,0", std::nullopt},
        {"straighten,1,repeat,0 ", std::nullopt},
        {"straighten,-1,repeat,2147483647", SettingsValues{-1, 2147483647}},
        {"straighten,1,repeat,2147483648", std::nullopt},
        {"straighten,1,2,repeat,0", std::nullopt},
        {"straighten,1,repeat,", std::nullopt},
        {"straighten,1,repeat,0,", std::nullopt},
        {"straighten,1,,repeat,0", std::nullopt},
        {"straighten,1repeat,0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_settings_summary(c.text), c.values) << c.text;
}

// The one total the progress and the messages show, and how the messages
// say it.
TEST(FrameTotals, FromTheSourceAndInWords) {
    // The frame count of a source that cannot tell its length: a limit, not a total to show to
    // anyone.
    constexpr std::int32_t ceiling = std::numeric_limits<std::int32_t>::max();
    // Only the four arguments matter to the totals; size, rate and description are the same in
    // each case.
    const auto source = [](std::int32_t frame_count, bool may_end_early, std::optional<std::int32_t> expected,
                           bool estimate) {
        SourceFormat format;
        format.size = {16, 16};
        format.rate = {10, 1};
        format.frame_count = frame_count;
        format.description = "clip";
        format.may_end_early = may_end_early;
        format.expected_frames = expected;
        format.expected_is_estimate = estimate;
        return format;
    };
    // A count of 0 stands for an unknown total, and the words then leave out the "of" part.
    // Otherwise the count is the expected number, raised to the frames done once these pass it: 95
    // done of an expected 90 gives 95, although the format's own limit is 106.
    struct Case {
        const char* what;
        SourceFormat format;
        std::int32_t done;
        std::int32_t count;
        // The mark stays when the frames done overtake an estimate: 601 done of about 600 reads
        // "601 of about 601", since the end is still not known.
        bool estimated;
        std::string words;
    } cases[] = {
        {"an exact count", source(90, false, 90, false), 5, 90, false, "5 of 90 frames"},
        {"one frame", source(1, false, 1, false), 1, 1, false, "1 of 1 frame"},
        {"none of one", source(1, false, 1, false), 0, 1, false, "0 of 1 frame"},
        {"the container's count, not the ceiling", source(106, true, 90, false), 8, 90, false, "8 of 90 frames"},
        {"more than the container said", source(106, true, 90, false), 95, 95, false, "95 of 95 frames"},
        {"an estimate", source(ceiling, true, 600, true), 312, 600, true, "312 of about 600 frames"},
        {"past the estimate", source(ceiling, true, 600, true), 601, 601, true, "601 of about 601 frames"},
        {"no telling", source(ceiling, true, std::nullopt, false), 5, 0, false, "5 frames"},
        {"no telling, one frame", source(ceiling, true, std::nullopt, false), 1, 0, false, "1 frame"},
    };
    for (const auto& c : cases) {
        // The total goes on into frames_of_total, so the words are checked for the same total
        // whose count and mark were just compared. The noun follows the total where there is one
        // ("0 of 1 frame") and the frames done where there is none ("1 frame").
        const FrameTotal total = frame_total(c.format, c.done);
        EXPECT_EQ(total.count, c.count) << c.what;
        EXPECT_EQ(total.estimated, c.estimated) << c.what;
        EXPECT_EQ(frames_of_total(c.done, total), c.words) << c.what;
    }
}

} // namespace
