// Shared inside the portable backend only.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/portable/portable.h"

namespace portable {

// True when an injected failure for `fault` is due now (and uses it up).
bool fault_due(Fault fault);

// The limits set by emulate_file_system_limits.
FileSystemLimits emulated_file_system_limits();

// Counters behind live_resources().
struct LiveCounters {
    std::atomic<int> global_blocks{0};
    std::atomic<int> imaging_sessions{0};
    std::atomic<int> bitmaps{0};
    std::atomic<int> streams{0};
    std::atomic<int> worker_pools{0};
};
LiveCounters& live_counters();

// The storage of a movable global block.
std::vector<std::uint8_t>& movable_block_bytes(platform::GlobalBlock block);

// Appends to a memory stream at its current position (IStream::Write).
platform::StreamResult stream_write(platform::Stream* stream, const std::uint8_t* bytes, std::size_t size);
// The same with bytes the stream may take over (an empty stream does).
platform::StreamResult stream_write(platform::Stream* stream, std::vector<std::uint8_t>&& bytes);

// Applies the rewriter set by set_stream_rewriter, if any.
void rewrite_saved_stream(std::vector<std::uint8_t>& bytes);

} // namespace portable
