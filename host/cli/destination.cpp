#include "host/cli/destination.h"

#include "gif/format.h"
#include "host/system/host_error.h"
#include "host/system/forced_stop_removal.h"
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

std::filesystem::path folder_of(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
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
    folder_ = file_identity(folder_of(path_));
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

std::optional<std::string> Destination::check_held() {
    if (auto moved = check_before_move())
        return moved;
    FileFacts facts;
    try {
        facts = examine_file(path_);
    } catch (const HostError& error) {
        return error.what();
    }
    // At a new path the plug-in holds the name with an empty file of its own.
    const bool placeholder = !existed_ && facts.kind == FileKind::regular && facts.size == 0;
    note_held_destination(path_, placeholder);
    if (placeholder)
        return std::nullopt;
    // The program that holds it now is the plug-in. Windows lets no one else
    // read a file it holds: there the file is seen as an unreadable one of
    // no bytes, which passes, and the plug-in's own hold, taken as it opened
    // the file, is what keeps other programs out.
    facts.held = false;
    try {
        check(facts);
    } catch (const UsageError& error) {
        // It changed since the export was planned.
        return std::string(error.what()) + " (it appeared while the export ran)";
    }
    return std::nullopt;
}

std::optional<std::string> Destination::check_before_move() const {
    // The plug-in moves its GIF into the folder it holds, wherever that is
    // now; a folder moved away is no longer where the GIF was asked for.
    const auto folder = folder_of(path_);
    if (folder_ && file_identity(folder) != folder_)
        return "cannot put the GIF in place as " + name_ + ": its folder " + path_in_quotes(folder) +
               " is no longer there (it was moved or removed while the export ran)";
    return std::nullopt;
}

std::string Destination::left_alone() const {
    return existed_ ? name_ + " was left as it was" : "no GIF was written";
}

} // namespace lumareel_host
