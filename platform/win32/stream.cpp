// Memory streams: CreateStreamOnHGlobal and the IStream methods.
#include "platform/win32/windows_api.h"

// Seek origins and results cross into COM and back by plain casts, without a table, so these
// numbers must be the Windows ones.
static_assert(static_cast<DWORD>(platform::SeekOrigin::set) == STREAM_SEEK_SET);
static_assert(static_cast<DWORD>(platform::SeekOrigin::current) == STREAM_SEEK_CUR);
static_assert(static_cast<DWORD>(platform::SeekOrigin::end) == STREAM_SEEK_END);
static_assert(platform::stream_out_of_memory == E_OUTOFMEMORY);
static_assert(platform::stream_invalid_arg == E_INVALIDARG);

namespace platform {

StreamResult create_stream_on_global(GlobalBlock block, bool delete_on_release, Stream** stream) {
    // There is nowhere to store a stream, but a block given with delete_on_release is still freed,
    // as on the later failure path: the caller never frees such a block itself, whatever the
    // result.
    if (stream == nullptr) {
        if (delete_on_release)
            global_free(block);
        return stream_invalid_arg;
    }
    IStream* created = nullptr;
    const HRESULT result = CreateStreamOnHGlobal(block, delete_on_release ? TRUE : FALSE, &created);
    if (FAILED(result)) {
        // The block was handed over together with the request: without a
        // stream to own it, it is released here.
        if (delete_on_release)
            global_free(block);
        *stream = nullptr;
        return result;
    }
    *stream = reinterpret_cast<Stream*>(created);
    return result;
}

StreamResult stream_seek(Stream* stream, std::int64_t offset, SeekOrigin origin, std::uint64_t* new_position) {
    LARGE_INTEGER move;
    move.QuadPart = offset;
    ULARGE_INTEGER position;
    position.QuadPart = 0;
    const HRESULT result = win32::com_stream(stream)->Seek(move, static_cast<DWORD>(origin), &position);
    // A failed seek leaves the caller's new_position as it was.
    if (new_position != nullptr && SUCCEEDED(result))
        *new_position = position.QuadPart;
    return result;
}

StreamResult stream_read(Stream* stream, void* buffer, std::uint32_t size, std::uint32_t* bytes_read) {
    ULONG count = 0;
    const HRESULT result = win32::com_stream(stream)->Read(buffer, size, &count);
    // Unlike the seek's position, the count is stored on failure too. It starts at 0, so a Read
    // that sets no count reports 0 bytes.
    if (bytes_read != nullptr)
        *bytes_read = count;
    return result;
}

void stream_release(Stream* stream) {
    if (stream != nullptr)
        win32::com_stream(stream)->Release();
}

} // namespace platform
