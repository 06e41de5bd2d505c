// The library-entry notification as the loader delivers it: on every thread
// that starts or ends, concurrently with exports reading the half-precision
// tables. The debugger text comes every time; the tables are filled once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "export/gray_frame_encoder.h"
#include "export/pixel_kernels.h"
#include "platform/platform.h"
#include "platform/linux/linux_platform.h"

using namespace lumareel;

namespace {

TEST(LibraryEntry, WritesTheTextEveryTimeAndFillsTheTablesOnce) {
    std::atomic<int> texts{0};
    std::atomic<int> other_texts{0};
    portable::set_debug_listener(
        [&](std::u16string_view text) { (text == u"DllMain lumareel" ? texts : other_texts)++; });

    ASSERT_EQ(half_value_table[0x3C00], 0.0f) << "nothing has filled the tables yet";
    ASSERT_TRUE(on_library_notification()); // process attach
    EXPECT_EQ(half_value_table[0x3C00], 1.0f);
    EXPECT_EQ(HalfScaleTable[15], 1.0f / 1024);

    // A mark no fill would write: it survives only if nothing fills again.
    const float one = half_value_table[0x3C00];
    half_value_table[0x3C00] = 42.0f;

    // Threads starting and ending (each a notification) while two exports
    // widen frames from the tables.
    constexpr int notifying_threads = 4;
    constexpr int notifications_each = 200;
    std::vector<std::uint16_t> frame(4 * 4096);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint16_t>(i * 37);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::vector<float> out(frame.size());
            while (!done.load())
                widen_frame(frame.data(), out.data(), 4096, 1);
        });
    }
    std::vector<std::thread> notifiers;
    for (int t = 0; t < notifying_threads; ++t) {
        notifiers.emplace_back([] {
            for (int n = 0; n < notifications_each; ++n)
                EXPECT_TRUE(on_library_notification());
        });
    }
    for (std::thread& t : notifiers)
        t.join();
    done = true;
    for (std::thread& t : readers)
        t.join();
    portable::set_debug_listener({});

    EXPECT_EQ(half_value_table[0x3C00], 42.0f) << "a later notification filled the tables again";
    half_value_table[0x3C00] = one;
    EXPECT_EQ(texts.load(), 1 + notifying_threads * notifications_each);
    EXPECT_EQ(other_texts.load(), 0);
}

} // namespace
