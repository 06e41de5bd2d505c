#include "host/cli/destination.h"

#include <fstream>

#include "gif/block_walker.h"
#include "gif/format.h"
#include "gif/stream_bytes.h"
#include "host/system/host_error.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

bool ends_with_gif(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return end == ".gif";
}

} // namespace

bool starts_like_gif(const std::string& bytes) {
    return gif::starts_like_gif(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

Destination::Destination(const std::string& output, DestinationRules rules,
                         const std::vector<std::pair<std::filesystem::path, std::string>>& own_files)
    : name_(in_quotes(output)), path_(path_from_utf8(output)), rules_(rules) {
    if (rules.force && rules.no_clobber)
        throw UsageError("--force and --no-clobber contradict each other");
    // A link is followed, as opening the name would: the file it points to
    // is replaced, and the link stays.
    std::error_code error;
    if (std::filesystem::is_symlink(path_, error)) {
        if (std::filesystem::exists(path_, error)) {
            const auto target = std::filesystem::weakly_canonical(path_, error);
            if (!error)
                path_ = target;
        } else {
            // A link to nothing (yet): the GIF is created where it points,
            // as opening the name would, through every link on the way
            // (40, as the system's own limit for a path).
            for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path_, error); ++hops) {
                const auto next = std::filesystem::read_symlink(path_, error);
                if (error)
                    break;
                path_ = next.is_absolute() ? next : path_.parent_path() / next;
            }
        }
    }
    for (const auto& [own, what] : own_files)
        if (same_file(path_, own))
            throw UsageError("OUTPUT " + name_ + " is " + what + " itself");
    const FileFacts facts = examine_file(path_);
    existed_ = facts.kind != FileKind::none;
    check(facts);
    if (!ends_with_gif(output))
        warning_ = name_ + " does not end in .gif; it will hold a GIF all the same";
}

void Destination::check(const FileFacts& facts) const {
    switch (facts.kind) {
    case FileKind::none:
        return;
    case FileKind::directory:
        throw UsageError("OUTPUT " + name_ + " is a directory; name a file to write the GIF to");
    case FileKind::other:
        throw UsageError("OUTPUT " + name_ + " is not a regular file (a FIFO, a device or a socket)");
    case FileKind::regular:
        break;
    }
    if (rules_.no_clobber)
        throw UsageError("OUTPUT " + name_ + " exists, and --no-clobber keeps it");
    if (facts.held)
        throw UsageError("OUTPUT " + name_ + " is held open by another program");
    // As rm(1) asks before it removes a write-protected file.
    if (!facts.writable && !rules_.force)
        throw UsageError("OUTPUT " + name_ + " is read-only; --force replaces it");
    // An empty file holds nothing to lose.
    if (rules_.force || facts.size == 0)
        return;
    if (!facts.readable)
        throw UsageError("OUTPUT " + name_ + " exists and cannot be read to see that it is a GIF; --force replaces it");
    if (!starts_like_gif(facts.first_bytes))
        throw UsageError("OUTPUT " + name_ + " exists and is not a GIF; --force replaces it");
}

void Destination::keep(StagedFile& staged) const {
    staged.move_into_place(!rules_.no_clobber, [this](const FileFacts& facts) {
        try {
            check(facts);
        } catch (const UsageError& error) {
            // It changed since the export started.
            throw HostError(std::string(error.what()) + " (it appeared while the export ran)");
        }
    });
}

bool Destination::keep_where_none(StagedFile& staged) const {
    if (existed_)
        return false;
    struct Occupied {};
    try {
        staged.move_into_place(false, [](const FileFacts& facts) {
            if (facts.kind != FileKind::none)
                throw Occupied{};
        });
    } catch (const Occupied&) {
        return false;
    } catch (const FailedAfterMove&) {
        throw;
    } catch (const HostError&) {
        // A file that appeared just before the move is kept as surely.
        if (examine_file(path_).kind != FileKind::none)
            return false;
        throw;
    }
    return true;
}

std::string Destination::left_alone() const {
    return existed_ ? name_ + " was left as it was" : "no GIF was written";
}

std::optional<std::int64_t> complete_gif_images(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    gif::StreamBytes bytes(in);
    return gif::count_complete_images(bytes);
}

} // namespace lumareel_host
