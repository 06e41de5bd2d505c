// An open std::FILE owned by one scope.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace lumareel_host {

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(std::FILE* file) : file_(file) {}
    UniqueFile(UniqueFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept {
        if (this != &other) {
            discard();
            file_ = std::exchange(other.file_, nullptr);
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    // Reached with the file still open only on a path that is already
    // failing, whose first error is the one worth reporting.
    ~UniqueFile() { discard(); }

    std::FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

    // Closes the file; throws HostError naming `what` when that fails.
    void close(const std::string& what);

private:
    void discard() {
        if (file_ != nullptr)
            static_cast<void>(std::fclose(std::exchange(file_, nullptr)));
    }

    std::FILE* file_ = nullptr;
};

} // namespace lumareel_host
