// The export driver: frames from the host, one single-image GIF stream per
// frame, spliced into one animated GIF.
//
// Each frame stream (from encode_gray_frame) has the frame layout of
// gif/frame_layout.h. The output file is, in this order:
//   1. the first frame's bytes 0..780 (signature, screen descriptor, colour table)
//   2. the loop block: application extension "NETSCAPE2.0" with the loop count
//   3. for every frame, its bytes from 781 up to its trailer, with the graphic
//      control extension patched to this frame's delay and disposal
//   4. the comment block "ZPH"
//   5. the trailer 0x3B
// Every frame has the same size and palette, so all share the first frame's
// screen descriptor and colour table.
#include "export/animation_export.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "export/gray_frame_encoder.h"
#include "gif/format.h"
#include "gif/frame_layout.h"
#include "plugin/plugin_settings.h"

namespace lumareel {

namespace {

using gif_frame::header_size;
constexpr std::size_t gce_offset = gif_frame::control_extension_at; // graphic control extension, when present
constexpr std::size_t gce_end = gif_frame::control_transparent_at;  // the splice touches bytes below this
constexpr std::size_t min_stream_size = header_size + 2;            // and two bytes to tell what follows

// Disposal method 2 (restore to background), transparent colour flag set.
constexpr std::uint8_t gce_packed_restore_transparent =
    gif::restore_to_background << gif::disposal_shift | gif::transparent_colour_flag;
static_assert(gce_packed_restore_transparent == 0x09);

// The comment that ends every file, before the trailer.
constexpr std::array<std::uint8_t, 7> comment_block = {
    gif::extension_introducer, gif::comment_label, 0x03, 'Z', 'P', 'H', gif::block_terminator};

using gif::max_dimension;
// A GIF delay is a 16-bit count of hundredths of a second.
constexpr Hundredths max_gif_delay = gif::max_delay;

// The destination, held for this export, and the staged file the GIF is
// written to; only keep() puts it in the destination's place. When it goes
// without having kept it, the destination is as it was. A failed write is
// remembered: the file is then only good for throwing away.
class OutputFile {
public:
    explicit OutputFile(const char16_t* path) : output_(platform::open_staged_output(path)) {}
    ~OutputFile() { static_cast<void>(close()); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool is_open() const { return output_ != nullptr; }
    bool ok() const { return ok_; }

    void write(const std::uint8_t* bytes, std::size_t count) {
        if (ok_ && count > 0 && !platform::write_staged_output(output_, bytes, count))
            ok_ = false;
    }
    template <std::size_t n>
    void write(const std::array<std::uint8_t, n>& bytes) {
        write(bytes.data(), n);
    }
    void write_byte(std::uint8_t byte) { write(&byte, 1); }

    // Puts everything written in the destination's place; false when it
    // could not be (the destination is then as it was).
    bool keep() {
        ok_ = ok_ && platform::commit_staged_output(output_);
        return close() && ok_;
    }
    // Releases the destination; what was not kept is thrown away. False
    // when something of it could not be removed.
    bool close() { return platform::close_staged_output(std::exchange(output_, nullptr)); }

private:
    platform::StagedOutput* output_;
    bool ok_ = true;
};

// The export's worker threads, joined when it goes.
class WorkerThreads {
public:
    WorkerThreads(std::int32_t most_side_lanes, std::int32_t most_workers)
        : pool_(platform::create_worker_pool(most_side_lanes, most_workers)) {}
    ~WorkerThreads() { platform::destroy_worker_pool(pool_); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    platform::WorkerPool* get() const { return pool_; }

private:
    platform::WorkerPool* pool_;
};

// The export's floating-point environment on the calling thread, from its
// construction to its end; the host's own is put back in between for each
// call into the host, and for good when it goes. Whatever the host changes
// in its environment during a call is kept as the host's.
class ExportFloatEnvironment {
public:
    ExportFloatEnvironment() { platform::enter_export_float_environment(&host_); }
    ~ExportFloatEnvironment() { platform::restore_float_environment(&host_); }
    ExportFloatEnvironment(const ExportFloatEnvironment&) = delete;
    ExportFloatEnvironment& operator=(const ExportFloatEnvironment&) = delete;

    // call() in the host's environment.
    template <typename Call>
    auto in_host_environment(Call&& call) {
        platform::restore_float_environment(&host_);
        const auto result = call();
        platform::enter_export_float_environment(&host_);
        return result;
    }

private:
    platform::FloatEnvironment host_;
};

// Whether a graphic control extension starts at 781 in stream `s`.
bool starts_control_extension(const std::uint8_t* s) {
    return s[gce_offset] == gif::extension_introducer && s[gce_offset + 1] == gif::graphic_control_label;
}

// Whether a frame stream has the layout the splice relies on: the GIF89a
// signature, a 256-entry global colour table, and enough bytes for the
// graphic control extension when one starts at 781.
bool has_splice_layout(const GifFrameStream& stream) {
    if (stream.size() < static_cast<std::int32_t>(min_stream_size))
        return false;
    const auto size = static_cast<std::size_t>(stream.size());
    const std::uint8_t* s = stream.bytes();
    if (!gif::starts_with(s, size, gif::gif89a_signature) ||
        (s[gif_frame::screen_packed_at] & gif_frame::screen_table_256) != gif_frame::screen_table_256)
        return false;
    const bool has_gce = starts_control_extension(s);
    return !has_gce || size >= gce_end;
}

// A frame handed to one of the workers' side lanes: its indices in, its
// stream out. The lane owns it from start_side_task to finish_side_task.
constexpr std::int32_t no_frame = -1;
struct FrameEncoding {
    IndexFrame frame;
    const GrayPalette* palette;
    GifFrameStream stream; // empty when encoding failed
    std::int32_t index;    // the frame's number; no_frame when there is none
};

// The memory of the frames in flight: the index block being quantised into,
// and for each lane the block it codes and its stream, which for content
// that does not compress (noise) is a little larger than the block, grows by
// doubling while it is written and is held twice while it is copied out,
// besides the coder's own tables: some six blocks a lane in all (4K noise
// measured 40 MB a lane from two lanes to seven, the block being 8.3 MB).
// Lanes beyond two (what the export has always had on any core count) are
// added only while all of that stays within this bound: at 1080p (2 MB
// blocks) a lane for each core, up to 16; at 4K 7; at 7680x4320 (33 MB)
// the two.
constexpr std::size_t frames_in_flight_bound = std::size_t{384} << 20;
constexpr std::int32_t fewest_side_lanes = 2;
constexpr std::size_t blocks_a_lane = 6;
// The frame once handed to its lane the first frame is written (see
// run_export), as the normal order does with two lanes.
constexpr std::int32_t first_frame_written_at = fewest_side_lanes;

// The workers that quantise a frame, the calling thread among them. The
// quantisation reads the host's eight bytes a pixel once, and is bound by
// the memory's bandwidth well before the cores run out: a plain read of
// mapped 4K frames measured 31 GB/s on one thread, 46 on two, 64 on four
// and 65 on eight. Threads beyond four only took cores from the lanes
// coding the frames before it, which on eight cores and more then held up
// the quantisation in turn (a 4K export 7 to 33 % faster with four than
// with a worker for every core, and from four cores down all of them).
constexpr std::int32_t most_quantising_workers = 4;

std::int32_t side_lanes_within_bound(std::size_t block_bytes) {
    const std::size_t lane_bytes = blocks_a_lane * block_bytes;
    const std::size_t fitting =
        block_bytes < frames_in_flight_bound ? (frames_in_flight_bound - block_bytes) / lane_bytes : 0;
    return static_cast<std::int32_t>(std::clamp<std::size_t>(fitting, fewest_side_lanes, platform::max_side_lanes));
}

// The least page size of the systems the export runs on: a write every
// this many bytes reaches every page of a block.
constexpr std::size_t smallest_page_bytes = 4096;

// Brings in the pages of a lane's index block on that lane, before its
// first frame: fresh memory costs a page fault and a zero-filled page for
// every 4 KiB at its first touch, which the quantisation would otherwise
// take on the frame's critical path, with every worker faulting into the
// same block at once and waiting on each other's page-table locks (at 4K
// on eight cores that was a fifth of the export's processor time). The
// lanes are idle until their first frame, and each touches only its own
// block. What is written is overwritten by the quantisation.
void bring_in_block_on_side(void* context) {
    const IndexFrame& frame = static_cast<FrameEncoding*>(context)->frame;
    const std::size_t bytes = static_cast<std::size_t>(frame.stride()) * static_cast<std::size_t>(frame.height());
    volatile std::uint8_t* const block = frame.indices();
    for (std::size_t at = 0; at < bytes; at += smallest_page_bytes)
        block[at] = 0;
}

void encode_frame_on_side(void* context) {
    FrameEncoding& encoding = *static_cast<FrameEncoding*>(context);
    encoding.stream = encode_index_frame(encoding.frame, encoding.palette);
}

// Splices frame streams into the file: the header and the loop block before
// the first frame, then each frame's blocks with its delay and disposal.
struct FrameWriter {
    OutputFile& file;
    FrameRate rate;
    std::int32_t loop_count;

    // False when the stream is missing or not laid out as the splice needs.
    bool write(const GifFrameStream& stream, std::int32_t i) const {
        if (!stream || !has_splice_layout(stream))
            return false;
        std::uint8_t* s = stream.bytes();
        std::size_t end = static_cast<std::size_t>(stream.size());
        if (s[end - 2] == gif::block_terminator && s[end - 1] == gif::trailer)
            --end; // drop the trailer, keep the block terminator
        if (starts_control_extension(s)) {
            const std::uint16_t delay = frame_delay(i, rate);
            s[gif_frame::control_packed_at] = gce_packed_restore_transparent;
            s[gif_frame::control_delay_at] = static_cast<std::uint8_t>(delay & 0xFF);
            s[gif_frame::control_delay_at + 1] = static_cast<std::uint8_t>(delay >> 8);
        }
        if (i == 0) {
            file.write(s, header_size);
            file.write(gif::loop_block_head);
            file.write(gif::loop_block_tail(loop_count));
        }
        file.write(s + header_size, end - header_size);
        return true;
    }
};

} // namespace

Hundredths cumulative_time(std::int32_t frame_index, FrameRate rate) {
    if (frame_index < 0 || rate.rate < 1 || rate.scale < 0)
        return 0;
    // The product reaches 2^68 (frame 2^31 - 1 at scale 2^31 - 1), past 64
    // bits, so it is formed in 128; the quotient is then exact.
    const Hundredths elapsed = static_cast<Hundredths>(static_cast<std::uint32_t>(frame_index) + 1u) *
                               static_cast<std::uint32_t>(rate.scale) * 100u;
    return elapsed / static_cast<std::uint32_t>(rate.rate);
}

std::uint16_t frame_delay(std::int32_t frame_index, FrameRate rate) {
    const Hundredths previous = frame_index > 0 ? cumulative_time(frame_index - 1, rate) : 0;
    const Hundredths delay = cumulative_time(frame_index, rate) - previous; // times never decrease
    return static_cast<std::uint16_t>(delay < max_gif_delay ? delay : max_gif_delay);
}

ExportStatus run_export(const ExportJob* job, ExportSettings settings) {
    // Everything that can be refused or fail before the first frame is done
    // before the destination is held: a refused job makes no staged file and
    // no placeholder, and no other program is kept out of the file for it.
    if (job == nullptr)
        return export_no_job;
    // Every exception masked and rounding to nearest, whatever the host set,
    // on this thread and the workers alike, until the export returns.
    ExportFloatEnvironment float_environment;
    if (job->fetch_frame == nullptr || job->abort_requested == nullptr || job->report_progress == nullptr)
        return export_no_callback;

    // Delays divide by rate; a rate of 0 or below, or a negative scale, gives
    // no meaningful timing. The rate is used as given: the cumulative time is
    // exact for every 32-bit rate and scale.
    if (job->rate <= 0 || job->scale < 0)
        return export_bad_rate;
    const FrameRate rate{job->rate, job->scale};

    // GIF dimensions are 16-bit, and a frame's four floats a pixel must be
    // countable in a signed 32-bit integer (the limit of the editor's frame
    // buffers; the banded pass below stores no floats).
    const std::int32_t width = job->width;
    const std::int32_t height = job->height;
    if (width < 1 || height < 1 || width > max_dimension || height > max_dimension)
        return export_frame_too_large;
    const std::int64_t float_count = static_cast<std::int64_t>(width) * height * 4;
    if (float_count > INT32_MAX)
        return export_frame_too_large;
    // The export's index blocks: one is quantised into while the side lanes
    // code the others, one frame each; a frame for which this one and the
    // first lane's cannot be had is refused.
    IndexFrame next_indices = make_index_frame(width, height);
    if (!next_indices)
        return export_frame_too_large;
    const std::size_t block_bytes =
        static_cast<std::size_t>(next_indices.stride()) * static_cast<std::size_t>(next_indices.height());
    const GrayPalette palette = make_gray_palette();
    // Outlives the threads, which may be using it until they are joined.
    std::array<FrameEncoding, platform::max_side_lanes> encodings{};

    const std::int32_t straighten = settings.straighten;
    const std::int32_t loop_count = settings.repeat;

    // The platform's imaging library, held from before the first frame until
    // after the last lane has been joined, so that the frames' own sessions
    // never start or end the library itself while another lane uses it.
    const platform::ScopedExportImaging imaging;
    // Threads for this export only: started here, joined before returning.
    // A lane for each core the process may use, within the bound on frames
    // in flight; each lane gets its block here, and a lane whose block
    // cannot be had is left out.
    const WorkerThreads workers(side_lanes_within_bound(block_bytes), most_quantising_workers);
    std::int32_t lanes = 0;
    for (; lanes < platform::side_lane_count(workers.get()); ++lanes) {
        FrameEncoding& encoding = encodings[static_cast<std::size_t>(lanes)];
        encoding.frame = make_index_frame(width, height);
        encoding.palette = &palette;
        encoding.index = no_frame;
        if (!encoding.frame)
            break;
    }
    if (lanes == 0)
        return export_frame_too_large;
    // On one core the lane is this thread, and the quantisation brings the
    // pages in as it goes.
    if (lanes > 1) {
        for (std::int32_t lane = 0; lane < lanes; ++lane)
            platform::start_side_task(workers.get(), bring_in_block_on_side,
                                      &encodings[static_cast<std::size_t>(lane)], lane);
    }

    OutputFile file(job->output_path);
    if (!file.is_open())
        return export_cannot_open;

    // Frame i is encoded on side lane i % lanes while the frames after it
    // are fetched and quantised here; it is written, in frame order, once
    // frame i + lanes is quantised (the last ones after the loop), and its
    // lane then takes that frame. The first frame alone is written sooner,
    // once frame 2 is quantised and handed to its lane, as with two lanes
    // (where it had to be, frame 2 taking its lane): it is where a destination
    // that takes no bytes (a full disk, a file size limit) shows, and an
    // export that fails there fetches no more frames than it must, also with
    // many lanes. Whether the lanes run on threads of their own or (on one
    // core) on this thread, and however many there are, the file is the same
    // and so are the host's calls, up to where a failure is seen.
    //
    // Give up the processor once a frame: the export holds the host's
    // calling thread from the first frame to the last, and the pause lets
    // the host's other threads (its window, its renderer) run in between. A
    // sleep of 1 ms, unlike one of 0, yields to threads of any priority, and
    // costs a long export no more than 1 ms a frame (the sleeper keeps it
    // from lasting a whole timer tick). It comes once the frame's pixels are
    // in hand, while the workers quantise them: on more cores than one it
    // then costs the frame hardly any time, where a pause after the frame
    // was the longest step of a light frame's loop.
    platform::ScopedPreciseSleeper sleeper;
    const auto pause_a_millisecond = [](void* sleeper_in_use) {
        static_cast<const platform::ScopedPreciseSleeper*>(sleeper_in_use)->sleep_ms(1);
    };

    ExportStatus status = export_ok;
    std::int32_t frames_written = 0;
    const FrameWriter writer{file, rate, loop_count};
    // Writes the frame that `lane` has finished, if there is one; false
    // when it could not be encoded or written.
    const auto write_encoded = [&](std::int32_t lane) -> bool {
        platform::finish_side_task(workers.get(), lane);
        FrameEncoding& encoding = encodings[static_cast<std::size_t>(lane)];
        if (encoding.index == no_frame)
            return true;
        const GifFrameStream stream = std::move(encoding.stream);
        if (!writer.write(stream, std::exchange(encoding.index, no_frame))) {
            status = export_frame_failed;
            return false;
        }
        frames_written += file.ok() ? 1 : 0;
        return file.ok();
    };

    bool written = true;
    const std::int32_t frame_total = job->frame_count;
    std::int32_t frames_started = 0;
    for (std::int32_t i = 0; i < frame_total; ++i) {
        float_environment.in_host_environment([&] { return job->report_progress(i, frame_total); });
        if (float_environment.in_host_environment([&] { return job->abort_requested(); }))
            break;
        const void* pixels = float_environment.in_host_environment([&] { return job->fetch_frame(i, format_hf64); });
        if (pixels == nullptr) {
            status = export_frame_failed;
            break;
        }
        // widen_frame and the quantisation of encode_gray_frame in one pass
        // over bands of rows, which the workers start on while this thread
        // pauses (below), and which it then helps to finish.
        quantise_halves(pixels, straighten, next_indices, workers.get(), pause_a_millisecond, &sleeper);
        const std::int32_t lane = i % lanes;
        written = write_encoded(lane);
        if (!written)
            break;
        FrameEncoding& encoding = encodings[static_cast<std::size_t>(lane)];
        std::swap(encoding.frame, next_indices);
        encoding.index = i;
        platform::start_side_task(workers.get(), encode_frame_on_side, &encoding, lane);
        frames_started = i + 1;
        // The first frame, once this one is under way beside it.
        if (i == first_frame_written_at && lanes > first_frame_written_at && !write_encoded(0)) {
            written = false;
            break;
        }
    }
    // The frames still being encoded, in order; after a failure they are
    // only waited for.
    for (std::int32_t i = std::max(0, frames_started - lanes); i < frames_started; ++i) {
        const std::int32_t lane = i % lanes;
        if (written)
            written = write_encoded(lane);
        else
            platform::finish_side_task(workers.get(), lane);
    }

    // Only a finished GIF of at least one frame takes the destination's
    // place. A failure, or an export that ended before its first frame (no
    // frames, or a cancel before the first), leaves it as it was.
    if (status == export_ok && !file.ok())
        status = export_write_failed;
    if (status != export_ok || frames_written == 0) {
        const bool released = file.close();
        if (status == export_ok && !released)
            status = export_write_failed; // a staged file stayed behind
        return status;
    }
    file.write(comment_block);
    file.write_byte(gif::trailer);
    if (!file.keep())
        return export_write_failed;
    return export_ok;
}

ExportStatus run_export(const ExportJob* job) {
    return run_export(job, {
                               .straighten = plugin_settings.straighten.load(std::memory_order_relaxed),
                               .repeat = plugin_settings.repeat.load(std::memory_order_relaxed),
                           });
}

bool export_animation(const ExportJob* job) {
    return run_export(job) >= 0;
}

} // namespace lumareel
