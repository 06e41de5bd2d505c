// The platform services the plug-in uses, in the project's own terms.
//
// Two backends implement this header: platform/win32 maps each call onto the
// Windows API it is named after (GDI+ flat interface, COM memory streams,
// kernel32, the C run-time, user32); platform/linux implements the same
// behaviour on Linux, whose system calls it needs (O_TMPFILE files linked
// in through /proc/self/fd, sched_getaffinity, resources in an ELF
// section). Plug-in code reaches the platform only through
// this header, and neither backend includes plug-in code.
//
// Texts are UTF-16 (char16_t; on Windows the same bits as wchar_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#define LUMAREEL_PLATFORM_API
#elif defined(LUMAREEL_BUILDING_PLATFORM)
#define LUMAREEL_PLATFORM_API __attribute__((visibility("default")))
#else
#define LUMAREEL_PLATFORM_API
#endif

// Marks a function the loaded module exports to its host. On Windows the
// module definition file exports it by name; elsewhere every other symbol of
// the module is hidden.
#if defined(_WIN32)
#define LUMAREEL_MODULE_EXPORT
#else
#define LUMAREEL_MODULE_EXPORT __attribute__((visibility("default")))
#endif

namespace platform {

// ---------------------------------------------------------------------------
// Global memory blocks (GlobalAlloc / GlobalFree).

using GlobalBlock = void*;

enum GlobalFlags : std::uint32_t {
    global_fixed = 0x0000,     // GMEM_FIXED: the handle is the address
    global_movable = 0x0002,   // GMEM_MOVEABLE
    global_zero_init = 0x0040, // GMEM_ZEROINIT
};

// Returns a block of `size` bytes, or nullptr. A fixed block's handle is its
// address; a movable block is reached through a memory stream (below).
LUMAREEL_PLATFORM_API GlobalBlock global_alloc(std::uint32_t flags, std::size_t size);
// Releases a block from global_alloc; nullptr is ignored.
LUMAREEL_PLATFORM_API void global_free(GlobalBlock block);

// ---------------------------------------------------------------------------
// Kernel services.

LUMAREEL_PLATFORM_API void sleep_ms(std::uint32_t milliseconds); // Sleep
LUMAREEL_PLATFORM_API void debug_output(const char16_t* text);   // OutputDebugStringW

// Short waits that last what they ask for. Sleep ends on a tick of the
// system timer, every 15.6 ms by default on Windows, so a 1 ms sleep can take
// sixteen times as long. A sleeper, made for one export and destroyed before
// it returns, holds what makes waits precise: on Windows a high-resolution
// waitable timer where the system has one, otherwise a timer period of 1 ms
// (timeBeginPeriod), ended again when the sleeper is destroyed; elsewhere
// nothing, as sleeps there are precise already.
struct PreciseSleeper;

// Returns nullptr when no sleeper could be made; a null sleeper sleeps as
// sleep_ms does.
LUMAREEL_PLATFORM_API PreciseSleeper* create_precise_sleeper();
// Releases what the sleeper holds and restores the timer period; nullptr is
// ignored.
LUMAREEL_PLATFORM_API void destroy_precise_sleeper(PreciseSleeper* sleeper);
// Sleeps `milliseconds`, as precisely as the sleeper allows.
LUMAREEL_PLATFORM_API void precise_sleep_ms(PreciseSleeper* sleeper, std::uint32_t milliseconds);

// Owns a sleeper from its creation to the end of the scope.
class ScopedPreciseSleeper {
public:
    ScopedPreciseSleeper() : sleeper_(create_precise_sleeper()) {}
    ~ScopedPreciseSleeper() { destroy_precise_sleeper(sleeper_); }
    ScopedPreciseSleeper(const ScopedPreciseSleeper&) = delete;
    ScopedPreciseSleeper& operator=(const ScopedPreciseSleeper&) = delete;

    void sleep_ms(std::uint32_t milliseconds) const { precise_sleep_ms(sleeper_, milliseconds); }

private:
    PreciseSleeper* sleeper_;
};

// ---------------------------------------------------------------------------
// Output files, replaced whole or not at all.
//
// An export writes a staged file beside the destination and only a finished
// file takes the destination's place; whatever else happens, the destination
// keeps every byte it had, and where there was none, none appears.
//
// open_staged_output first holds the destination, without changing it, so
// that no other program can open it for writing until the output is closed
// (Windows: a handle without sharing; elsewhere: the exclusive flock(2) that
// exporters take). A destination that does not exist yet is held by an
// empty placeholder of its name, removed again unless the output is
// committed. Then it creates the staged file exclusively in the same folder,
// named after the destination (".NAME.lumareel-XXXXXXXX", NAME shortened at
// a character boundary so that the name stays within 255 bytes or UTF-16
// units). Returns nullptr, having changed nothing, when the path is null,
// empty or not valid UTF-16, names a folder or a missing folder, when
// another program holds the destination, or when the folder takes no new
// file (no staged file, no safe replacement: the export is refused before it
// starts rather than writing over the destination in place).
//
// The GIF takes the owner, group and mode that the destination has when the
// output is committed, as far as the process may give them (root any
// owner, an owner a group it belongs to; Windows keeps what the file system
// keeps in a move); at a new path it has the mode any new file gets. A
// destination this process may not open for writing (read-only to it) is
// refused, as a file opened for writing is.
//
// A destination that is not a regular file (a FIFO, a device) cannot be
// replaced and holds nothing to keep: the bytes go straight to it.
//
// Where no share mode keeps other programs out (POSIX: a program that takes
// no lock), one may still write into the destination or put a file at its
// name. The GIF then takes the place only of the file that was held, and at
// a new path only of the placeholder as it was made (empty, its times
// unchanged); a placeholder another program wrote to, a file it put at the
// name, stays as it is, the commit fails, and close_staged_output removes
// no such file. This is a check just before the move, not part of it: a
// change in that instant goes unseen.
//
// Any file system on which a file can be created and renamed will do
// (FAT and exFAT, also through FUSE, offer no more). Where the file system
// has no unnamed files, the staged file has its name from the start, so a
// process killed mid-export leaves it behind; where it keeps no file modes,
// the GIF has the mode it gives every file.
struct StagedOutput;

LUMAREEL_PLATFORM_API StagedOutput* open_staged_output(const char16_t* path);
// Appends to the staged file. False when the bytes could not all be written
// (a full disk, say, or a FIFO whose reader has gone, which raises no
// SIGPIPE in the host); the output is then only good for discarding.
LUMAREEL_PLATFORM_API bool write_staged_output(StagedOutput* output, const void* bytes, std::size_t size);
// Puts what was written in the destination's place: the staged data is
// flushed to the disk, the staged file closed and moved over the
// destination in one step, and the move itself made durable. False when a
// step fails, or when the destination is no longer the file held, as held
// (above): before the move the destination is then as it was and the
// staged file is gone; after it (the folder could not be flushed, which
// only a failing disk does; a file system that cannot flush a folder at all
// keeps it as it keeps every folder) the GIF is in place but may not
// survive a power loss. Either way only close_staged_output is left to call.
LUMAREEL_PLATFORM_API bool commit_staged_output(StagedOutput* output);
// Releases the output: unless committed, removes the staged file and the
// placeholder, leaving the destination as it was. Returns false when what it
// held could not all be released cleanly (a staged file left behind);
// nullptr is ignored.
LUMAREEL_PLATFORM_API bool close_staged_output(StagedOutput* output);

// ---------------------------------------------------------------------------
// Worker threads for one export (the Windows build runs them with
// CreateThread: each start and end reaches the library entry). The calling
// thread is worker 0; a pool adds a thread for each further core the process
// may run on (its affinity: sched_getaffinity, GetProcessAffinityMask; at
// most max_workers in all, or fewer when its creator asks for fewer), and on
// more than one core side lanes (below). A
// pool and its threads live from create_worker_pool to destroy_worker_pool,
// which joins them; threads never outlive it. The pool's threads compute in
// the export's floating-point environment (below).

struct WorkerPool;

// A handful of threads is all one frame's bands can use.
constexpr std::int32_t max_workers = 16;
// A side lane codes a whole frame at a time, so there is at most one a core
// (a lane beyond the cores would only wait for one), however many workers
// there are. Each also holds a frame in flight, which the pool's creator
// bounds by what it asks for (most_side_lanes).
constexpr std::int32_t max_side_lanes = max_workers;

// Starts the worker threads, one for each core the process may run on up to
// `most_workers` in all (the calling thread included, at least one), and, on
// more than one core, a side lane for each core, up to `most_side_lanes` (at
// least one).
// Returns nullptr when no pool could be made; a null pool runs everything on
// the calling thread. While the pool exists, the platform's imaging library
// may use its workers for work that the creating thread asks of it.
LUMAREEL_PLATFORM_API WorkerPool* create_worker_pool(std::int32_t most_side_lanes = max_side_lanes,
                                                     std::int32_t most_workers = max_workers);
// Waits for the side tasks under way, then stops and joins the threads; nullptr
// is ignored.
LUMAREEL_PLATFORM_API void destroy_worker_pool(WorkerPool* pool);
// The number of workers, the calling thread included: 1 for nullptr.
LUMAREEL_PLATFORM_API std::int32_t worker_count(const WorkerPool* pool);

// Tasks beside the creating thread: a pool on more than one core has, besides
// its workers, side lanes, each a thread running one task at a time while
// the creating thread goes on with other work (run_on_workers included), so
// that frames can be encoded while the next ones are fetched and quantised.
// A task is handed to a lane by its number (0 to side_lane_count - 1); tasks
// on different lanes run at the same time.
using SideTask = void (*)(void* context);
// The number of lanes: as many as the pool's side threads, or 1 for a null
// pool or one without side threads, whose single lane runs each task on the
// calling thread.
LUMAREEL_PLATFORM_API std::int32_t side_lane_count(const WorkerPool* pool);
// Hands task(context) to the side thread of `lane` and returns at once; with
// a null pool or one without side threads, runs it on the calling thread
// before returning. Only the thread that created the pool calls this, and
// only when no task is under way on that lane: finish_side_task comes in
// between.
LUMAREEL_PLATFORM_API void start_side_task(WorkerPool* pool, SideTask task, void* context, std::int32_t lane = 0);
// Waits until the task started last on `lane` has returned (at once when
// none is under way); what it wrote is then visible to the caller.
LUMAREEL_PLATFORM_API void finish_side_task(WorkerPool* pool, std::int32_t lane = 0);

// One part of a job; `worker` (0 to worker_count - 1) names the worker that
// runs it, so that it can use memory of that worker's own.
using WorkerTask = void (*)(void* context, std::int32_t part, std::int32_t worker);
// Runs task(context, part, worker) for every part from 0 to parts - 1, on
// the workers and the calling thread, and returns when all have finished;
// what they wrote is then visible to the caller. Parts may run in any order.
// With `meanwhile`, the calling thread first runs meanwhile(meanwhile_context)
// while the other workers start on the parts (on a pool without threads,
// before the parts), and then takes its share of what is left. Only the
// thread that created the pool calls this, one job at a time.
LUMAREEL_PLATFORM_API void run_on_workers(WorkerPool* pool, std::int32_t parts, WorkerTask task, void* context,
                                          SideTask meanwhile = nullptr, void* meanwhile_context = nullptr);

// ---------------------------------------------------------------------------
// The floating-point environment of a thread: exception masks and flags,
// rounding mode, flush-to-zero and denormals-are-zero. The host may run with
// exceptions unmasked or another rounding mode; the export computes in an
// environment of its own, the same on every thread it uses, so that no
// operation traps and every product rounds the same way:
//   - every exception masked, no flag raised;
//   - rounding to nearest, ties to even;
//   - subnormals neither flushed nor read as zero (the export's arithmetic
//     never makes one, but reads them as IEEE 754 says if it meets one).

// A thread's environment as saved; its layout is the backend's.
struct FloatEnvironment {
    alignas(16) std::uint8_t bytes[64];
};

// Saves the calling thread's environment into *saved, then sets the export's.
LUMAREEL_PLATFORM_API void enter_export_float_environment(FloatEnvironment* saved);
// Sets the export's environment on the calling thread (for threads of the
// export's own, which have nothing of the host's to keep).
LUMAREEL_PLATFORM_API void set_export_float_environment();
// Sets the calling thread's environment to one saved by
// enter_export_float_environment, flags included.
LUMAREEL_PLATFORM_API void restore_float_environment(const FloatEnvironment* saved);

// ---------------------------------------------------------------------------
// Imaging (GDI+ flat interface). Status values follow Gdiplus::Status: 0 is Ok.

using ImagingStatus = int;
constexpr ImagingStatus imaging_ok = 0;
constexpr ImagingStatus imaging_generic_error = 1;
constexpr ImagingStatus imaging_invalid_parameter = 2;
constexpr ImagingStatus imaging_out_of_memory = 3;
constexpr ImagingStatus imaging_not_implemented = 6;
constexpr ImagingStatus imaging_win32_error = 7;
constexpr ImagingStatus imaging_not_initialized = 18; // no session has been started

using ImagingToken = std::uintptr_t;

// GdiplusStartup with input version 1, no debug callback, background thread
// and external codecs not suppressed, no output record.
LUMAREEL_PLATFORM_API ImagingStatus imaging_startup(ImagingToken* token);
// GdiplusShutdown.
LUMAREEL_PLATFORM_API void imaging_shutdown(ImagingToken token);

// The imaging library held for the length of one export, on the thread that
// runs it: on Windows a GDI+ session of its own, started before the export's
// first frame and shut down after its last lane has been joined, so that the
// frames' own sessions, which the lanes start and shut down on their
// threads, only add to and take from a library already running and never
// start or tear down GDI+ itself while another thread uses it. Elsewhere the
// imaging library needs nothing held, and this does nothing.
struct ExportImaging;

// Returns nullptr when nothing is held (the session could not start, or the
// platform needs none); each frame's session then stands on its own.
LUMAREEL_PLATFORM_API ExportImaging* begin_export_imaging();
// Shuts down what begin_export_imaging started; nullptr is ignored. Only
// once every frame's session has ended.
LUMAREEL_PLATFORM_API void end_export_imaging(ExportImaging* imaging);

// Holds the imaging library from its construction to the end of the scope.
class ScopedExportImaging {
public:
    ScopedExportImaging() : imaging_(begin_export_imaging()) {}
    ~ScopedExportImaging() { end_export_imaging(imaging_); }
    ScopedExportImaging(const ScopedExportImaging&) = delete;
    ScopedExportImaging& operator=(const ScopedExportImaging&) = delete;

private:
    ExportImaging* imaging_;
};

// A 256-entry palette in the layout of Gdiplus::ColorPalette: flags, count,
// then ARGB colours (alpha in the top byte, then red, green, blue).
struct Palette256 {
    std::uint32_t flags;
    std::uint32_t count;
    std::uint32_t entries[256];
};
static_assert(sizeof(Palette256) == 8 + 256 * 4, "ColorPalette layout");

constexpr std::int32_t pixel_format_8bpp_indexed = 198659; // PixelFormat8bppIndexed

struct Bitmap; // Gdiplus::Bitmap

// GdipCreateBitmapFromScan0 over caller memory (not copied: `scan0` must
// outlive the bitmap), held as a Gdiplus::Bitmap.
LUMAREEL_PLATFORM_API ImagingStatus create_bitmap_from_scan0(std::int32_t width, std::int32_t height,
                                                             std::int32_t stride, std::int32_t pixel_format,
                                                             std::uint8_t* scan0, Bitmap** bitmap);
// Deleting the wrapper: GdipDisposeImage, then the wrapper is freed.
LUMAREEL_PLATFORM_API void delete_bitmap(Bitmap* bitmap);
// GdipSetImagePalette.
LUMAREEL_PLATFORM_API ImagingStatus set_image_palette(Bitmap* bitmap, const Palette256* palette);

// A codec's class identifier (CLSID), 16 bytes in GUID layout.
struct CodecId {
    std::uint8_t bytes[16];
};

// GdipGetImageEncodersSize: number of encoders and byte size of their list.
LUMAREEL_PLATFORM_API ImagingStatus get_image_encoders_size(std::uint32_t* count, std::uint32_t* byte_size);
// GdipGetImageEncoders into caller memory of `byte_size` bytes (8-byte
// aligned); the list refers into that memory only.
LUMAREEL_PLATFORM_API ImagingStatus get_image_encoders(std::uint32_t count, std::uint32_t byte_size, void* list);
// Fields of entry `index` of a list that get_image_encoders filled
// (ImageCodecInfo::MimeType and ::Clsid).
LUMAREEL_PLATFORM_API const char16_t* image_encoder_mime_type(const void* list, std::uint32_t index);
LUMAREEL_PLATFORM_API CodecId image_encoder_class_id(const void* list, std::uint32_t index);

struct Stream; // IStream

// GdipSaveImageToStream with the given encoder and no encoder parameters.
LUMAREEL_PLATFORM_API ImagingStatus save_image_to_stream(Bitmap* bitmap, Stream* stream, const CodecId* encoder);

// ---------------------------------------------------------------------------
// Memory streams (CreateStreamOnHGlobal and IStream). Results follow HRESULT:
// negative is a failure.

using StreamResult = std::int32_t;
constexpr StreamResult stream_ok = 0;
constexpr StreamResult stream_out_of_memory = static_cast<std::int32_t>(0x8007000E); // E_OUTOFMEMORY
constexpr StreamResult stream_invalid_arg = static_cast<std::int32_t>(0x80070057);   // E_INVALIDARG

enum class SeekOrigin : std::uint32_t { set = 0, current = 1, end = 2 }; // STREAM_SEEK_*

// A stream over a movable global block. On success, with `delete_on_release`,
// the stream owns the block and frees it when released; on failure the block
// stays the caller's.
LUMAREEL_PLATFORM_API StreamResult create_stream_on_global(GlobalBlock block, bool delete_on_release, Stream** stream);
LUMAREEL_PLATFORM_API StreamResult stream_seek(Stream* stream, std::int64_t offset, SeekOrigin origin,
                                               std::uint64_t* new_position);
LUMAREEL_PLATFORM_API StreamResult stream_read(Stream* stream, void* buffer, std::uint32_t size,
                                               std::uint32_t* bytes_read);
// IStream::Release of the only reference.
LUMAREEL_PLATFORM_API void stream_release(Stream* stream);

// ---------------------------------------------------------------------------
// Dialog manager (user32).

struct Window;          // HWND
using Instance = void*; // HINSTANCE: the base address of a loaded module

// Message numbers, command identifiers and button states as in winuser.h.
constexpr std::uint32_t wm_initdialog = 0x0110;
constexpr std::uint32_t wm_command = 0x0111;
constexpr std::int32_t id_ok = 1;
constexpr std::int32_t id_cancel = 2;
constexpr std::uint32_t bst_unchecked = 0;
constexpr std::uint32_t bst_checked = 1;

using DialogProc = std::intptr_t (*)(Window* dialog, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam);

// DialogBoxParamW: runs the dialog template `template_name` from `instance`'s
// resources modally; returns the value given to end_dialog, or -1 when the
// dialog could not be created.
LUMAREEL_PLATFORM_API std::intptr_t dialog_box_param(Instance instance, const char16_t* template_name, Window* owner,
                                                     DialogProc procedure, std::intptr_t init_param);
LUMAREEL_PLATFORM_API bool end_dialog(Window* dialog, std::intptr_t result); // EndDialog
LUMAREEL_PLATFORM_API bool set_dlg_item_int(Window* dialog, std::int32_t id, std::uint32_t value,
                                            bool is_signed); // SetDlgItemInt
LUMAREEL_PLATFORM_API std::uint32_t get_dlg_item_int(Window* dialog, std::int32_t id, bool* translated,
                                                     bool is_signed);                              // GetDlgItemInt
LUMAREEL_PLATFORM_API bool check_dlg_button(Window* dialog, std::int32_t id, std::uint32_t state); // CheckDlgButton
LUMAREEL_PLATFORM_API std::uint32_t is_dlg_button_checked(Window* dialog, std::int32_t id);        // IsDlgButtonChecked
// GetDlgItemTextW: copies the item's text into `buffer`, cut to capacity - 1
// units and terminated; returns the number of units copied before the
// terminator (0, with an empty buffer, when there is no such item).
LUMAREEL_PLATFORM_API std::int32_t get_dlg_item_text(Window* dialog, std::int32_t id, char16_t* buffer,
                                                     std::int32_t capacity);
// SetDlgItemTextW: replaces the item's text, as WM_SETTEXT does.
LUMAREEL_PLATFORM_API bool set_dlg_item_text(Window* dialog, std::int32_t id, const char16_t* text);

} // namespace platform

// ---------------------------------------------------------------------------
// The module's entry notification, defined by the library that links the
// platform (as a program defines main). The platform calls it on every loader
// notification: on Windows from DllMain for every reason; elsewhere once when
// the library is loaded and once when it is unloaded. Returns true for success.
bool on_library_notification();
