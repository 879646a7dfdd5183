/*
 * Drives WriteFileAtomically, CheckOutputPath and SameFile against a real file system. A test
 * typically lays out files and links in a scratch directory, makes the call, then reads back the
 * content, the links, the permissions or the number of directory entries; that last count shows
 * whether a temporary stayed behind. Refusals are compared as whole texts, through a helper that
 * turns an OutputError into its message. Two tests use /dev as well, for a device and for shared
 * memory, and one forks a child to get a file size limit of its own.
 */
#include "toolkit/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

namespace fs = std::filesystem;
using cli::testing::ReadFile;
using cli::testing::ScratchDirectory;

// Hidden names are counted, so a leftover .coilfit-*.tmp raises the result; a symbolic link counts
// as one entry and subdirectories are not entered.
int Entries(const ScratchDirectory& dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.File(""))) ++count;
    return count;
}

// Catches only OutputError: an exception of another type passes through and fails the test instead
// of being compared. The fixed text for a call that did not throw makes a missing refusal readable
// in the failed comparison.
std::string Message(const std::function<void()>& action) {
    try {
        action();
    } catch (const OutputError& e) {
        return e.what();
    }
    return "no error";
}

TEST(WriteFileAtomically, ReplacesTheFileKeepingItsPermissionsAndItsLinks) {
    const ScratchDirectory dir;
    const std::string file = dir.Write("results.csv", "old\n");
    // 0640 differs from both 0600 and the common default 0644, so a replacement that took its
    // permissions from creation alone would show up below.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    WriteFileAtomically(file, "new\n");
    EXPECT_EQ(ReadFile(file), "new\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    const std::string link = dir.File("latest.csv");
    fs::create_symlink(file, link);
    WriteFileAtomically(link, [](std::ostream& out) { out << "through the link\n"; });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(file), "through the link\n");
    // The file and its link, so neither of the two writes left a temporary.
    EXPECT_EQ(Entries(dir), 2);
}

TEST(WriteFileAtomically, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
    const ScratchDirectory dir;
    const std::string file = dir.Write("results.csv", "previous\n");
    // The callback has already put out "half" when it throws, so the old content survives only if
    // those bytes never went to the target itself.
    EXPECT_THROW(WriteFileAtomically(file,
                                     [](std::ostream& out) {
                                         out << "half";
                                         throw std::runtime_error("killed");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(ReadFile(file), "previous\n");
    EXPECT_EQ(Entries(dir), 1);
    // A device is written in place, never replaced, and its error is the reason.
    EXPECT_EQ(Message([] { WriteFileAtomically("/dev/full", "x"); }), "/dev/full: cannot write: No space left on device");
    struct stat info {};
    ASSERT_EQ(stat("/dev/full", &info), 0);
    // Had the device been replaced by renaming a file over it, this would be a regular file.
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A disk that fills up while the file is written: the file size limit of a
// child process stands in for it (writes past it fail with EFBIG).
TEST(WriteFileAtomically, AFullDiskLeavesThePreviousFile) {
    const ScratchDirectory dir;
    const std::string file = dir.Write("fit.png", "old\n");
    constexpr rlim_t Limit = 4096;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process; ignored, it lets the write return EFBIG, which is
        // the error under test.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{Limit, Limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            // 16384 bytes against a limit of 4096, so the write must cross the limit.
            WriteFileAtomically(file, std::string(4 * Limit, 'x'));
        } catch (const OutputError& e) {
            // The exit status carries the result to the parent: 3 for the expected message, 4 for
            // another OutputError, 0 for a write that went through. _exit runs no destructors, so
            // the child's copy of dir does not clean up what the parent still has to examine.
            _exit(std::string(e.what()) == file + ": cannot write: File too large" ? 3 : 4);
        }
        _exit(0);
    }
    int status = 0;
    // The child must have ended before its directory is examined, and its exit status has a
    // meaning only if it exited rather than died of a signal.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(ReadFile(file), "old\n");
    EXPECT_EQ(Entries(dir), 1);
}

// What the path is decides how it is written, not how it is spelled.
TEST(WriteFileAtomically, FollowsLinksToTheFileTheyName) {
    const ScratchDirectory dir;
    fs::create_directories(dir.File("real"));
    const std::string dangling = dir.File("latest.csv");
    // The target does not exist yet, only its directory does, so the write has to create the file
    // at the far end of the link.
    fs::create_symlink(dir.File("real/lot-7.csv"), dangling);
    WriteFileAtomically(dangling, "through the link\n");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(ReadFile(dir.File("real/lot-7.csv")), "through the link\n");

    // A chain of relative links, the last one dangling.
    fs::create_symlink("latest.csv", dir.File("alias.csv"));
    fs::remove(dir.File("real/lot-7.csv"));
    WriteFileAtomically(dir.File("alias.csv"), "again\n");
    EXPECT_EQ(ReadFile(dir.File("real/lot-7.csv")), "again\n");

    const std::string nowhere = dir.File("nowhere.csv");
    fs::create_symlink(dir.File("missing/x.csv"), nowhere);
    // The message opens with the path as the caller gave it, but the directory it reports is that
    // of the link's target.
    EXPECT_EQ(Message([&] { WriteFileAtomically(nowhere, "x"); }),
              nowhere + ": cannot write: the directory " + dir.File("missing") + " does not exist");
    // The check made beforehand and the write itself must refuse with the same words.
    EXPECT_EQ(Message([&] { CheckOutputPath(nowhere); }), Message([&] { WriteFileAtomically(nowhere, "x"); }));
    EXPECT_TRUE(fs::is_symlink(nowhere));
    EXPECT_EQ(fs::read_symlink(nowhere), dir.File("missing/x.csv"));

    fs::create_symlink("loop-b", dir.File("loop-a"));
    fs::create_symlink("loop-a", dir.File("loop-b"));
    EXPECT_EQ(Message([&] { WriteFileAtomically(dir.File("loop-a"), "x"); }),
              dir.File("loop-a") + ": cannot write: Too many levels of symbolic links");
}

// A regular file on the shared-memory file system under /dev is a file
// like any other: created or replaced, never truncated in place.
TEST(WriteFileAtomically, AFileUnderDevIsReplacedLikeAnyOther) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string file = "/dev/shm/coilfit-test-" + std::to_string(getpid()) + ".csv";
    WriteFileAtomically(file, "new\n");
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    WriteFileAtomically(file, "replaced\n");
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A new file made while the old one still exists has another inode number; truncating in place
    // would have kept it.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(file), "replaced\n");
    fs::remove(file);
}

// The temporary's name fits whatever the target's: a name of the longest
// length a directory takes is written, one byte more is refused beforehand.
TEST(WriteFileAtomically, NamesUpToTheFileSystemsLongestAreWritten) {
    const ScratchDirectory dir;
    const long longest = pathconf(dir.File("").c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 8);
    // With a limit of 255, 251 letters and the four of ".csv" make exactly 255; the name further
    // down has 252 letters and so comes to 256.
    const std::string fits = dir.File(std::string(static_cast<std::size_t>(longest) - 4, 'a') + ".csv");
    EXPECT_NO_THROW(CheckOutputPath(fits));
    WriteFileAtomically(fits, "1\n");
    EXPECT_EQ(ReadFile(fits), "1\n");
    const std::string tooLong = dir.File(std::string(static_cast<std::size_t>(longest) - 3, 'b') + ".csv");
    EXPECT_EQ(Message([&] { CheckOutputPath(tooLong); }), tooLong + ": cannot write: File name too long");
    EXPECT_EQ(Entries(dir), 1);
}

// Temporaries that a killed run left are removed when the next run checks
// an output in their directory; one that a running writer holds, or one
// younger than this process, is left alone.
TEST(WriteFileAtomically, RemovesTheTemporariesOfKilledRuns) {
    const ScratchDirectory dir;
    // Plants a leftover temporary. An old one gets access and modification times in 2001, well
    // before this process started; a young one keeps the time of its creation, which is after the
    // start.
    const auto temporary = [&](const char* tag, bool old) {
        const std::string path = dir.Write(std::string(".coilfit-") + tag + ".tmp", "partial");
        if (old) {
            const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
            utimes(path.c_str(), past);
        }
        return path;
    };
    const std::string stale = temporary("0123456789abcdef", true);
    const std::string held = temporary("1123456789abcdef", true);
    const std::string young = temporary("2123456789abcdef", false);
    const std::string other = dir.Write(".coilfit-notours.tmp", "someone else's");
    // A flock lock belongs to the open file description, so this descriptor conflicts with another
    // open of the same file even within one process. The test can therefore play the running
    // writer itself.
    const int holder = open(held.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    CheckOutputPath(dir.File("lot.csv"));
    WriteFileAtomically(dir.File("lot.csv"), "1\n");
    // Closing gives up the lock, so it has to come after both calls; before them, held would be as
    // free to remove as stale.
    close(holder);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(ReadFile(dir.File("lot.csv")), "1\n");
}

TEST(CheckOutputPath, RefusesAMissingDirectoryOrADirectory) {
    const ScratchDirectory dir;
    EXPECT_NO_THROW(CheckOutputPath(dir.File("new.csv")));
    // The message names the whole parent directory, no/such, not just its first missing part.
    EXPECT_EQ(Message([&] { CheckOutputPath(dir.File("no/such/new.csv")); }),
              dir.File("no/such/new.csv") + ": cannot write: the directory " + dir.File("no/such") + " does not exist");
    EXPECT_EQ(Message([&] { CheckOutputPath(dir.File("")); }), dir.File("") + ": cannot write: Is a directory");
}

TEST(SameFile, SeesThroughLinks) {
    const ScratchDirectory dir;
    const std::string file = dir.Write("r.txt", "1\n");
    fs::create_symlink(file, dir.File("soft"));
    fs::create_hard_link(file, dir.File("hard"));
    EXPECT_TRUE(SameFile(file, dir.File("soft")));
    EXPECT_TRUE(SameFile(dir.File("hard"), dir.File("soft")));
    // The content is identical, so what counts is which file it is, not what it holds.
    EXPECT_FALSE(SameFile(file, dir.Write("other.txt", "1\n")));
    // A path that does not exist gives false, not an exception.
    EXPECT_FALSE(SameFile(file, dir.File("missing")));
}

}  // namespace
}  // namespace coilfit::toolkit
