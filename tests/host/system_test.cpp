// Unit tests of the host's system layer: texts and file names, a SIGBUS
// outside the guarded mappings, and files (host/system).
// The host working with the plug-in is tested end to end in the Python tests
// beside this file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/cli/destination.h"
#include "host/convert/child_process.h"
#include "host/convert/converter.h"
#include "host/system/file_facts.h"
#include "host/system/stop.h"
#include "host/system/forced_stop_removal.h"
#include "host/system/file.h"
#include "host/convert/ffmpeg_plan.h"
#include "host/frames/frame_prefetch.h"
#include "host/frames/frame_source.h"
#include "host/frames/half_float.h"
#include "host/system/host_error.h"
#include "host/cli/options.h"
#include "host/cli/size_watch.h"
#include "host/cli/written_line.h"
#include "host/session/plugin_session.h"
#include "host/cli/progress_bar.h"
#include "host/frames/reproducible_math.h"
#include "host/system/text.h"

#include "tests/host/host_test_support.h"

using namespace lumareel_host;
using namespace host_test;

namespace {

// ---------------------------------------------------------------------------
// Texts

TEST(Text, Utf8ToUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"out.gif", u"out.gif"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE3\x83\xAB\xE3\x83\x9E\xE3\x83\xAA\xE3\x83\xBC\xE3\x83\xAB.gif", u"ルマリール.gif"},
        {"\xF0\x9F\x8E\x9E", u"\U0001F39E"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Text, RejectsMalformedUtf8) {
    const char* cases[] = {
        "\x80",             // a continuation byte alone
        "\xC3",             // a lead byte cut short
        "\xE3\x83",         // a three-byte form cut short
        "\xC3\x28",         // a lead byte followed by no continuation
        "\xC0\xAF",         // an overlong '/'
        "\xE0\x80\xAF",     // an overlong '/' in three bytes
        "\xED\xA0\x80",     // a surrogate
        "\xF4\x90\x80\x80", // past U+10FFFF
        "\xFF",             // no UTF-8 byte at all
    };
    for (const char* c : cases)
        EXPECT_EQ(utf8_to_utf16(c), std::nullopt) << c;
}

TEST(Text, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(utf16_to_utf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf16_to_utf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(Text, FileNamesToPathsAndBack) {
    struct Case {
        std::string name;
        std::string file_name; // the last part
    } cases[] = {
        {"out.gif", "out.gif"},
        {"\xE3\x83\xAB\xE3\x83\x9E\xE3\x83\xAA\xE3\x83\xBC\xE3\x83\xAB.gif", "ルマリール.gif"},
        {"caf\xC3\xA9/フォルダ/フレーム.raw", "フレーム.raw"},
        {"/tmp/with space/\xF0\x9F\x8E\x9E.raw", "\xF0\x9F\x8E\x9E.raw"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = path_from_utf8(c.name);
        EXPECT_EQ(utf8_from_path(path), c.name);
        EXPECT_EQ(utf8_from_path(path.filename()), c.file_name) << c.name;
    }
}

// ---------------------------------------------------------------------------
// SIGBUS that is not the guarded mappings'

// The child's end of a pipe that its handlers note what they saw on.
int bus_notes = -1;

void note(char what) {
    static_cast<void>(::write(bus_notes, &what, 1));
}

extern "C" void note_and_return(int) {
    note('h');
}

extern "C" void note_info_then_default(int, siginfo_t* info, void*) {
    note(info->si_code > 0 ? 'f' : 's');
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    ::sigaction(SIGBUS, &plain, nullptr);
}

sigjmp_buf recovered;
extern "C" void recover_by_jumping(int) {
    note('j');
    ::siglongjmp(recovered, 1);
}

enum class BusPrevious {
    system_default,
    ignored,
    handler_reset_after_one, // SA_RESETHAND, as the host's crash handler
    siginfo_handler,         // SA_SIGINFO, putting the default back itself
    handler_that_recovers,   // siglongjmp out of the fault
};

enum class BusCause { fault, sent };

struct ForeignBusCase {
    const char* what;
    BusPrevious previous;
    BusCause cause;
    bool dies; // of SIGBUS; otherwise it exits with 0
    std::string notes;
};

// The end of `pid`: its wait status, or nothing when it had not ended
// within `limit` (it is then killed).
std::optional<int> wait_at_most(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void take_previous(BusPrevious previous) {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    switch (previous) {
    case BusPrevious::system_default: action.sa_handler = SIG_DFL; break;
    case BusPrevious::ignored: action.sa_handler = SIG_IGN; break;
    case BusPrevious::handler_reset_after_one:
        action.sa_handler = note_and_return;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        break;
    case BusPrevious::siginfo_handler:
        action.sa_sigaction = note_info_then_default;
        action.sa_flags = SA_SIGINFO;
        break;
    case BusPrevious::handler_that_recovers: action.sa_handler = recover_by_jumping; break;
    }
    if (::sigaction(SIGBUS, &action, nullptr) != 0)
        ::_exit(10);
}

// A read of the page of `path` once the file is cut to nothing; outside any
// guarded mapping, as the plug-in library's code is.
void read_cut_page(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0)
        ::_exit(11);
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        ::_exit(12);
    static_cast<void>(*static_cast<volatile const std::uint8_t*>(page));
    ::munmap(page, 4096);
    ::close(fd);
}

// The body of the child: a guarded mapping, so that the handler is in, then
// a SIGBUS it must leave to the previous disposition. Should the program go
// on, a mapping made afterwards is guarded again.
[[noreturn]] void meet_foreign_bus_error(const ForeignBusCase& c, const std::string& frames,
                                         const std::string& later_frames, const std::string& other) {
    take_previous(c.previous);
    const auto source = open_raw_frames(frames, {64, 48}, std::nullopt);
    if (!source->frames_in_place())
        ::_exit(13);
    if (sigsetjmp(recovered, 1) == 0) {
        if (c.cause == BusCause::fault)
            read_cut_page(other);
        else
            ::kill(::getpid(), SIGBUS);
    }
    const auto later = open_raw_frames(later_frames, {64, 48}, std::nullopt);
    const auto frame = later->frame_in_place(0, false);
    if (::truncate(later_frames.c_str(), 0) != 0)
        ::_exit(14);
    if (std::any_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b != 0; }) ||
        !later->failure_after_delivery())
        ::_exit(15);
    note('g');
    ::_exit(0);
}

class ForeignBusError : public ::testing::TestWithParam<ForeignBusCase> {};

// A SIGBUS outside the guarded mappings (another mapped file cut short, the
// plug-in library truncated under the running host, one sent with kill)
// meets what SIGBUS did before the first mapping: it ends the program where
// that would, bounded here so that a handler returning into the same fault
// for ever fails the test instead of stalling it.
TEST_P(ForeignBusError, GoesToThePreviousDisposition) {
    const ForeignBusCase& c = GetParam();
    const ScratchFolder folder;
    const std::string frames = folder.file("frames.raw", numbered_bytes(2 * 64 * 48 * 8));
    const std::string later_frames = folder.file("later.raw", numbered_bytes(2 * 64 * 48 * 8));
    const std::string other = folder.file("other", numbered_bytes(4096));
    int notes[2];
    ASSERT_EQ(::pipe2(notes, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(notes[0]);
        bus_notes = notes[1];
        meet_foreign_bus_error(c, frames, later_frames, other);
    }
    ::close(notes[1]);
    const std::optional<int> status = wait_at_most(child, std::chrono::seconds(20));
    std::string seen;
    char buffer[64];
    for (ssize_t got; (got = ::read(notes[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(notes[0]);
    ASSERT_TRUE(status.has_value()) << "the child still ran after 20 s; its handlers noted " << seen.size()
                                    << " signals, beginning '" << seen.substr(0, 16) << "'";
    if (c.dies) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGBUS) << "wait status " << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
    EXPECT_EQ(seen, c.notes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignBusError,
    ::testing::Values(
        ForeignBusCase{"FaultWithTheDefault", BusPrevious::system_default, BusCause::fault, true, ""},
        ForeignBusCase{"FaultIgnored", BusPrevious::ignored, BusCause::fault, true, ""},
        // Once, then the default on the same fault again: no endless loop.
        ForeignBusCase{"FaultToAHandlerResetAfterOne", BusPrevious::handler_reset_after_one, BusCause::fault, true,
                       "h"},
        ForeignBusCase{"FaultToASiginfoHandler", BusPrevious::siginfo_handler, BusCause::fault, true, "f"},
        ForeignBusCase{"FaultToAHandlerThatRecovers", BusPrevious::handler_that_recovers, BusCause::fault, false,
                       "jg"},
        ForeignBusCase{"SentWithTheDefault", BusPrevious::system_default, BusCause::sent, true, ""},
        ForeignBusCase{"SentIgnored", BusPrevious::ignored, BusCause::sent, false, "g"},
        ForeignBusCase{"SentToAHandlerResetAfterOne", BusPrevious::handler_reset_after_one, BusCause::sent, false,
                       "hg"},
        ForeignBusCase{"SentToASiginfoHandler", BusPrevious::siginfo_handler, BusCause::sent, false, "sg"}),
    [](const auto& each) { return std::string(each.param.what); });

// ---------------------------------------------------------------------------
// Files

TEST(Files, OpenForReading) {
    const ScratchFolder folder;
    const std::vector<std::uint8_t> bytes = {'l', 'u', 'm', 'a', 0, 0xFF};
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {folder.file("plain.raw", bytes), true},
        {folder.file("ルマリール.raw", bytes), true},
        {folder.path() + "/missing.raw", false},
        {folder.path() + "/無い.raw", false},
    };
    for (const auto& c : cases) {
        errno = 0;
        UniqueFile file = open_for_reading(c.path);
        ASSERT_EQ(static_cast<bool>(file), c.opens) << c.path;
        if (!c.opens) {
            EXPECT_EQ(errno, ENOENT) << c.path;
            continue;
        }
        std::vector<std::uint8_t> read(16);
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, bytes) << c.path;
        file.close(c.path);
    }
}

TEST(Files, TemporaryFileHoldsWhatIsWritten) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        UniqueFile file = open_temporary_file();
        ASSERT_TRUE(file);
        const auto bytes = numbered_bytes(size);
        // fwrite needs a valid pointer even for no bytes, and an empty
        // vector's data() may be null: write only what there is.
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
        }
        ASSERT_EQ(std::fseek(file.get(), 0, SEEK_SET), 0);
        std::vector<std::uint8_t> read(size + 1);
        read.resize(std::fread(read.data(), 1, read.size(), file.get()));
        EXPECT_EQ(read, bytes);
        file.close("the temporary file");
    }
}

} // namespace
