#include "host/cli/optimized_output.h"

#include "host/cli/written_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host/system/file.h"
#include "host/system/host_error.h"
#include "host/system/mapped_file.h"
#include "host/system/stop.h"
#include "host/system/text.h"

namespace lumareel_host {

namespace {

// The plain GIF's bytes: mapped where the system maps files, else read.
class PlainGifBytes {
public:
    explicit PlainGifBytes(const std::filesystem::path& path) {
        const std::string name = path_in_quotes(path);
        const UniqueFile file = open_for_reading(utf8_from_path(path));
        if (!file)
            throw HostError("cannot open " + name + " to optimise it: " + std::strerror(errno));
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error)
            throw HostError("cannot tell the size of " + name + ": " + error.message());
        mapping_ = MappedFile::map(file.get(), 0, static_cast<std::size_t>(size));
        if (mapping_)
            return;
        read_.resize(static_cast<std::size_t>(size));
        if (std::fread(read_.data(), 1, read_.size(), file.get()) != read_.size())
            throw HostError("reading " + name + " to optimise it failed" +
                            (std::ferror(file.get()) ? std::string(": ") + std::strerror(errno) : std::string()));
    }

    std::span<const std::uint8_t> bytes() const {
        return mapping_ ? std::span<const std::uint8_t>(mapping_.data(), mapping_.size())
                        : std::span<const std::uint8_t>(read_);
    }
    // A plain GIF cut short under the mapping reads as zeros: not to be trusted.
    bool shrank() const { return mapping_ && mapping_.shrank(); }

private:
    MappedFile mapping_;
    std::vector<std::uint8_t> read_;
};

} // namespace

OptimizedGif optimize_plain_gif(const std::filesystem::path& plain, std::int64_t frames,
                                const gif_optimize::ByteSink& sink, bool stop_ends_it, ProgressBar& progress) {
    const PlainGifBytes input(plain);
    OptimizedGif optimized;
    optimized.plain_bytes = input.bytes().size();
    // On the optimiser's reading thread: the progress bar is not drawn
    // from anywhere else meanwhile, and the stop is an atomic flag.
    const auto keep_going = [&](std::uint64_t done) {
        progress.status("optimising: " + std::to_string(done) + " of " + count_of(frames, "frame"));
        // The first picture is always taken: a stop keeps at least one frame,
        // as a stopped export does once the plug-in has written one.
        return done == 0 || !stop_ends_it || !stop_requested();
    };
    try {
        gif_optimize::PlainGif gif(input.bytes());
        optimized.result = gif_optimize::optimize_gif(gif, sink, keep_going);
    } catch (const gif_optimize::NotPlainGif& error) {
        throw HostError("cannot optimise the plug-in's GIF " + path_in_quotes(plain) + ": " + error.what());
    }
    progress.clear();
    if (input.shrank())
        throw HostError("the plug-in's GIF " + path_in_quotes(plain) + " was cut short while it was optimised");
    return optimized;
}

std::string saving_text(const OptimizedGif& optimized) {
    char share[32];
    std::snprintf(share, sizeof share, "%.1f %%",
                  optimized.plain_bytes == 0 ? 100.0
                                             : 100.0 * static_cast<double>(optimized.result.bytes) /
                                                   static_cast<double>(optimized.plain_bytes));
    return size_text(optimized.plain_bytes) + " to " + size_text(optimized.result.bytes) + " (" + share + "), " +
           count_of(static_cast<long long>(optimized.result.pictures), "frame") + " stored as " +
           std::to_string(optimized.result.frames_stored);
}

} // namespace lumareel_host
