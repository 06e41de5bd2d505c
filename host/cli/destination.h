// Where the GIF goes, and the rules that keep the user's files: the host
// decides before the export starts whether the destination may be replaced,
// and checks again once the plug-in holds it. The plug-in writes a staged
// file beside it and moves a good one into place in one step; whatever else
// happens (a failure, a stop that keeps nothing, a crash) the destination
// stays as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/system/file_facts.h"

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

    // Whether a file was there when the export was planned: a stop then
    // keeps nothing.
    bool existed() const { return existed_; }
    // As the plug-in holds its output (at its first call): the rules
    // checked once more against what is there now, the destination noted
    // for a forced stop. Why it must not be replaced, or nothing.
    std::optional<std::string> check_held();
    // Before the plug-in puts its GIF in place: why it must not (the
    // destination's folder was moved or removed since the export was
    // planned), or nothing.
    std::optional<std::string> check_before_move() const;
    // What became of the destination when no GIF was kept, for messages:
    // "'out.gif' was left as it was" or "no GIF was written".
    std::string left_alone() const;

private:
    void check(const FileFacts& facts) const;

    std::string name_; // as given, quoted, for messages
    std::filesystem::path path_;
    DestinationRules rules_;
    bool existed_ = false;
    std::optional<FileIdentity> folder_; // the destination's folder when the export was planned
    std::optional<std::string> warning_;
};

// Whether `bytes` start like a GIF file ("GIF87a" or "GIF89a").
bool starts_like_gif(const std::string& bytes);

} // namespace lumareel_host
