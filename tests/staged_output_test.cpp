// The destination on Linux, where nothing like a share mode keeps other
// programs off it: what another program puts there stays, a FIFO whose reader
// has gone fails the export without a SIGPIPE for the host, and file systems
// without unnamed files, hard links, file modes or folder syncs (FAT and
// exFAT, also through FUSE) still take the GIF.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/animation_export.h"
#include "export/gray_frame_encoder.h"
#include "platform/linux/linux_platform.h"
#include "plugin/plugin_settings.h"
#include "tests/support/fake_host.h"
#include "tests/support/folder_names.h"
#include "tests/support/gif_decode.h"
#include "tests/support/in_child.h"
#include "tests/support/run_program.h"

using namespace lumareel;

namespace {

const std::string earlier_export = "GIF89a last week's export, which the user keeps";
// What another program writes into the placeholder: 13 bytes.
const std::string another_programs_bytes = "not a GIF 13\n";

std::string file_text(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = read_file(path.string());
    return {bytes.begin(), bytes.end()};
}

using lumareel_test::in_child;

class StagedOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        fill_half_scale_table();
        portable::clear_faults();
        portable::emulate_file_system_limits({});
        plugin_settings.straighten = 1;
        plugin_settings.repeat = 0;
        baseline_ = portable::live_resources();
        // Five frames, each different, so that a GIF cut short differs from a whole one.
        for (int i = 0; i < 5; ++i)
            host_.frames.push_back(host_.solid(half_pixel(0.125f * static_cast<float>(i + 1), 0.5f, 0.25f, 1)));
        host_.frame_count = 5;
        host_.output_path = to_utf16(path().string());
    }
    void TearDown() override {
        portable::clear_faults();
        portable::emulate_file_system_limits({});
        EXPECT_EQ(portable::live_resources(), baseline_) << "a resource was not released";
    }

    std::filesystem::path path() const { return dir_.path() / "out.gif"; }
    ExportStatus run() {
        const ExportJob job = host_.job();
        return run_export(&job);
    }

    TempDir dir_;
    FakeHost host_{8, 6};
    portable::LiveResources baseline_;
};

// ---------------------------------------------------------------------------
// Another program's file at a new path. Nothing keeps another program from
// writing into the placeholder that holds a new path, or from putting a file
// of its own at the name; either way its file is kept, whether the export
// then fails, is stopped or finishes, and the export says it failed unless
// it failed already.

struct MeddlingCase {
    const char* name;
    std::function<void(const std::filesystem::path& path)> meddle;
};

class AnotherProgramsFile : public StagedOutputTest, public ::testing::WithParamInterface<MeddlingCase> {};

TEST_P(AnotherProgramsFile, AtANewPathIsKept) {
    const MeddlingCase& c = GetParam();
    struct Ending {
        const char* what;
        int null_frame_at, abort_at_frame;
        ExportStatus status;
    };
    for (const Ending& ending :
         {Ending{"fails at frame 3", 3, -1, export_frame_failed},
          Ending{"stopped at frame 3", -1, 3, export_write_failed}, Ending{"finishes", -1, -1, export_write_failed}}) {
        std::filesystem::remove(path());
        host_.null_frame_at = ending.null_frame_at;
        host_.abort_at_frame = ending.abort_at_frame;
        host_.on_fetch = [&](int index) {
            if (index == 2)
                c.meddle(path());
        };
        EXPECT_EQ(run(), ending.status) << ending.what;
        ASSERT_TRUE(std::filesystem::exists(path())) << ending.what << ": the other program's file is gone";
        const std::string kept = file_text(path());
        EXPECT_TRUE(kept == another_programs_bytes) << ending.what << ": it holds " << kept.size() << " bytes";
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"}) << ending.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Meddlers, AnotherProgramsFile,
                         ::testing::Values(
                             // The writer of the report: opened for writing, truncated, 13 bytes.
                             MeddlingCase{"writes_into_the_placeholder",
                                          [](const std::filesystem::path& path) {
                                              const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                                              ASSERT_GE(fd, 0);
                                              ASSERT_EQ(::write(fd, another_programs_bytes.data(),
                                                                another_programs_bytes.size()),
                                                        static_cast<ssize_t>(another_programs_bytes.size()));
                                              ASSERT_EQ(::close(fd), 0);
                                          }},
                             // A program that saves as this one does: beside it, then renamed.
                             MeddlingCase{"renames_its_file_over_the_placeholder",
                                          [](const std::filesystem::path& path) {
                                              const std::filesystem::path beside = path.string() + ".other";
                                              std::ofstream(beside, std::ios::binary) << another_programs_bytes;
                                              std::filesystem::rename(beside, path);
                                          }}),
                         [](const auto& test) { return std::string(test.param.name); });

// An existing file is replaced, as asked, only while its name still leads
// to it: a file another program put in its place during the export stays.
TEST_F(StagedOutputTest, AFilePutInPlaceOfTheOneHeldIsKept) {
    for (const int abort_at_frame : {3, -1}) {
        std::ofstream(path(), std::ios::binary) << earlier_export;
        host_.abort_at_frame = abort_at_frame;
        host_.on_fetch = [&](int index) {
            if (index != 2)
                return;
            const std::filesystem::path beside = path().string() + ".other";
            std::ofstream(beside, std::ios::binary) << another_programs_bytes;
            std::filesystem::rename(beside, path());
        };
        EXPECT_EQ(run(), export_write_failed) << "cancelled at " << abort_at_frame;
        const std::string kept = file_text(path());
        EXPECT_TRUE(kept == another_programs_bytes) << "it holds " << kept.size() << " bytes";
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"});
    }
}

// ---------------------------------------------------------------------------
// The owner, group and mode of the file replaced: the GIF takes those the
// destination has when it is committed, changes during the export
// included. Only root may give a file to another owner.

TEST_F(StagedOutputTest, TheGifTakesTheOwnerGroupAndModeTheDestinationHasAtTheCommit) {
    const struct {
        const char* name;
        mode_t at_start;
        mode_t during; // 0: unchanged
        bool other_owner;
    } cases[] = {
        {"mode kept", 0640, 0, false},
        {"mode changed during the export", 0600, 0444, false},
        {"set-group-ID kept", 02750, 0, false},
        {"owner and group kept", 0640, 0, true},
        {"owner kept, mode changed during the export", 0664, 0400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && ::geteuid() != 0)
            continue; // only root gives a file away
        std::filesystem::remove(path());
        std::ofstream(path(), std::ios::binary) << earlier_export;
        ASSERT_EQ(::chmod(path().c_str(), c.at_start), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(path().c_str(), 1234, 5678), 0);
        }
        host_.on_fetch = [&](int index) {
            if (index == 2 && c.during != 0) {
                ASSERT_EQ(::chmod(path().c_str(), c.during), 0);
            }
        };
        ASSERT_EQ(run(), export_ok);
        struct stat info {};
        ASSERT_EQ(::stat(path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.during != 0 ? c.during : c.at_start);
        if (c.other_owner) {
            EXPECT_EQ(std::make_pair(info.st_uid, info.st_gid), std::make_pair(uid_t{1234}, gid_t{5678}));
        } else {
            EXPECT_EQ(info.st_uid, ::geteuid());
        }
        EXPECT_NE(file_text(path()), earlier_export);
        EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.gif"});
    }
}

// ---------------------------------------------------------------------------
// A FIFO whose reader quits. The write into a pipe without a reader raises
// SIGPIPE, whose default ends the process: the host's, when a guest writes.
// The export fails instead, with the host's signal mask and disposition as
// they were, and no SIGPIPE pending for it, unless it had one of its own.

struct SigpipeCase {
    const char* name;
    bool ignored; // the host ignores SIGPIPE
    bool blocked; // the host's thread blocks it
    bool pending; // and has one of its own pending (kept)
};

class FifoWhoseReaderQuits : public StagedOutputTest, public ::testing::WithParamInterface<SigpipeCase> {};

bool same_mask(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal < SIGRTMAX; ++signal)
        if (sigismember(&a, signal) != sigismember(&b, signal))
            return false;
    return true;
}

TEST_P(FifoWhoseReaderQuits, FailsTheExportAndRaisesNoSignal) {
    const SigpipeCase& c = GetParam();
    ASSERT_EQ(::mkfifo(path().c_str(), 0666), 0);
    const std::optional<std::string> found = in_child([&]() -> std::string {
        ::alarm(30); // a blocked write ends the child instead of hanging the test
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        if (c.ignored)
            ::signal(SIGPIPE, SIG_IGN);
        if (c.blocked)
            ::pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
        if (c.pending)
            ::raise(SIGPIPE);
        std::string problems;
        for (const bool through_entry : {false, true}) {
            const int reader = ::open(path().c_str(), O_RDONLY | O_NONBLOCK);
            if (reader < 0)
                return "no reader";
            host_.on_fetch = [&](int index) {
                if (index == 0)
                    ::close(reader); // before anything is written
            };
            sigset_t before, after, pending;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
            const ExportJob job = host_.job();
            if (through_entry) {
                if (export_animation(&job))
                    problems += "export_animation returned true; ";
            } else {
                const ExportStatus status = run_export(&job);
                if (status != export_write_failed)
                    problems += "status " + std::to_string(status) + "; ";
            }
            ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
            if (!same_mask(before, after))
                problems += "the signal mask changed; ";
            ::sigpending(&pending);
            if ((sigismember(&pending, SIGPIPE) == 1) != c.pending)
                problems += std::string(c.pending ? "the host's SIGPIPE was consumed; " : "a SIGPIPE is pending; ");
            struct sigaction disposition {};
            ::sigaction(SIGPIPE, nullptr, &disposition);
            if ((disposition.sa_handler == SIG_IGN) != c.ignored)
                problems += "the disposition changed; ";
        }
        return problems;
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, FifoWhoseReaderQuits,
                         ::testing::Values(SigpipeCase{"default_disposition", false, false, false},
                                           SigpipeCase{"ignored", true, false, false},
                                           SigpipeCase{"blocked", false, true, false},
                                           SigpipeCase{"blocked_with_one_pending", false, true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// File systems with less to offer: every ending keeps the promises it keeps
// on Linux's own file systems. The GIFs are compared byte for byte with
// those the same jobs write without any limit, and read back with giflib.

struct References {
    std::string whole;   // the five frames
    std::string stopped; // stopped at frame 2
};

// Runs the endings of an export to `folder` and returns what went wrong.
// `modes` is false where the file system keeps no file modes; `fuse` says
// that it is mounted through FUSE, whose kernel side keeps a file's times
// for a second and then asks the file system again, which may keep them
// more coarsely (FAT: in steps of 2 s).
std::string every_ending_in(FakeHost& host, const std::filesystem::path& folder, const References& expected, bool modes,
                            bool fuse) {
    const std::filesystem::path path = folder / "out.gif";
    host.output_path = to_utf16(path.string());
    std::string problems;
    const auto check = [&](const char* what, ExportStatus status, ExportStatus wanted, const std::string* bytes,
                           std::vector<std::string> names) {
        if (status != wanted)
            problems += std::string(what) + ": status " + std::to_string(status) + "; ";
        std::error_code error;
        if (bytes == nullptr && std::filesystem::exists(path, error))
            problems += std::string(what) + ": a file was left at the destination; ";
        if (bytes != nullptr && (!std::filesystem::exists(path, error) || file_text(path) != *bytes))
            problems += std::string(what) + ": the destination is not what it should hold; ";
        if (bytes != nullptr && bytes->starts_with("GIF89a") && bytes != &earlier_export) {
            std::string decode_error;
            if (!decode_gif(read_file(path.string()), &decode_error))
                problems += std::string(what) + ": giflib: " + decode_error + "; ";
        }
        if (names_in(folder) != names)
            problems += std::string(what) + ": the folder holds other names; ";
    };
    const auto run = [&](int abort_at_frame, int null_frame_at) {
        host.abort_at_frame = abort_at_frame;
        host.null_frame_at = null_frame_at;
        const ExportJob job = host.job();
        return run_export(&job);
    };
    const auto reset = [&](bool existing) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (existing)
            std::ofstream(path, std::ios::binary) << earlier_export;
        host.on_fetch = nullptr;
    };
    const std::vector<std::string> just_it{"out.gif"};

    reset(false);
    check("new path", run(-1, -1), export_ok, &expected.whole, just_it);
    reset(true);
    if (modes && ::chmod(path.c_str(), 0640) != 0)
        problems += "cannot set a mode; ";
    check("replacing a file", run(-1, -1), export_ok, &expected.whole, just_it);
    struct stat info {};
    if (modes && (::stat(path.c_str(), &info) != 0 || (info.st_mode & 07777) != 0640))
        problems += "replacing a file: its mode was not kept; ";
    reset(false);
    check("new path, stopped at frame 2", run(2, -1), export_ok, &expected.stopped, just_it);
    reset(true);
    check("replacing a file, stopped at frame 2", run(2, -1), export_ok, &expected.stopped, just_it);
    reset(false);
    check("new path, failed at frame 3", run(-1, 3), export_frame_failed, nullptr, {});
    reset(true);
    check("replacing a file, failed at frame 3", run(-1, 3), export_frame_failed, &earlier_export, just_it);
    const auto slowly = [](int index) {
        if (index == 1)
            ::usleep(1'500'000);
    };
    if (fuse) {
        reset(false);
        host.on_fetch = slowly;
        check("new path, stopped at frame 2 after 1.5 s", run(2, -1), export_ok, &expected.stopped, just_it);
        reset(true);
        host.on_fetch = slowly;
        check("replacing a file, stopped at frame 2 after 1.5 s", run(2, -1), export_ok, &expected.stopped, just_it);
    }
    reset(false);
    host.on_fetch = [&](int index) {
        if (index == 2)
            std::ofstream(path, std::ios::binary | std::ios::trunc) << another_programs_bytes;
    };
    check("new path written by another program", run(-1, -1), export_write_failed, &another_programs_bytes, just_it);
    reset(false);
    return problems;
}

class LimitedFileSystem : public StagedOutputTest {
protected:
    References references() {
        References out;
        host_.abort_at_frame = -1;
        EXPECT_EQ(run(), export_ok);
        out.whole = file_text(path());
        host_.abort_at_frame = 2;
        EXPECT_EQ(run(), export_ok);
        out.stopped = file_text(path());
        host_.abort_at_frame = -1;
        std::filesystem::remove(path());
        return out;
    }
};

struct LimitsCase {
    const char* name;
    portable::FileSystemLimits limits;
};

class EmulatedFileSystem : public LimitedFileSystem, public ::testing::WithParamInterface<LimitsCase> {};

TEST_P(EmulatedFileSystem, KeepsEveryPromise) {
    const LimitsCase& c = GetParam();
    const References expected = references();
    portable::emulate_file_system_limits(c.limits);
    EXPECT_EQ(every_ending_in(host_, dir_.path(), expected, !c.limits.no_file_modes, false), "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EmulatedFileSystem,
    ::testing::Values(
        // FAT through FUSE (fusefat): no unnamed files, no links, no modes.
        LimitsCase{"fat_through_fuse", {.no_unnamed_files = true, .no_hard_links = true, .no_file_modes = true}},
        // Unnamed files that cannot be linked: the GIF is copied to a named one.
        LimitsCase{"unnamed_files_without_links", {.no_hard_links = true}},
        LimitsCase{"no_folder_sync", {.no_folder_sync = true}}, LimitsCase{"none_of_these", {true, true, true, true}}),
    [](const auto& test) { return std::string(test.param.name); });

// The same on real FAT and exFAT file systems, through FUSE on a file-backed
// image mounted in a mount namespace of a child process. Skipped where the
// system cannot mount one (not root, no /dev/fuse, no loop devices, the
// tools not installed: dosfstools, fusefat, exfatprogs, exfat-fuse).
struct MountCase {
    const char* name;
    std::vector<std::string> make;  // the image's path is appended
    std::vector<std::string> mount; // the image and the mount point are appended
    bool modes;                     // the file system keeps the mode a file is given (neither does: exfat-fuse says it
                                    // did, fusefat refuses)
};

class RealFileSystem : public LimitedFileSystem, public ::testing::WithParamInterface<MountCase> {};

TEST_P(RealFileSystem, KeepsEveryPromise) {
    const MountCase& c = GetParam();
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse to mount a FUSE file system";
    const References expected = references();
    const std::filesystem::path image = dir_.path() / "disk.img";
    const std::filesystem::path folder = dir_.path() / "mounted";
    std::filesystem::create_directory(folder);
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, std::uintmax_t{32} << 20);
    std::vector<std::string> make = c.make;
    make.push_back(image.string());
    if (exit_code_of(make) != 0)
        GTEST_SKIP() << "cannot make the file system (" << c.make[0] << " not installed?)";
    const std::optional<std::string> found = in_child([&]() -> std::string {
        ::alarm(120); // a FUSE daemon that hangs ends the child instead of the test
        // The FUSE daemon becomes this process's child when it leaves its
        // parent, so that it is waited for here once it ends.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return lumareel_test::cannot_here;
        std::vector<std::string> mount = c.mount;
        mount.push_back(image.string());
        mount.push_back(folder.string());
        if (exit_code_of(mount) != 0)
            return lumareel_test::cannot_here;
        std::string problems = every_ending_in(host_, folder, expected, c.modes, true);
        if (::umount2(folder.c_str(), 0) != 0) {
            problems += "cannot unmount; ";
            static_cast<void>(::umount2(folder.c_str(), MNT_DETACH)); // so that the FUSE daemon ends
        }
        while (::wait(nullptr) > 0) {
        }
        return problems;
    });
    if (!found)
        GTEST_SKIP() << "cannot mount " << c.name << " here";
    EXPECT_EQ(*found, "");
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, RealFileSystem,
    ::testing::Values(
        MountCase{"fat16_through_fusefat", {"mkfs.vfat"}, {"fusefat", "-o", "rw+"}, false},
        MountCase{"exfat_through_exfat_fuse", {"mkfs.exfat"}, {"mount", "-o", "loop", "-t", "exfat-fuse"}, false}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
