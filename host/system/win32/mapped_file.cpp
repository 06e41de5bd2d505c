#include "host/system/mapped_file.h"

// Raw frames are read on Windows: nothing is mapped.

MappedFile MappedFile::map(std::FILE*, std::size_t) {
    return {};
}

MappedFile::MappedFile(MappedFile&& other) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept = default;
MappedFile::~MappedFile() = default;

void MappedFile::unmap() {}

bool MappedFile::load(std::size_t, std::size_t) {
    return true;
}

void MappedFile::release(std::size_t, std::size_t) {}

bool MappedFile::shrank() const {
    return false;
}
