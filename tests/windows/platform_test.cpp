// The Windows platform backend on the real system services: global blocks,
// memory streams, the exclusive file open, the debugger output and the GDI+
// encoding sequence, whose streams are written out for the decoders to read.
//
// Usage: platform_test.exe OUTPUT_DIR
//        platform_test.exe --try-open PATH   (a second process trying to open
//                                            PATH; exit code 0 when it could)
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
#include <share.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/gif_frame_layout.h"
#include "platform/win32/precise_sleep.h"
#include "platform/win32/worker_count.h"
#include "tests/support/folder_names.h"
#include "tests/support/short_jobs.h"
#include "tests/windows/check.h"
#include "tests/windows/debug_capture.h"
#include "tests/windows/win_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Global blocks

void global_block_cases() {
    // One allocation to try. The flags also decide whether the contents are checked, since only a
    // block asked for zero-filled has known bytes.
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::size_t size;
    };
    // Sizes run from one byte to 1 << 20 = 1,048,576, so both a tiny and a large request are met.
    // The last entry leaves out the zero flag, to cover a fixed block whose first contents are
    // unspecified.
    const Case cases[] = {
        {"fixed zero-filled block of 1 byte", platform::global_fixed | platform::global_zero_init, 1},
        {"fixed zero-filled block of 4 x 5 x 3 bytes", platform::global_fixed | platform::global_zero_init, 60},
        {"fixed zero-filled block of 1 MiB", platform::global_fixed | platform::global_zero_init, 1 << 20},
        {"fixed block of 256 bytes", platform::global_fixed, 256},
    };
    for (const Case& c : cases) {
        check::run_case(c.name, [&] {
            platform::GlobalBlock block = platform::global_alloc(c.flags, c.size);
            CHECK(block != nullptr);
            if (block == nullptr)
                return;
            // A fixed block's handle is its address.
            CHECK(GlobalLock(block) == block);
            // Pairs with the lock above. Locking a fixed block keeps no count, so the pointer
            // stays good after this.
            GlobalUnlock(block);
            // The system may round a request up, so the size is compared with >= and not for
            // equality.
            CHECK(GlobalSize(block) >= c.size);
            auto* bytes = static_cast<unsigned char*>(block);
            if (c.flags & platform::global_zero_init) {
                bool all_zero = true;
                // Reads every requested byte and folds the answers into one flag, so the 1 MiB
                // block makes one check, not a million.
                for (std::size_t i = 0; i < c.size; ++i)
                    all_zero = all_zero && bytes[i] == 0;
                CHECK(all_zero);
            }
            // Writes the whole requested size to show that it is all writable. It has to follow
            // the zero test, whose bytes it overwrites.
            std::memset(bytes, 0xAB, c.size);
            platform::global_free(block);
        });
    }
    // Holds no check of its own: the case passes by returning without a crash.
    check::run_case("releasing no block does nothing", [] { platform::global_free(nullptr); });
}

// ---------------------------------------------------------------------------
// Memory streams

void stream_cases() {
    check::run_case("stream on an empty movable block: seek, read, release", [] {
        platform::Stream* stream = nullptr;
        // The block starts with no bytes and is movable, as a stream on a global block must be
        // able to grow it. Passing true hands the block to the stream, so the release at the end
        // of the case frees both.
        CHECK_EQ(platform::create_stream_on_global(platform::global_alloc(platform::global_movable, 0), true, &stream),
                 platform::stream_ok);
        CHECK(stream != nullptr);
        if (stream == nullptr)
            return;
        // Starts at 99, a value the seek cannot give here, so that a call which leaves it unset
        // does not pass for a position of 0.
        std::uint64_t position = 99;
        CHECK_EQ(platform::stream_seek(stream, 0, platform::SeekOrigin::end, &position), platform::stream_ok);
        CHECK_EQ(position, 0u);
        char buffer[8] = {};
        std::uint32_t read = 99;
        // Reading at the end of the stream is a success with a count of 0, not an error, so
        // callers have to look at the count.
        CHECK_EQ(platform::stream_read(stream, buffer, sizeof buffer, &read), platform::stream_ok);
        CHECK_EQ(read, 0u);
        // Written as an encoder writes, through the stream itself.
        ULONG written = 0;
        // The cast works because the platform's stream pointer is the system's IStream under
        // another type. The write begins at position 0, where the reads and seeks above left it,
        // and grows the stream to 8 bytes.
        CHECK(SUCCEEDED(reinterpret_cast<IStream*>(stream)->Write("lumareel", 8, &written)));
        CHECK_EQ(platform::stream_seek(stream, 0, platform::SeekOrigin::end, &position), platform::stream_ok);
        CHECK_EQ(position, 8u);
        CHECK_EQ(platform::stream_seek(stream, 0, platform::SeekOrigin::set, &position), platform::stream_ok);
        CHECK_EQ(position, 0u);
        // Takes "luma" and leaves the position at 4. The relative seek of 2 then gives 6, and
        // asking for 8 bytes there returns the 2 that remain, "el".
        CHECK_EQ(platform::stream_read(stream, buffer, 4, &read), platform::stream_ok);
        CHECK_EQ(read, 4u);
        CHECK(std::memcmp(buffer, "luma", 4) == 0);
        CHECK_EQ(platform::stream_seek(stream, 2, platform::SeekOrigin::current, &position), platform::stream_ok);
        CHECK_EQ(position, 6u);
        // A short read is a success too: 8 bytes are asked for, 2 come, and the rest of the buffer
        // keeps its old contents, which is why 2 bytes are compared.
        CHECK_EQ(platform::stream_read(stream, buffer, sizeof buffer, &read), platform::stream_ok);
        CHECK_EQ(read, 2u);
        CHECK(std::memcmp(buffer, "el", 2) == 0);
        // The new position and, on the next line, the count read are optional results: null must
        // be accepted for both.
        CHECK_EQ(platform::stream_seek(stream, 0, platform::SeekOrigin::set, nullptr), platform::stream_ok);
        CHECK_EQ(platform::stream_read(stream, buffer, 8, nullptr), platform::stream_ok);
        CHECK(std::memcmp(buffer, "lumareel", 8) == 0);
        platform::stream_release(stream);
    });
    check::run_case("stream that does not own its block", [] {
        platform::GlobalBlock block = platform::global_alloc(platform::global_movable, 0);
        platform::Stream* stream = nullptr;
        // With false the caller keeps the block, so releasing the stream must leave it allocated.
        CHECK_EQ(platform::create_stream_on_global(block, false, &stream), platform::stream_ok);
        if (stream != nullptr)
            platform::stream_release(stream);
        // The block is still ours.
        CHECK(GlobalSize(block) == 0);
        // GlobalFree gives null on success and the handle back on failure, so this both frees the
        // block and proves it was still valid. The size test alone could not, since GlobalSize
        // also gives 0 for a bad handle.
        CHECK(GlobalFree(block) == nullptr);
    });
    check::run_case("no stream to fill", [] {
        // Failure is told by sign, as with an HRESULT: negative codes are errors, and which one
        // comes back is left open.
        CHECK(platform::create_stream_on_global(platform::global_alloc(platform::global_movable, 0), true, nullptr) <
              0);
    });
    check::run_case("releasing no stream does nothing", [] { platform::stream_release(nullptr); });
}

// ---------------------------------------------------------------------------
// The exclusive file open

// Another opener of `path`, of one kind, holding it while it lives.
class Holder {
public:
    // The first two open through the system call and grant all sharing; the last two open through
    // the C run-time, with its own sharing rules.
    enum Kind { reader_sharing_all, writer_sharing_all, crt_reader, crt_exclusive_writer };
    // Fills one of the two members, according to the kind. A failed open leaves that member at its
    // empty value and throws nothing, so callers ask holds() before relying on the file being
    // held.
    Holder(Kind kind, const std::wstring& path) {
        switch (kind) {
        case reader_sharing_all:
            handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
            break;
        case writer_sharing_all:
            handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
            break;
        case crt_reader:
            // _SH_DENYNO lets others read and write but, unlike the two system opens above, does
            // not let them delete.
            file_ = _wfsopen(path.c_str(), L"rb", _SH_DENYNO);
            break;
        case crt_exclusive_writer:
            // Opened for appending, since "wb" would empty the file and the caller checks
            // afterwards that its contents are untouched. _SH_DENYRW shares nothing.
            file_ = _wfsopen(path.c_str(), L"ab", _SH_DENYRW);
            break;
        }
    }
    // Closes whichever of the two was opened, and nothing if the open failed.
    ~Holder() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        if (file_ != nullptr)
            std::fclose(file_);
    }
    bool holds() const { return handle_ != INVALID_HANDLE_VALUE || file_ != nullptr; }

private:
    // CreateFileW reports failure with INVALID_HANDLE_VALUE and not null, so that is the empty
    // value here, while the run-time's file uses null.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::FILE* file_ = nullptr;
};


// Writes `bytes` through a staged output for `path` and commits it.
bool export_bytes(const fs::path& path, const Bytes& bytes) {
    // The u16string is a temporary that lasts to the end of this statement, so the pointer must
    // not be kept for the later calls.
    platform::StagedOutput* output = platform::open_staged_output(path.u16string().c_str());
    if (output == nullptr)
        return false;
    const bool written = platform::write_staged_output(output, bytes.data(), bytes.size());
    // A failed write skips the commit, so a partly written output never replaces the destination.
    const bool committed = written && platform::commit_staged_output(output);
    // The close stands first so that it runs even when the write or commit failed; with the
    // operands swapped, && would skip it and leave the output open. A true result needs all three
    // steps to succeed, as a close also succeeds on an output that was not committed.
    return platform::close_staged_output(output) && committed;
}

// Tests the staged output: bytes go to a staged file and reach the destination at the commit. The
// cases work in folders of their own under `dir` where they list names, because a leftover from
// another case would show up in the list.
void file_cases(const fs::path& dir) {
    struct RefusedPath {
        const char* name;
        std::u16string path;
        // Tells a null pointer from an empty string, which `path` cannot express by itself: when
        // set, `path` is ignored.
        bool null;
    };
    // Each path fails for its own reason: no usable name, text that is not valid UTF-16, a missing
    // parent folder, or a folder standing where the file should go.
    const RefusedPath refused[] = {
        {"null path", u"", true},
        {"empty path", u"", false},
        {"unpaired high surrogate", dir.u16string() + u"\\a\xD800.gif", false},
        {"unpaired low surrogate", dir.u16string() + u"\\a\xDC00.gif", false},
        {"directory that does not exist", dir.u16string() + u"\\missing\\out.gif", false},
        {"path that is a directory", dir.u16string(), false},
    };
    for (const RefusedPath& c : refused) {
        check::run_case(std::string("open refused: ") + c.name, [&] {
            platform::StagedOutput* output = platform::open_staged_output(c.null ? nullptr : c.path.c_str());
            CHECK(output == nullptr);
            // Receives null when the open was refused as expected, so closing must accept it. If
            // the open wrongly succeeded, this lets the file go before the next case.
            platform::close_staged_output(output);
        });
    }

    struct Named {
        const char* name;
        std::u16string file_name;
    };
    // The last name is 231 + 3 x 2 + 4 = 241 UTF-16 units, and 231 + 3 x 4 + 4 = 247 bytes in
    // UTF-8, since a surrogate pair is 2 units but 4 bytes. It fits both limits by itself, but
    // leaves little room for anything the staged name adds.
    const Named names[] = {
        {"plain name", u"out.gif"},
        {"Japanese name", u"\u30EB\u30DE\u30EA\u30FC\u30EB.gif"},
        {"name with a space and a surrogate pair", u"a b \U0001F600.gif"},
        // 251 + 4 = 255 UTF-16 units, the longest NTFS takes: the staged name
        // is shortened to fit.
        {"name of 255 units", std::u16string(251, u'n') + u".gif"},
        // Surrogate pairs where the staged name is cut (held within 255 UTF-8
        // bytes too, as Wine keeps names on a Linux file system).
        {"long name ending in surrogate pairs", std::u16string(231, u'n') + u"\U0001F600\U0001F600\U0001F600.gif"},
    };
    for (const Named& c : names) {
        check::run_case(std::string("output created, then replaced whole: ") + c.name, [&] {
            const fs::path folder = dir / "named";
            // Starts from an empty folder, as the check on names below needs. Removing a folder
            // that is not there is no error.
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path path = folder / fs::path(c.file_name);
            // The first export meets no file and the second meets this one. Ten bytes are followed
            // by two, so if the old file were written over in place, its last eight bytes would
            // still be there and the comparison would fail.
            CHECK(export_bytes(path, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
            CHECK(read_bytes(path) == Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
            CHECK(export_bytes(path, {0x0A, 0x0D})); // binary: no line-end translation
            CHECK(read_bytes(path) == Bytes({0x0A, 0x0D}));
            // The destination must be the folder's sole entry, which shows that neither export
            // left its staged file behind.
            CHECK(names_in(folder) == std::vector<std::wstring>{path.filename().wstring()});
        });
    }

    check::run_case("a path near MAX_PATH: the staged file's longer path is used in its long form", [&] {
        // The folder's path is chosen so that the destination's path is 259
        // characters (MAX_PATH less the terminator) and the staged one longer.
        fs::path folder = dir / "deep";
        fs::remove_all(folder);
        // For a folder path of 40 characters, room is 259 - 48 = 211: an underscore and 210
        // letters make the folder 251 characters, and the 8 of "\out.gif" bring the whole to 259.
        // The arithmetic is unsigned, so the starting path must be at most 250 characters or room
        // - 1 wraps round.
        const std::size_t room = 259 - (folder.wstring().size() + 1 + 7); // "\" and "out.gif"
        // Appends to the folder's own name without a separator, giving a sibling named
        // "deep_ddd..." and not a folder inside "deep".
        folder += L"_" + std::wstring(room - 1, L'd');
        const fs::path path = folder / L"out.gif";
        // Confirms the arithmetic before the export, so that a wrong length is not mistaken for a
        // fault of the staged output.
        CHECK_EQ(path.wstring().size(), 259u);
        CHECK(CreateDirectoryW(folder.wstring().c_str(), nullptr));
        CHECK(export_bytes(path, {'G', 'I', 'F'}));
        CHECK(read_bytes(path) == Bytes({'G', 'I', 'F'}));
        CHECK(names_in(folder) == std::vector<std::wstring>{L"out.gif"});
        // The file goes first, because RemoveDirectoryW takes only an empty folder.
        DeleteFileW(path.wstring().c_str());
        RemoveDirectoryW(folder.wstring().c_str());
    });

    check::run_case("an output not committed leaves an existing file, and no file where there was none", [&] {
        const fs::path folder = dir / "discarded";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path path = folder / L"out.gif";
        // The pass with an existing file comes first; its removal at the end of the loop sets up
        // the pass without one.
        for (const bool existing : {true, false}) {
            if (existing)
                write_bytes(path, {'o', 'l', 'd'});
            platform::StagedOutput* output = platform::open_staged_output(path.u16string().c_str());
            CHECK(output != nullptr);
            if (output == nullptr)
                return;
            CHECK(platform::write_staged_output(output, "new bytes", 9));
            // Closing without a commit counts as success: the result tells whether the close
            // worked, not whether the destination changed.
            CHECK(platform::close_staged_output(output));
            if (existing)
                CHECK(read_bytes(path) == Bytes({'o', 'l', 'd'}));
            CHECK(names_in(folder) == (existing ? std::vector<std::wstring>{L"out.gif"} : std::vector<std::wstring>{}));
            // Without this the second pass would find the old file and no longer test a new path.
            // On that pass there is nothing to remove, which is not an error.
            fs::remove(path);
        }
    });

    struct HeldCase {
        const char* name;
        Holder::Kind kind;
    };
    // The first two allow every kind of sharing, so the refusal must come from the staged open
    // itself, which accepts no other opener. The last one refuses everybody else.
    const HeldCase held[] = {
        {"a reader that shares everything", Holder::reader_sharing_all},
        {"a writer that shares everything", Holder::writer_sharing_all},
        {"a run-time reader without sharing rules", Holder::crt_reader},
        {"an exclusive run-time writer", Holder::crt_exclusive_writer},
    };
    for (const HeldCase& c : held) {
        check::run_case(std::string("held by ") + c.name + ": refused, file untouched", [&] {
            const fs::path folder = dir / "held";
            fs::remove_all(folder);
            fs::create_directories(folder);
            const fs::path path = folder / "held.gif";
            write_bytes(path, {'k', 'e', 'e', 'p'});
            {
                // Scoped to end before the contents are read: the exclusive holder would also turn
                // away read_bytes.
                const Holder holder(c.kind, path.wstring());
                // Without a real holder the open below would have no reason to be refused, so this
                // tells a failed setup from a failed test.
                CHECK(holder.holds());
                platform::StagedOutput* output = platform::open_staged_output(path.u16string().c_str());
                CHECK(output == nullptr);
                platform::close_staged_output(output);
            }
            CHECK(read_bytes(path) == Bytes({'k', 'e', 'e', 'p'}));
            CHECK(names_in(folder) == std::vector<std::wstring>{L"held.gif"});
        });
    }

    for (const bool existing : {true, false}) {
        check::run_case(std::string("a process that dies with its output open leaves ") +
                            (existing ? "the existing file as it was" : "no file") + ", and no staged file",
                        [&] {
                            const fs::path folder = dir / "killed";
                            fs::remove_all(folder);
                            fs::create_directories(folder);
                            const fs::path path = folder / L"out.gif";
                            if (existing)
                                write_bytes(path, {'o', 'l', 'd'});
                            // Runs this program again as a second process, through the
                            // --stage-and-die branch of wmain. That branch ends itself with code
                            // 3; a 1 would mean it could not open or write its output, so nothing
                            // had been tested.
                            CHECK_EQ(run_self({L"--stage-and-die", path.wstring()}), 3u);
                            if (existing)
                                CHECK(read_bytes(path) == Bytes({'o', 'l', 'd'}));
                            // The process ended without closing anything, so no code of its own
                            // could tidy up, and yet the staged file must be gone.
                            CHECK(names_in(folder) ==
                                  (existing ? std::vector<std::wstring>{L"out.gif"} : std::vector<std::wstring>{}));
                        });
    }
    for (const bool existing : {true, false}) {
        check::run_case(std::string("while open, nobody else can open the destination (") +
                            (existing ? "an existing file" : "a new path") + "), in this process or another",
                        [&] {
                            // Both passes use the same path, so it is removed at the start as well
                            // as at the end, in case the earlier pass returned early.
                            const fs::path path = dir / "exclusive.gif";
                            fs::remove(path);
                            if (existing)
                                write_bytes(path, {'o', 'l', 'd'});
                            platform::StagedOutput* output = platform::open_staged_output(path.u16string().c_str());
                            CHECK(output != nullptr);
                            if (output == nullptr)
                                return;
                            // DELETE is among them because renaming or removing the destination
                            // while it is being replaced must be refused as well.
                            const DWORD kinds[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, DELETE};
                            for (const DWORD access : kinds) {
                                // Grants all sharing, so these attempts set no conditions
                                // themselves.
                                const HANDLE other = CreateFileW(path.wstring().c_str(), access,
                                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                                 nullptr, OPEN_EXISTING, 0, nullptr);
                                CHECK(other == INVALID_HANDLE_VALUE);
                                if (other != INVALID_HANDLE_VALUE)
                                    CloseHandle(other);
                            }
                            std::FILE* reader = _wfopen(path.wstring().c_str(), L"rb");
                            CHECK(reader == nullptr);
                            if (reader != nullptr)
                                std::fclose(reader);
                            // A second export to the same path in the same process is refused too,
                            // and must leave the first one usable: the write and commit below
                            // still have to work.
                            CHECK(platform::open_staged_output(path.u16string().c_str()) == nullptr);
                            // The other process gives 1 when it cannot open the path. The same
                            // call after the close must give 0, which shows that the hold ends
                            // with the output and does not outlast it.
                            CHECK_EQ(run_self({L"--try-open", path.wstring()}), 1u);
                            CHECK(platform::write_staged_output(output, "GIF89a", 6));
                            CHECK(platform::commit_staged_output(output));
                            CHECK(platform::close_staged_output(output));
                            CHECK_EQ(run_self({L"--try-open", path.wstring()}), 0u);
                            CHECK(read_bytes(path) == Bytes({'G', 'I', 'F', '8', '9', 'a'}));
                            fs::remove(path);
                        });
    }
}

// ---------------------------------------------------------------------------
// Debugger output

void debug_output_cases() {
    struct Case {
        const char* name;
        const char16_t* text;
    };
    const Case cases[] = {
        {"a text without a line break", u"DllMain lumareel"},
        {"a short text", u"_config"},
        {"a single character", u"x"},
    };
    for (const Case& c : cases) {
        check::run_case(std::string("debugger output: ") + c.name, [&] {
            // Must exist before the output is made, and stays until the texts have been compared.
            const DebugCapture capture;
            // Drops whatever was gathered earlier, so the comparison sees this case's output
            // alone.
            DebugCapture::clear();
            platform::debug_output(c.text);
            // Compares the whole list, so a text sent in two pieces, sent twice or given an added
            // line break fails.
            CHECK(DebugCapture::texts() == std::vector<std::u16string>{c.text});
        });
    }
    check::run_case("debugger output: no text is no output", [] {
        const DebugCapture capture;
        DebugCapture::clear();
        platform::debug_output(nullptr);
        CHECK(DebugCapture::texts().empty());
    });
    check::run_case("sleeping one millisecond returns", [] { platform::sleep_ms(1); });
}

// ---------------------------------------------------------------------------
// Precise sleepers

bool system_has_high_resolution_timers() {
    // Finds out by trying: a system that does not know the flag refuses to create the timer and
    // gives null. The timer is never set, just closed again.
    const HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002, SYNCHRONIZE | TIMER_MODIFY_STATE);
    if (timer == nullptr)
        return false;
    CloseHandle(timer);
    return true;
}

// Compares both counts exactly, so a sleeper that is not released fails this check and also the
// opening check of the next case.
bool holds(long timers, long periods) {
    const win32::SleeperHoldings now = win32::sleeper_holdings();
    return now.timers == timers && now.periods == periods;
}

// The median of 21 waits of 1 ms, in milliseconds (printed for the record:
// Wine's own Sleep is precise, so it tells nothing about Windows).
double median_wait_ms(platform::PreciseSleeper* sleeper) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> waits;
    for (int i = 0; i < 21; ++i) {
        QueryPerformanceCounter(&start);
        platform::precise_sleep_ms(sleeper, 1);
        QueryPerformanceCounter(&end);
        // Counter ticks divided by ticks a second, times 1000, gives milliseconds: 15,000 ticks at
        // 10,000,000 a second are 1.5 ms.
        waits.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                        static_cast<double>(frequency.QuadPart));
    }
    // Puts into place just the element at index 10, which has ten values on either side out of 21;
    // a full sort is not needed. The median keeps a few waits delayed by other programs from
    // moving the result.
    std::nth_element(waits.begin(), waits.begin() + 10, waits.end());
    return waits[10];
}

void precise_sleeper_cases() {
    // Asked before any sleeper is made here. If something else already has the library loaded, it
    // stays loaded whatever the sleepers do, so the unloading check below is skipped.
    const bool winmm_loaded_before = GetModuleHandleW(L"winmm.dll") != nullptr;
    const bool high_resolution = system_has_high_resolution_timers();
    std::printf("     this system %s high-resolution waitable timers\n", high_resolution ? "has" : "has no");

    struct Case {
        const char* name;
        // Makes this system behave as one without such timers, so the fallback is tested
        // everywhere.
        bool refuse_high_resolution;
        win32::SleepMechanism expected;
    };
    // The first expectation depends on the system the test runs on. The second does not: refusing
    // the timers must give the timer period everywhere.
    const Case cases[] = {
        {"a high-resolution timer where the system has one, else a timer period", false,
         high_resolution ? win32::SleepMechanism::high_resolution_timer : win32::SleepMechanism::timer_period},
        {"a timer period of 1 ms on a system without high-resolution timers", true,
         win32::SleepMechanism::timer_period},
    };
    for (const Case& c : cases) {
        check::run_case(std::string("precise sleeper: ") + c.name + ", released when destroyed", [&] {
            // The choice of mechanism is made when a sleeper is created, so the switch covers just
            // the two creations and is put back straight after, before a failed check can matter
            // to later cases.
            win32::set_high_resolution_timers_refused(c.refuse_high_resolution);
            CHECK(holds(0, 0));
            platform::PreciseSleeper* first = platform::create_precise_sleeper();
            // Two sleepers at once show that destroying one leaves the other's holding alone: the
            // counts go from 2 to 1 to 0.
            platform::PreciseSleeper* second = platform::create_precise_sleeper();
            win32::set_high_resolution_timers_refused(false);
            CHECK(first != nullptr && second != nullptr);
            CHECK(win32::sleep_mechanism(first) == c.expected);
            CHECK(win32::sleep_mechanism(second) == c.expected);
            const bool timer = c.expected == win32::SleepMechanism::high_resolution_timer;
            // Each sleeper holds its own timer, or its own period begun.
            CHECK(timer ? holds(2, 0) : holds(0, 2));
            // The figure is printed and not checked, as it depends on the system and its load.
            std::printf("     median of 1 ms waits: %.3f ms\n", median_wait_ms(first));
            platform::destroy_precise_sleeper(first);
            CHECK(timer ? holds(1, 0) : holds(0, 1));
            platform::destroy_precise_sleeper(second);
            CHECK(holds(0, 0));
            // winmm.dll, loaded for the period, is unloaded with the last sleeper.
            if (!winmm_loaded_before)
                CHECK(GetModuleHandleW(L"winmm.dll") == nullptr);
        });
    }
    check::run_case("precise sleeper: none is ignored and sleeps as Sleep does", [] {
        // A null sleeper is valid for all three functions: destroying it does nothing, its
        // mechanism is the plain sleep, and waiting on it still waits, without adding to the
        // counts.
        platform::destroy_precise_sleeper(nullptr);
        CHECK(win32::sleep_mechanism(nullptr) == win32::SleepMechanism::plain_sleep);
        std::printf("     median of 1 ms waits: %.3f ms\n", median_wait_ms(nullptr));
        CHECK(holds(0, 0));
    });
}

// ---------------------------------------------------------------------------
// Worker pools follow the processors the process may run on

void worker_count_cases() {
    // Narrows the processors this process may use, makes a pool under each narrowed mask and
    // compares its size. Since this changes the whole process, the first mask is put back at the
    // end.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == FALSE) {
        // Records a failure, so that a system where the masks cannot be read does not look like
        // one where these cases passed.
        check::run_case("workers: the process affinity can be read", [] { CHECK(false); });
        return;
    }
    // The lowest one, two and three processors the process may use now.
    std::vector<DWORD_PTR> masks;
    DWORD_PTR mask = 0;
    // For a process mask of binary 10110 this collects 00010, 00110 and 10110. The loop ends at
    // three masks, or when the bit is shifted out of the top and becomes 0, so a process with
    // fewer processors gets fewer cases.
    for (DWORD_PTR bit = 1; bit != 0 && masks.size() < 3; bit <<= 1)
        if ((process_mask & bit) != 0) {
            mask |= bit;
            masks.push_back(mask);
        }
    for (const DWORD_PTR allowed : masks) {
        const int count = __builtin_popcountll(allowed);
        check::run_case("workers: a process allowed " + std::to_string(count) +
                                " processor(s) gets as many workers and side lanes",
                        [&] {
                            // Has to come before the pool is created, which takes its size from
                            // the processors allowed at that moment. The next mask may be wider
                            // than this one, which is allowed because all its bits come from the
                            // mask the process began with.
                            CHECK(SetProcessAffinityMask(GetCurrentProcess(), allowed) != FALSE);
                            platform::WorkerPool* pool = platform::create_worker_pool();
                            CHECK_EQ(platform::worker_count(pool), count);
                            CHECK_EQ(platform::side_lane_count(pool), count); // one: the calling thread
                            platform::destroy_worker_pool(pool);
                        });
    }
    // Without this, the cases that follow would run on three processors at most.
    SetProcessAffinityMask(GetCurrentProcess(), process_mask);
}

using PoolOf = lumareel_test::PoolOfWorkers<win32::set_worker_count>;

// The threads of a pool's workers, each met once: a job of one part a
// worker, each part holding its worker until every worker holds one.
struct WorkerThreads {
    // Starts `ids` with a zero for each worker. The vector never changes size afterwards, so the
    // workers can write their own entries without a lock.
    explicit WorkerThreads(std::int32_t count) : workers(count), ids(static_cast<std::size_t>(count), 0) {}
    std::int32_t workers;
    std::atomic<std::int32_t> arrived{0};
    std::vector<DWORD> ids; // by worker number; 0 where none came within the wait

    // Run as a job with one part for each worker. A worker that has its part waits here, so it
    // cannot take a second one while others have yet to arrive. The calling thread waits too, as
    // it is one of the workers.
    static void meet(void* context, std::int32_t, std::int32_t worker) {
        auto& met = *static_cast<WorkerThreads*>(context);
        met.ids[static_cast<std::size_t>(worker)] = GetCurrentThreadId();
        // Counted after the id is stored, so whoever sees the full count can also read all the
        // ids.
        ++met.arrived;
        // Gives up after 10 seconds, so a worker that never comes leaves a short count for the
        // caller to check and does not hang the test.
        const ULONGLONG until = GetTickCount64() + 10000;
        while (met.arrived.load() < met.workers && GetTickCount64() < until)
            Sleep(1);
    }
};

// Resumes the threads it holds after `limit_ms`, unless it was let go first.
class HeldThreads {
public:
    // Suspends the threads, then starts a watch thread that frees them after the limit. Without
    // that watch, a job waiting for a suspended worker would never return. The calling thread's id
    // must not be in the list, as the constructor would then stop itself.
    HeldThreads(const std::vector<DWORD>& ids, DWORD limit_ms) : limit_ms_(limit_ms) {
        for (const DWORD id : ids)
            if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id); thread != nullptr) {
                // SuspendThread gives the earlier suspend count, or -1 as a DWORD on failure. A
                // thread that could not be suspended is left out of the list, which callers notice
                // through count().
                if (SuspendThread(thread) != static_cast<DWORD>(-1))
                    held_.push_back(thread);
                else
                    CloseHandle(thread);
            }
        // A manual-reset event, not set at first: once set it stays set, even if the watch has not
        // begun to wait yet.
        let_go_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Started last, since the watch uses the event and the list of threads, and both have to
        // be complete by then.
        watch_ = CreateThread(nullptr, 0, watch, this, 0, nullptr);
    }
    // The order matters: the watch is woken and has ended before resume() runs here, so the two
    // never work on the list at once. If the limit had passed, the list is already empty and this
    // resume does nothing.
    ~HeldThreads() {
        SetEvent(let_go_);
        WaitForSingleObject(watch_, INFINITE);
        CloseHandle(watch_);
        CloseHandle(let_go_);
        resume();
    }
    // A copy would resume and close the same handles a second time, and the watch thread keeps the
    // address of this object.
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
    std::size_t count() const { return held_.size(); }
    // The limit passed with the threads still held.
    bool ran_out() const { return ran_out_.load(); }

private:
    static DWORD WINAPI watch(void* parameter) {
        auto& held = *static_cast<HeldThreads*>(parameter);
        if (WaitForSingleObject(held.let_go_, held.limit_ms_) == WAIT_TIMEOUT) {
            // Set before the threads run again: a job that was waiting for them may return at
            // once, and its caller must then find the limit marked as passed.
            held.ran_out_.store(true);
            held.resume();
        }
        return 0;
    }
    void resume() {
        // Empties the list before going through it, so a second call finds nothing and no handle
        // is closed twice.
        for (const HANDLE thread : std::exchange(held_, {})) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }

    DWORD limit_ms_;
    std::vector<HANDLE> held_;
    std::atomic<bool> ran_out_{false};
    HANDLE let_go_ = nullptr;
    HANDLE watch_ = nullptr;
};

// Adds one for each part run, whichever worker runs it. The counter is atomic because parts run on
// several threads at the same time.
void count_part(void* context, std::int32_t, std::int32_t) {
    ++*static_cast<std::atomic<int>*>(context);
}

void worker_job_cases() {
    for (const std::int32_t workers : {2, 4, 8})
        check::run_case("workers: 3000 short jobs on " + std::to_string(workers) +
                            " workers, every part of each run once before it returns",
                        [&] {
                            const PoolOf pool(workers);
                            CHECK_EQ(platform::worker_count(pool.get()), workers);
                            // Gives a description of what went wrong, or an empty string when
                            // every job was right.
                            const std::string wrong = lumareel_test::run_short_jobs(pool.get(), 3000);
                            if (!wrong.empty())
                                check::fail(wrong, __FILE__, __LINE__);
                        });
    // A worker may wait for a processor longer than a job takes: the job
    // ends with its last part, which the calling thread takes while the
    // others are held, rather than once every worker has come to it.
    check::run_case("workers: a job ends with its last part while the other workers are held", [] {
        constexpr std::int32_t workers = 4;
        const PoolOf pool(workers);
        CHECK_EQ(platform::worker_count(pool.get()), workers);
        WorkerThreads met(workers);
        platform::run_on_workers(pool.get(), workers, WorkerThreads::meet, &met);
        // A smaller count means the wait in meet ran out, and some of the ids below would be 0.
        CHECK_EQ(met.arrived.load(), workers);
        // Worker 0 is the thread that gave the job. The threads to hold are therefore those from
        // entry 1 on; holding entry 0 would stop the test itself.
        CHECK(met.ids[0] == GetCurrentThreadId());
        // Held only once back in their wait for the next job, not while
        // they hold the pool's lock on the way there.
        Sleep(200);
        std::atomic<int> parts_run{0};
        {
            const HeldThreads held(std::vector<DWORD>(met.ids.begin() + 1, met.ids.end()), 10000);
            // All three others must really be held; with one still running, the job could end
            // without showing anything.
            CHECK_EQ(held.count(), static_cast<std::size_t>(workers - 1));
            // With three of four workers held, the calling thread has to run all 13 parts alone.
            // If the job waited for the others it would still return, once the watch frees them
            // after 10,000 ms, and ran_out() would tell.
            platform::run_on_workers(pool.get(), 13, count_part, &parts_run);
            CHECK_EQ(parts_run.load(), 13);
            CHECK(!held.ran_out()); // the job waited for the held workers
        }
        // Back, the workers take their parts of the next job as before.
        parts_run.store(0);
        platform::run_on_workers(pool.get(), 13, count_part, &parts_run);
        CHECK_EQ(parts_run.load(), 13);
    });
}

// ---------------------------------------------------------------------------
// The GDI+ encoding sequence

platform::Palette256 gray_palette() {
    // Entry 0 is left at 0, which is fully transparent; the rest are opaque grays.
    platform::Palette256 palette{0, 256, {}};
    for (std::uint32_t i = 1; i < 256; ++i)
        palette.entries[i] = 0xFF000000u + i * 0x010101u;
    return palette;
}

// An image given as a function from a pixel to its palette index. The same function fills the
// bitmap and later the expected output, so the two cannot drift apart.
struct ImageCase {
    const char* name;
    std::int32_t width, height;
    unsigned char (*index)(std::int32_t x, std::int32_t y);
};

struct Encoded {
    // Begins as an error, so a result that was never filled in does not read as a success.
    platform::ImagingStatus status = platform::imaging_generic_error;
    Bytes stream;     // what the backend's save left in the stream
    Bytes raw_stream; // what GDI+ itself writes for the same bitmap
};

// Runs the encoding sequence through the platform functions for one index
// image (rows `stride` bytes apart, as the encoder lays them out).
Encoded encode(const ImageCase& c, const platform::Palette256& palette) {
    Encoded result;
    // Rounds the width up to a multiple of 4, as GDI+ requires of its rows: 5 becomes 8, 33
    // becomes 36, and 320 stays. The padding bytes keep the 0 they start with.
    const std::int32_t stride = (c.width + 3) & ~3;
    std::vector<std::uint8_t> indices(static_cast<std::size_t>(stride) * c.height, 0);
    for (std::int32_t y = 0; y < c.height; ++y)
        for (std::int32_t x = 0; x < c.width; ++x)
            indices[static_cast<std::size_t>(y) * stride + x] = c.index(x, y);

    platform::ImagingToken token = 0;
    CHECK_EQ(platform::imaging_startup(&token), platform::imaging_ok);
    platform::Bitmap* bitmap = nullptr;
    // GDI+ uses the caller's pixels for a bitmap made this way, so `indices` must outlive it; it
    // does, as the bitmap is deleted before the function returns.
    result.status = platform::create_bitmap_from_scan0(c.width, c.height, stride, platform::pixel_format_8bpp_indexed,
                                                       indices.data(), &bitmap);
    if (result.status == platform::imaging_ok) {
        CHECK_EQ(platform::set_image_palette(bitmap, &palette), platform::imaging_ok);
        std::uint32_t count = 0, byte_size = 0;
        // The list is fetched in two steps: first its size, then its contents into a block of that
        // size.
        CHECK_EQ(platform::get_image_encoders_size(&count, &byte_size), platform::imaging_ok);
        // Elements of 8 bytes keep the list aligned for the pointers in it. The count is rounded
        // up, so 1001 bytes get 126 elements, or 1008 bytes.
        std::vector<std::uint64_t> list((byte_size + 7) / 8);
        CHECK_EQ(platform::get_image_encoders(count, byte_size, list.data()), platform::imaging_ok);
        platform::CodecId gif{};
        bool found = false;
        for (std::uint32_t i = 0; i < count && !found; ++i) {
            if (std::u16string(platform::image_encoder_mime_type(list.data(), i)) == u"image/gif") {
                gif = platform::image_encoder_class_id(list.data(), i);
                found = true;
            }
        }
        CHECK(found);
        // Saves the same bitmap twice, first through the platform function and then straight
        // through GDI+, so that any difference between the two streams comes from the platform
        // function.
        for (const bool through_backend : {true, false}) {
            platform::Stream* stream = nullptr;
            CHECK_EQ(
                platform::create_stream_on_global(platform::global_alloc(platform::global_movable, 0), true, &stream),
                platform::stream_ok);
            platform::ImagingStatus saved;
            if (through_backend) {
                saved = platform::save_image_to_stream(bitmap, stream, &gif);
                // The returned status is that of this save; the direct GDI+ save is checked below
                // but does not change it.
                result.status = saved;
            } else {
                CLSID id;
                // Copies the encoder's id byte for byte into the system's own type.
                std::memcpy(&id, gif.bytes, sizeof id);
                saved = Gdiplus::DllExports::GdipSaveImageToStream(reinterpret_cast<Gdiplus::GpImage*>(bitmap),
                                                                   reinterpret_cast<IStream*>(stream), &id, nullptr);
            }
            CHECK_EQ(saved, platform::imaging_ok);
            std::uint64_t size = 0;
            // Seeking to the end gives the stream's length. The position then goes back to the
            // start, because a read begins where the stream stands, and after a save that is not
            // the beginning.
            platform::stream_seek(stream, 0, platform::SeekOrigin::end, &size);
            platform::stream_seek(stream, 0, platform::SeekOrigin::set, nullptr);
            Bytes& out = through_backend ? result.stream : result.raw_stream;
            out.resize(static_cast<std::size_t>(size));
            std::uint32_t read = 0;
            platform::stream_read(stream, out.data(), static_cast<std::uint32_t>(out.size()), &read);
            CHECK_EQ(read, static_cast<std::uint32_t>(size));
            // Also frees the block, which the stream was given on creation.
            platform::stream_release(stream);
        }
        // Comes before the shutdown below, as GDI+ objects may not be touched once GDI+ has been
        // shut down.
        platform::delete_bitmap(bitmap);
    }
    platform::imaging_shutdown(token);
    return result;
}

// The image data (LZW minimum code size to block terminator) of a
// single-image GIF, found by walking its blocks.
Bytes image_data(const Bytes& gif) {
    // The 6-byte signature and the 7-byte screen descriptor. Byte 10 of these says whether a
    // global colour table follows and how large it is.
    std::size_t at = 13;
    if (gif.size() < at)
        return {};
    if (gif[10] & 0x80)
        at += std::size_t{3} << ((gif[10] & 7) + 1);
    // Steps over a chain of sub-blocks, each a length byte and that many bytes, then over the zero
    // byte that ends the chain. On data cut short, `at` may end up past the end.
    auto skip = [&] {
        while (at < gif.size() && gif[at] != 0)
            at += gif[at] + 1u;
        ++at;
    };
    while (at < gif.size()) {
        if (gif[at] == 0x21) {
            // An extension is its marker, a label byte and a chain of sub-blocks, which is stepped
            // over unread.
            at += 2;
            skip();
        } else if (gif[at] == 0x2C) {
            const unsigned char packed = gif[at + 9];
            // The image descriptor is 10 bytes, the last of them the packed flags read above. A
            // local colour table, if there is one, comes next.
            at += 10;
            if (packed & 0x80)
                at += std::size_t{3} << ((packed & 7) + 1);
            const std::size_t begin = at;
            // The minimum code size byte is passed over here but belongs to the result, since
            // `begin` was taken before it.
            ++at;
            skip();
            return Bytes(gif.begin() + static_cast<std::ptrdiff_t>(begin),
                         gif.begin() + static_cast<std::ptrdiff_t>(std::min(at, gif.size())));
        } else {
            break;
        }
    }
    return {};
}

void imaging_cases(const fs::path& dir) {
    const platform::Palette256 palette = gray_palette();
    // The lambdas capture nothing, as they have to convert to plain function pointers.
    const ImageCase cases[] = {
        {"1x1 transparent", 1, 1, [](std::int32_t, std::int32_t) -> unsigned char { return 0; }},
        {"1x1 white", 1, 1, [](std::int32_t, std::int32_t) -> unsigned char { return 255; }},
        {"5x3 ramp (stride 8)", 5, 3,
         [](std::int32_t x, std::int32_t y) -> unsigned char { return static_cast<unsigned char>(x * 37 + y * 11); }},
        {"4x4 every index class", 4, 4,
         [](std::int32_t x, std::int32_t y) -> unsigned char {
             // The 16 values are in row order, so the pixel at x = 2, y = 1 takes entry 6, which
             // is 254.
             const unsigned char v[] = {0, 1, 2, 127, 128, 129, 254, 255, 0, 76, 150, 29, 64, 1, 0, 255};
             return v[y * 4 + x];
         }},
        {"16x16 all 256 indices", 16, 16,
         [](std::int32_t x, std::int32_t y) -> unsigned char { return static_cast<unsigned char>(y * 16 + x); }},
        {"33x7 transparent stripes", 33, 7,
         [](std::int32_t x, std::int32_t y) -> unsigned char {
             // Every third diagonal is transparent. The others get 1 plus a remainder below 255,
             // so 1 to 255 and never 0, which would make them transparent as well: x = 1, y = 0
             // gives 8.
             return (x + y) % 3 == 0 ? 0 : static_cast<unsigned char>(1 + (x * 7 + y * 13) % 255);
         }},
        {"320x180 noise", 320, 180,
         [](std::int32_t x, std::int32_t y) -> unsigned char {
             // Noise computed from the position alone, so each run makes the same image and the
             // files written for the decoders can be compared. The unsigned products wrap round,
             // and the top 8 bits of the last one become the index.
             std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
             h ^= h >> 13;
             return static_cast<unsigned char>(h * 2246822519u >> 24);
         }},
    };
    // Goes up when a case reaches its output files, so a case that stops early uses no number. The
    // two files of one case share theirs.
    int number = 0;
    for (const ImageCase& c : cases) {
        check::run_case(std::string("GDI+ sequence: ") + c.name, [&] {
            const Encoded encoded = encode(c, palette);
            CHECK_EQ(encoded.status, platform::imaging_ok);
            const Bytes& s = encoded.stream;
            CHECK(win32::has_frame_layout(s.data(), s.size()));
            // The checks below read fixed offsets, which hold good only for a stream of this
            // layout.
            if (!win32::has_frame_layout(s.data(), s.size()))
                return;
            CHECK(std::memcmp(s.data(), "GIF89a", 6) == 0);
            // GIF stores sizes low byte first: a width of 320 is the bytes 64 and 1, and 64 | (1
            // << 8) gives 320 again.
            CHECK_EQ(s[6] | (s[7] << 8), c.width);
            CHECK_EQ(s[8] | (s[9] << 8), c.height);
            // The top bit says there is a global colour table, and 7 in the low three bits gives
            // it 256 colours.
            CHECK_EQ(s[10] & 0x87, 0x87);
            for (int i = 0; i < 256; ++i) {
                // The table starts after the 13 header bytes, three to a colour in the order red,
                // green, blue. The last entry takes bytes 778 to 780, so the next block begins at
                // 781.
                CHECK_EQ(s[13 + 3 * i], (palette.entries[i] >> 16) & 0xFF);
                CHECK_EQ(s[14 + 3 * i], (palette.entries[i] >> 8) & 0xFF);
                CHECK_EQ(s[15 + 3 * i], palette.entries[i] & 0xFF);
            }
            // The graphic control extension fills bytes 781 to 788: this 3-byte start, flags at
            // 784, the delay at 785 and 786, the transparent index at 787 and the closing zero at
            // 788.
            CHECK_BYTES(Bytes(s.begin() + 781, s.begin() + 784), Bytes({0x21, 0xF9, 0x04}));
            // The transparent index must be 0, the one entry the gray palette leaves transparent.
            CHECK_EQ(s[787], 0);
            CHECK_EQ(s[788], 0);
            // The image descriptor follows at 789, which puts its packed flags 9 bytes further on,
            // at 798.
            CHECK_EQ(s[789], 0x2C);
            CHECK_EQ(s[798] & 0x80, 0); // no local colour table
            CHECK_EQ(s.back(), 0x3B);
            // The image data are the encoder's own, whatever was rebuilt.
            CHECK(!image_data(s).empty());
            CHECK_BYTES(image_data(s), image_data(encoded.raw_stream));
            if (win32::has_frame_layout(encoded.raw_stream.data(), encoded.raw_stream.size()))
                CHECK_BYTES(s, encoded.raw_stream); // passed through untouched
            // For the decoders: the stream and the indices it must give.
            const std::string stem = "gdiplus_" + std::to_string(++number);
            write_bytes(dir / (stem + ".gif"), s);
            // Rows are put together without the padding that the bitmap's rows have, so the file
            // holds exactly width x height bytes.
            Bytes expected;
            for (std::int32_t y = 0; y < c.height; ++y)
                for (std::int32_t x = 0; x < c.width; ++x)
                    expected.push_back(c.index(x, y));
            write_bytes(dir / (stem + ".idx"), expected);
        });
    }

    check::run_case("GDI+ refuses a bitmap of width 0", [] {
        platform::ImagingToken token = 0;
        platform::imaging_startup(&token);
        std::uint8_t pixels[16] = {};
        platform::Bitmap* bitmap = nullptr;
        // The other arguments are valid, 4 rows of 4 bytes in a 16-byte block, so the width alone
        // is the reason to refuse.
        CHECK(platform::create_bitmap_from_scan0(0, 4, 4, platform::pixel_format_8bpp_indexed, pixels, &bitmap) !=
              platform::imaging_ok);
        // A refusal leaves no bitmap behind, so there is nothing to delete before the shutdown.
        CHECK(bitmap == nullptr);
        platform::imaging_shutdown(token);
    });
    check::run_case("GDI+ encoder list into a block one byte short fails", [] {
        platform::ImagingToken token = 0;
        platform::imaging_startup(&token);
        std::uint32_t count = 0, byte_size = 0;
        platform::get_image_encoders_size(&count, &byte_size);
        CHECK(count > 0);
        // Has to hold for the next step to mean anything: with a size of 0, byte_size - 1 would
        // wrap round to a huge number.
        CHECK(byte_size > 0);
        // The block has the full size and only the size passed on is one byte short, so the call
        // writes within the block even if it wrongly succeeds.
        std::vector<std::uint64_t> list((byte_size + 7) / 8);
        CHECK(platform::get_image_encoders(count, byte_size - 1, list.data()) != platform::imaging_ok);
        platform::imaging_shutdown(token);
    });
}

} // namespace

// Besides the test run itself, there are two modes in which the file cases start this program as a
// second process. They report by exit code alone and are handled first, before the output folder
// is made afresh.
int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--try-open") {
        // Shares everything and needs an existing file, so a failure means that the path is
        // missing or that somebody else's hold forbids reading.
        const HANDLE other = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (other == INVALID_HANDLE_VALUE)
            return 1;
        CloseHandle(other);
        return 0;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"--stage-and-die") {
        // An export's output, part written, when the process ends without
        // closing it (as a crash or a kill ends it).
        platform::StagedOutput* output = platform::open_staged_output(fs::path(argv[2]).u16string().c_str());
        // The text is 12 bytes long and is neither committed nor closed. The 1 given on failure
        // differs from the 3 below, so the parent can tell whether the process died where it was
        // meant to.
        if (output == nullptr || !platform::write_staged_output(output, "GIF89a, half", 12))
            return 1;
        // Ends the process at once: no destructors or exit handlers run, so whatever removes the
        // staged file must be the system's doing.
        TerminateProcess(GetCurrentProcess(), 3);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: platform_test.exe OUTPUT_DIR\n");
        return 2;
    }
    // Made once, before the cases, and shared by the file and imaging cases. The streams and index
    // files of the imaging cases stay in it for the decoders.
    const fs::path dir = fresh_output_folder(argv[1]);
    global_block_cases();
    stream_cases();
    file_cases(dir);
    debug_output_cases();
    precise_sleeper_cases();
    worker_count_cases();
    worker_job_cases();
    imaging_cases(dir);
    // The result of all the cases becomes the exit code, as a failed check does not stop the run.
    return check::finish();
}
