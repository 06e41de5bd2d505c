// Part of a regular file mapped into memory for reading, so that raw frames
// reach the plug-in where they lie, with no copy and no frame buffers of the
// host's own. Each system has its own file: linux/mapped_file.cpp maps, and
// guards against the file shrinking under the mapping; win32/mapped_file.cpp
// maps nothing, and the frames there are read.
//
// A shrinking file is the one hazard of a mapping: on POSIX systems a read
// of a page that is no longer in the file raises SIGBUS, which would end the
// whole program, and the plug-in reads the frames on threads of its own. So
// a handler puts zero pages where the file was cut and the read goes on;
// the mapping then says that it shrank, and the export is failed (its
// GIF is not kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumareel_host {

class MappedFile {
public:
    // Empty: no mapping.
    MappedFile() = default;
    // `bytes` bytes of `file`, an open regular file, from `offset` on,
    // mapped for reading; empty when this system does not map files or the
    // mapping fails (errno then says why), and the caller is to read the
    // file instead.
    static MappedFile map(std::FILE* file, std::uint64_t offset, std::size_t bytes);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    explicit operator bool() const { return data_ != nullptr; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Brings all the pages in ahead of their reader, so that it meets no
    // page faults. False when part of the range is no longer in the file:
    // it has shrunk.
    bool load();

    // True once a read has found the file shorter than it was when mapped;
    // what was cut off read as zero bytes.
    bool shrank() const;

    // From now on a read that finds the file cut ends the host at once, as
    // a forced stop does (forced_stop_removal.h): what it holds of the
    // destination removed or put back, `cause` and what became of the
    // destination said, the status that of a failed export. For a frame
    // after which nothing could refuse the plug-in its GIF. Nothing on a
    // system that maps nothing.
    void end_run_on_cut(const std::string& cause);

private:
    void unmap();

    std::uint8_t* data_ = nullptr; // at the offset asked for
    std::size_t size_ = 0;
    std::uint8_t* pages_ = nullptr; // the mapping, from a page boundary
    std::size_t page_bytes_ = 0;
    int guard_ = -1; // the mapping's place among the guarded ones
};

} // namespace lumareel_host
