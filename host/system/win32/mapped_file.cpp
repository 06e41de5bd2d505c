#include "host/system/mapped_file.h"

namespace lumareel_host {

// Raw frames are read on Windows: nothing is mapped.

MappedFile MappedFile::map(std::FILE*, std::uint64_t, std::size_t) {
    return {};
}

MappedFile::MappedFile(MappedFile&& other) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept = default;
MappedFile::~MappedFile() = default;

void MappedFile::unmap() {}

bool MappedFile::load() {
    return true;
}

bool MappedFile::shrank() const {
    return false;
}

void MappedFile::end_run_on_cut(const std::string&) {}

} // namespace lumareel_host
