// run_export's status codes on Windows, where the destination is held by a
// handle that shares nothing: a file another opener holds gives -7 and is
// left exactly as it was, as is a file at the destination of a job refused
// before its first frame, or of an export that fails or ends before its
// first frame.
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "tests/windows/check.h"
#include "tests/support/fake_host.h"
#include "tests/support/folder_names.h"
#include "tests/windows/win_test_support.h"

using namespace lumareel;

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
// The settings a freshly loaded plug-in has: straightened, looping forever.
constexpr ExportSettings initial_settings{.straighten = 1, .repeat = 0};

// out.gif in `folder`, emptied first: `earlier` there when given, no file
// otherwise.
fs::path destination_in(const fs::path& folder, const Bytes* earlier) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / L"out.gif";
    if (earlier != nullptr)
        write_bytes(path, *earlier);
    return path;
}

// The host of every job here: two frames of 4x4 at 24 fps to `path`.
void two_frames_to(FakeHost& host, const fs::path& path) {
    // Sets just the count and the path. The size comes from the FakeHost constructor, and a caller
    // that expects frames to be fetched must still assign host.frames.
    host.frame_count = 2;
    host.output_path = path.u16string();
}


// Encoder failure on demand, as a fault-injecting test on Windows does it:
// this program's import of GdipSaveImageToStream is pointed at a function
// that fails the call after `saves_before_failure` successful ones.
std::atomic<int> saves_before_failure{-1}; // -1: never fails
using SaveImageToStream = Gdiplus::GpStatus(WINGDIPAPI*)(Gdiplus::GpImage*, IStream*, const CLSID*,
                                                         const Gdiplus::EncoderParameters*);
// What the import slot pointed at before wmain patched it. Null means that the patch did not take,
// and the encoder cases are then skipped.
SaveImageToStream real_save = nullptr;

Gdiplus::GpStatus WINGDIPAPI failing_save(Gdiplus::GpImage* image, IStream* stream, const CLSID* encoder,
                                          const Gdiplus::EncoderParameters* parameters) {
    // On a lost race compare_exchange_weak reloads `left`, and the loop tries again. A negative
    // counter is left alone. Starting from 2, the first two calls take it to 1 and then 0 and go
    // through, and the third finds 0 and fails.
    int left = saves_before_failure.load();
    while (left >= 0 && !saves_before_failure.compare_exchange_weak(left, left - 1)) {
    }
    // `left` holds the value from before the decrement. The failing call has already stored -1, so
    // one setting gives one failure and later calls succeed again.
    if (left == 0)
        return Gdiplus::Win32Error;
    return real_save(image, stream, encoder, parameters);
}

// Points this program's import address table entry for `function` of `dll`
// at `replacement`; returns what it pointed at, or nullptr when there is none.
void* patch_import(const char* dll, const char* function, void* replacement) {
    // The module handle of null is the executable itself, so only calls made through its own
    // import table are diverted. A DLL's calls to the same function go through that DLL's table
    // and are unaffected.
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // The headers and tables below refer to each other by offsets from the load address, which is
    // why `base` is added to each one before it is used as a pointer.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The descriptor array carries no count here; an entry whose Name is zero ends it.
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        // Windows ignores case in DLL names, so the spelling in the import table may differ from
        // the one asked for.
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0)
            continue;
        // Two parallel arrays describe the imports of one DLL. The first still holds the names,
        // while the loader has overwritten the second with the resolved addresses. The name is
        // looked up in one and the slot at the same index is changed in the other.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name record; its field holds a number that must not be
            // followed as an offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* named = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) != 0)
                continue;
            // The loaded table may lie in read-only memory, where a plain write would fault. The
            // old protection is kept so that it can be put back once the slot is written.
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                return nullptr;
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            // VirtualProtect fails without somewhere to store the previous protection, so the same
            // variable serves as input and output. Its value is no longer needed afterwards.
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

// Exports into folders on small file systems of their own (tmpfs mounts
// that small_disk_test.sh makes in a mount namespace of its own): one fills
// up after a frame, the other takes no new file. Either way an earlier file
// keeps every byte, none appears where there was none, and nothing else is
// left in the folder.
int small_disk_cases(const fs::path& full_folder, const fs::path& no_room_folder) {
    // wmain returns straight from this function, before its own call that fills the table, so this
    // path has to make the call itself.
    fill_half_scale_table();
    // Noise the LZW coder cannot shrink: 40 kB a frame against a 64 kB disk.
    std::vector<HalfPixel> noise(200 * 200);
    // A fixed seed makes the noise identical on every run, so a failure can be repeated.
    std::uint32_t seed = 7;
    for (HalfPixel& pixel : noise) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The shift by 22
        // below keeps the top ten bits, a value from 0 to 1023, so just the first component of a
        // pixel varies.
        seed = seed * 1664525u + 1013904223u;
        pixel = {half::from_unit(static_cast<int>(seed >> 22)), half::half_, half::quarter, half::one};
    }
    const Bytes earlier = {'G', 'I', 'F', '8', '9', 'a', ' ', 'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    // One way of running out of room. `fill_inodes` asks for empty files to be created until the
    // folder refuses another; `status` is what run_export must then return.
    struct DiskCase {
        const char* name;
        fs::path folder;
        bool fill_inodes;
        int frame_count;
        int status;
    };
    // At 40 kB a frame, six frames need about 240 kB, so the 64 kB disk takes the first and runs
    // out during the second. The other folder is refused at the start, so its frame count hardly
    // matters.
    const DiskCase cases[] = {
        {"a disk full after a frame: -4", full_folder, false, 6, -4},
        {"a folder that takes no new file: -7", no_room_folder, true, 2, -7},
    };
    for (const DiskCase& c : cases) {
        for (const bool existing : {true, false}) {
            check::run_case(
                std::string(c.name) + (existing ? ", existing file" : ", new path") + ": the folder as it was", [&] {
                    const fs::path path = c.folder / L"out.gif";
                    // Removes what an earlier round may have left, so that the "new path" round
                    // really starts without a file. A missing file is no error.
                    fs::remove(path);
                    if (existing)
                        write_bytes(path, earlier);
                    // The condition does not depend on `i`: the loop is skipped when no filling is
                    // wanted and otherwise ends at the first refused creation. It runs after the
                    // earlier file is written, since that file could not be created in a full
                    // folder. CREATE_NEW also refuses an existing name, so a leftover filler0
                    // would end the filling at once.
                    for (int i = 0; c.fill_inodes; ++i) {
                        const HANDLE filler =
                            CreateFileW((c.folder / (L"filler" + std::to_wstring(i))).wstring().c_str(), GENERIC_WRITE,
                                        0, nullptr, CREATE_NEW, 0, nullptr);
                        if (filler == INVALID_HANDLE_VALUE)
                            break;
                        CloseHandle(filler);
                    }
                    // Taken after the fillers exist, so the comparison after the export covers
                    // them as well as the destination.
                    const std::vector<std::wstring> before = names_in(c.folder);
                    FakeHost host(200, 200);
                    host.frame_count = c.frame_count;
                    host.output_path = path.u16string();
                    host.frames = {noise};
                    ExportJob job = host.job();
                    CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), c.status);
                    CHECK(names_in(c.folder) == before);
                    if (existing)
                        CHECK(read_bytes(path) == earlier);
                    // names_in returns a finished list, so files can be removed while looping over
                    // it. Clearing the fillers gives the next round its room back and frees their
                    // names.
                    for (const std::wstring& name : names_in(c.folder))
                        if (name.rfind(L"filler", 0) == 0)
                            fs::remove(c.folder / name);
                });
        }
    }
    return check::finish();
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"--small-disks")
        return small_disk_cases(argv[2], argv[3]);
    if (argc != 2)
        return 2;
    const fs::path dir = fresh_output_folder(argv[1]);
    fill_half_scale_table();
    const std::vector<HalfPixel> frame(4 * 4, HalfPixel{half::one, half::one, half::one, half::one});

    check::run_case("no job: -1", [] { CHECK_EQ(static_cast<int>(run_export(nullptr, initial_settings)), -1); });

    struct HeldCase {
        const char* name;
        DWORD access;
        DWORD share;
    };
    const HeldCase held[] = {
        {"a reader sharing everything", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"a writer sharing everything", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"an exclusive reader", GENERIC_READ, 0},
    };
    for (const HeldCase& c : held) {
        check::run_case(std::string("destination held by ") + c.name + ": -7, untouched", [&] {
            const fs::path path = dir / "held.gif";
            write_bytes(path, {'h', 'e', 'l', 'd'});
            HANDLE holder = CreateFileW(path.wstring().c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
            CHECK(holder != INVALID_HANDLE_VALUE);
            FakeHost host(4, 4);
            two_frames_to(host, path);
            host.frames = {frame};
            ExportJob job = host.job();
            CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), -7);
            CHECK(host.calls.empty());
            CloseHandle(holder);
            CHECK(read_bytes(path) == Bytes({'h', 'e', 'l', 'd'}));
        });
    }
    // Jobs refused before the first frame leave an existing destination
    // exactly as it was.
    struct RefusedCase {
        const char* name;
        std::function<void(ExportJob& job)> spoil;
        int status;
    };
    const RefusedCase refused[] = {
        {"width 0", [](ExportJob& job) { job.width = 0; }, -8},
        {"height 65536", [](ExportJob& job) { job.height = 65536; }, -8},
        {"65535 x 8193, past 2^31 - 1 floats",
         [](ExportJob& job) {
             job.width = 65535;
             job.height = 8193;
         },
         -8},
        {"null fetch_frame", [](ExportJob& job) { job.fetch_frame = nullptr; }, -5},
        {"null abort_requested", [](ExportJob& job) { job.abort_requested = nullptr; }, -5},
        {"null report_progress", [](ExportJob& job) { job.report_progress = nullptr; }, -5},
        {"rate 0", [](ExportJob& job) { job.rate = 0; }, -3},
    };
    for (const RefusedCase& c : refused) {
        check::run_case(std::string(c.name) + ": destination untouched", [&] {
            const fs::path path = dir / "kept.gif";
            const Bytes before = {'G', 'I', 'F', '8', '9', 'a', ' ', 'k', 'e', 'p', 't'};
            write_bytes(path, before);
            FakeHost host(4, 4);
            two_frames_to(host, path);
            host.frames = {frame};
            ExportJob job = host.job();
            c.spoil(job);
            const int status = run_export(&job, initial_settings);
            CHECK_EQ(status, c.status);
            CHECK(host.calls.empty());
            CHECK(read_bytes(path) == before);
        });
    }
    check::run_case("empty path: -7", [] {
        FakeHost host(4, 4);
        two_frames_to(host, fs::path());
        ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), -7);
    });
    check::run_case("the same destination once released: 0", [&] {
        const fs::path path = dir / "held.gif";
        FakeHost host(4, 4);
        two_frames_to(host, path);
        host.frames = {frame};
        ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), 0);
        CHECK(read_bytes(path).size() > 800);
    });
    // The destination is replaced only by a finished GIF of at least one
    // frame: every other ending leaves an earlier file byte for byte, makes
    // none where there was none, and leaves no staged file in the folder.
    real_save = reinterpret_cast<SaveImageToStream>(
        patch_import("gdiplus.dll", "GdipSaveImageToStream", reinterpret_cast<void*>(&failing_save)));
    check::run_case("the encoder's import can be made to fail", [] { CHECK(real_save != nullptr); });
    struct KeptCase {
        const char* name;
        std::function<void(FakeHost& host)> arrange;
        int status;
    };
    const KeptCase kept[] = {
        {"frame_count 0", [](FakeHost& host) { host.frame_count = 0; }, 0},
        {"frame_count -3", [](FakeHost& host) { host.frame_count = -3; }, 0},
        {"cancel at frame 0", [](FakeHost& host) { host.abort_at_frame = 0; }, 0},
        {"null frame at 0", [](FakeHost& host) { host.null_frame_at = 0; }, -2},
        {"null frame at 2", [](FakeHost& host) { host.null_frame_at = 2; }, -2},
        {"encoder failure at 0", [](FakeHost&) { saves_before_failure = 0; }, -2},
        {"encoder failure at 2", [](FakeHost&) { saves_before_failure = 2; }, -2},
    };
    const Bytes earlier = {'G', 'I', 'F', '8', '9', 'a', ' ', 'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    for (const KeptCase& c : kept) {
        for (const bool existing : {true, false}) {
            if (real_save == nullptr && std::strncmp(c.name, "encoder", 7) == 0)
                continue;
            check::run_case(std::string(c.name) + (existing ? ", existing file" : ", new path") +
                                ": the destination as it was, no staged file",
                            [&] {
                                const fs::path folder = dir / "kept";
                                const fs::path path = destination_in(folder, existing ? &earlier : nullptr);
                                FakeHost host(4, 4);
                                host.frame_count = 5;
                                host.output_path = path.u16string();
                                host.frames = {frame};
                                c.arrange(host);
                                ExportJob job = host.job();
                                const int status = run_export(&job, initial_settings);
                                saves_before_failure = -1;
                                CHECK_EQ(status, c.status);
                                if (existing) {
                                    CHECK(read_bytes(path) == earlier);
                                    CHECK(names_in(folder) == std::vector<std::wstring>{L"out.gif"});
                                } else {
                                    CHECK(names_in(folder).empty());
                                }
                            });
        }
    }
    for (const bool existing : {true, false}) {
        check::run_case(
            std::string("cancel at frame 2 gives 2 frames, ") + (existing ? "over an existing file" : "at a new path"),
            [&] {
                const fs::path folder = dir / "cancelled";
                const fs::path path = destination_in(folder, existing ? &earlier : nullptr);
                FakeHost host(4, 4);
                host.frame_count = 5;
                host.output_path = path.u16string();
                host.frames = {frame};
                host.abort_at_frame = 2;
                ExportJob job = host.job();
                CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), 0);
                const Bytes gif = read_bytes(path);
                // The header and loop block, two frames (each a graphic control
                // extension and an image), the comment block and the trailer.
                const Bytes control = {0x21, 0xF9, 0x04};
                const Bytes tail = {0x21, 0xFE, 0x03, 'Z', 'P', 'H', 0x00, 0x3B};
                int frames = 0;
                for (auto at = gif.begin();
                     (at = std::search(at, gif.end(), control.begin(), control.end())) != gif.end(); ++at)
                    ++frames;
                CHECK_EQ(frames, 2);
                CHECK(gif.size() > 800 && std::equal(tail.begin(), tail.end(), gif.end() - 8));
                CHECK(names_in(folder) == std::vector<std::wstring>{L"out.gif"});
                fs::copy_file(path, dir / (existing ? L"cancel_at_2_over_existing.gif" : L"cancel_at_2_new.gif"),
                              fs::copy_options::overwrite_existing);
            });
    }
    check::run_case("held by a viewer that shares reading only: -7 at once, nothing fetched or written", [&] {
        const fs::path folder = dir / "viewed";
        const fs::path path = destination_in(folder, &earlier);
        HANDLE viewer =
            CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        CHECK(viewer != INVALID_HANDLE_VALUE);
        FakeHost host(4, 4);
        host.frame_count = 3;
        host.output_path = path.u16string();
        host.frames = {frame};
        ExportJob job = host.job();
        CHECK_EQ(static_cast<int>(run_export(&job, initial_settings)), -7);
        CHECK(host.calls.empty());
        CloseHandle(viewer);
        CHECK(read_bytes(path) == earlier);
        CHECK(names_in(folder) == std::vector<std::wstring>{L"out.gif"});
    });
    return check::finish();
}
