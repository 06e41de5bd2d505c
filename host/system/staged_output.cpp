#include "host/system/staged_output.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "host/system/file_facts.h"
#include "host/system/host_error.h"
#include "host/system/text.h"
#include "platform/platform.h"

namespace lumareel_host {

namespace {

// Below this much free space a failed write is taken for a full disk: the
// file system's own bookkeeping takes some of what df shows as free.
constexpr std::uint64_t bookkeeping_bytes = 64 * 1024;

std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

} // namespace

OwnedStagedOutput::OwnedStagedOutput(const std::filesystem::path& destination, std::string what)
    : destination_(destination), what_(std::move(what)) {
    const auto wide = utf8_to_utf16(utf8_from_path(destination));
    if (!wide)
        throw HostError("the name " + path_in_quotes(destination) + " is not valid UTF-8");
    output_ = platform::open_staged_output(wide->c_str());
    if (output_ == nullptr) {
        const int error = errno;
        if (const auto problem = output_open_problem(destination))
            throw HostError("cannot write " + path_in_quotes(destination) + ": " + *problem);
        throw HostError("cannot write " + path_in_quotes(destination) + ": " + std::strerror(error));
    }
}

OwnedStagedOutput::~OwnedStagedOutput() {
    // Only a staged file left behind makes this fail, which nothing here can
    // mend any more; the destination is as it was all the same.
    static_cast<void>(platform::close_staged_output(std::exchange(output_, nullptr)));
}

void OwnedStagedOutput::write(std::span<const std::uint8_t> bytes) {
    if (platform::write_staged_output(output_, bytes.data(), bytes.size()))
        return;
    const int error = errno;
    const auto free = free_space(folder_of(destination_));
    const bool full = error == ENOSPC || (free && *free < bookkeeping_bytes);
    throw HostError("writing " + what_ + " failed: " + (full ? disk_full_text() : std::string(std::strerror(error))));
}

void OwnedStagedOutput::commit() {
    if (!platform::commit_staged_output(output_))
        throw HostError("cannot put " + what_ + " in place as " + path_in_quotes(destination_) +
                        " (its disk failed, or another program changed it while the GIF was written)");
    if (!platform::close_staged_output(std::exchange(output_, nullptr)))
        throw HostError(what_ + " is in place as " + path_in_quotes(destination_) +
                        ", but a staged file beside it could not be removed");
}

} // namespace lumareel_host
