// Where the GIF goes, and the rules that keep the user's files: the host
// decides before the export starts whether the destination may be replaced,
// the export writes a staged file beside it, and only a good file is moved
// into place, in one step. Whatever else happens (a failure, a stop, a
// crash) the destination stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/system/staged_file.h"

namespace lumareel_host {

struct DestinationRules {
    bool force = false;      // replace an existing file that is not a GIF
    bool no_clobber = false; // replace no existing file at all
};

class Destination {
public:
    // Checks `output` (UTF-8, as given) before anything starts. Throws
    // UsageError naming it when it is no file to write a GIF into, is one of
    // `own_files` (each with what it is: "the plug-in library"), or holds
    // something the rules keep. A symbolic link stands for the file it
    // points to.
    Destination(const std::string& output, DestinationRules rules,
                const std::vector<std::pair<std::filesystem::path, std::string>>& own_files);

    // The file the GIF replaces or creates.
    const std::filesystem::path& path() const { return path_; }
    // A warning for standard error when the name will surprise, else nothing.
    const std::optional<std::string>& warning() const { return warning_; }

    // Moves the finished GIF into place, checking the rules once more
    // against what is there now. Throws HostError saying why it cannot.
    void keep(StagedFile& staged) const;
    // Moves a stopped export's GIF into place only where no file is, nor
    // was when the export began. False when there is one: it stays as it
    // is. Throws HostError saying why the move failed otherwise.
    bool keep_where_none(StagedFile& staged) const;
    // What became of the destination when no GIF was kept, for messages:
    // "'out.gif' was left as it was" or "no GIF was written".
    std::string left_alone() const;

private:
    void check(const FileFacts& facts) const;

    std::string name_; // as given, quoted, for messages
    std::filesystem::path path_;
    DestinationRules rules_;
    bool existed_ = false;
    std::optional<std::string> warning_;
};

// Whether `bytes` start like a GIF file ("GIF87a" or "GIF89a").
bool starts_like_gif(const std::string& bytes);

// The number of images in the GIF file at `path` when it is complete and
// well-formed, from its signature through its trailer; nothing otherwise.
std::optional<std::int64_t> complete_gif_images(const std::filesystem::path& path);

} // namespace lumareel_host
