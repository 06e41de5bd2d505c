// Memory streams over movable global blocks.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/linux/internal.h"

namespace platform {

// A cursor over a movable block: the bytes live in the block's vector, looked up again on each
// call, so growth by a write is seen by the next read or seek. Reads and writes share one
// position, so reading back what was just written needs a seek first.
struct Stream {
    GlobalBlock block;
    bool delete_on_release;
    std::uint64_t position = 0;
};

StreamResult create_stream_on_global(GlobalBlock block, bool delete_on_release, Stream** stream) {
    if (stream == nullptr)
        return stream_invalid_arg;
    *stream = nullptr;
    if (block == nullptr)
        return stream_invalid_arg;
    if (portable::fault_due(portable::Fault::create_stream))
        return stream_out_of_memory;
    *stream = new (std::nothrow) Stream{block, delete_on_release};
    if (*stream == nullptr)
        return stream_out_of_memory;
    ++portable::live_counters().streams;
    return stream_ok;
}

StreamResult stream_seek(Stream* stream, std::int64_t offset, SeekOrigin origin, std::uint64_t* new_position) {
    const auto size = static_cast<std::int64_t>(portable::movable_block_bytes(stream->block).size());
    std::int64_t base = 0;
    switch (origin) {
    case SeekOrigin::set:
        base = 0;
        break;
    case SeekOrigin::current:
        base = static_cast<std::int64_t>(stream->position);
        break;
    case SeekOrigin::end:
        base = size;
        break;
    default:
        return stream_invalid_arg;
    }
    // Refuses a target before the start and leaves the position alone: with 10 bytes and origin
    // end, -10 gives 0 and -11 fails. A target past the end is accepted.
    if (offset < -base)
        return stream_invalid_arg;
    stream->position = static_cast<std::uint64_t>(base + offset);
    if (new_position != nullptr)
        *new_position = stream->position;
    return stream_ok;
}

StreamResult stream_read(Stream* stream, void* buffer, std::uint32_t size, std::uint32_t* bytes_read) {
    const std::vector<std::uint8_t>& bytes = portable::movable_block_bytes(stream->block);
    // The comparison keeps the unsigned subtraction from wrapping when a seek went past the end.
    // With 10 bytes, position 8 and size 5, 2 bytes are read; at position 12 none are, and the
    // result is still stream_ok.
    const std::uint64_t available = stream->position < bytes.size() ? bytes.size() - stream->position : 0;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, available));
    if (count > 0)
        std::memcpy(buffer, bytes.data() + stream->position, count);
    stream->position += count;
    if (bytes_read != nullptr)
        *bytes_read = count;
    return stream_ok;
}

void stream_release(Stream* stream) {
    if (stream == nullptr)
        return;
    // Must come before the delete, as the handle is kept in the stream.
    if (stream->delete_on_release)
        global_free(stream->block);
    delete stream;
    --portable::live_counters().streams;
}

} // namespace platform

namespace portable {

platform::StreamResult stream_write(platform::Stream* stream, const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t>& storage = movable_block_bytes(stream->block);
    try {
        // Grows but never shrinks the block; a gap left by seeking past the end is filled with
        // zeros. If memory runs out, contents and position stay unchanged.
        if (stream->position + size > storage.size())
            storage.resize(stream->position + size);
    } catch (const std::bad_alloc&) {
        return platform::stream_out_of_memory;
    }
    if (size > 0)
        std::memcpy(storage.data() + stream->position, bytes, size);
    stream->position += size;
    return platform::stream_ok;
}

platform::StreamResult stream_write(platform::Stream* stream, std::vector<std::uint8_t>&& bytes) {
    std::vector<std::uint8_t>& storage = movable_block_bytes(stream->block);
    // Existing bytes must survive, and a position past the start needs its zero-filled gap, so
    // both cases take the copying overload.
    if (stream->position != 0 || !storage.empty())
        return stream_write(stream, bytes.data(), bytes.size());
    // An empty stream takes the bytes over as they are: no copy.
    storage.swap(bytes);
    stream->position = storage.size();
    return platform::stream_ok;
}

} // namespace portable
