/*
 * Checks that an output file is replaced as a whole or left as it was, with real files in a
 * scratch directory. The write tests compare the content afterwards and count the directory's
 * entries, which reveals a temporary left behind. The remaining tests cover the check of an output
 * path before writing and the comparison of two paths for the same file.
 */
#include "toolkit/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

namespace fs = std::filesystem;
using cli::testing::ReadFile;
using cli::testing::ScratchDirectory;

// Counts links and hidden files too, but not "." and "..", and does not descend into
// subdirectories.
int Entries(const ScratchDirectory& dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.File(""))) ++count;
    return count;
}

// Catches OutputError only; another exception leaves the helper and fails the test. Success gives
// "no error", which no expected message equals.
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
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
    // with default permissions would show.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    WriteFileAtomically(file, "new\n");
    EXPECT_EQ(ReadFile(file), "new\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    const std::string link = dir.File("latest.csv");
    fs::create_symlink(file, link);
    WriteFileAtomically(link, [](std::ostream& out) { out << "through the link\n"; });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(file), "through the link\n");
    // The file and its link, and nothing else: neither write left a temporary.
    EXPECT_EQ(Entries(dir), 2);
}

TEST(WriteFileAtomically, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
    const ScratchDirectory dir;
    const std::string file = dir.Write("results.csv", "previous\n");
    // The writer fails after part of its output, and its own exception must reach the caller while
    // "half" stays out of the target.
    EXPECT_THROW(WriteFileAtomically(file,
                                     [](std::ostream& out) {
                                         out << "half";
                                         throw std::runtime_error("killed");
                                     }),
                 std::runtime_error);
    EXPECT_THROW(WriteFileAtomicallyByName(file, [](const std::string&) { throw std::runtime_error("killed"); }),
                 std::runtime_error);
    // A callback that returns normally without creating its file is an error too, or the target
    // would be replaced by nothing.
    EXPECT_EQ(Message([&] { WriteFileAtomicallyByName(file, [](const std::string&) {}); }),
              file + ": cannot write: nothing was written");
    EXPECT_EQ(ReadFile(file), "previous\n");
    EXPECT_EQ(Entries(dir), 1);
    // A device is written in place, never replaced, and its error is the reason.
    EXPECT_EQ(Message([] { WriteFileAtomically("/dev/full", "x"); }), "/dev/full: cannot write: No space left on device");
    struct stat info {};
    ASSERT_EQ(stat("/dev/full", &info), 0);
    // Still a character device, so no regular file was renamed over it. Linux's /dev/full fails
    // writes with "No space left on device".
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(WriteFileAtomicallyByName, GivesATemporaryNameWithTheTargetsExtension) {
    const ScratchDirectory dir;
    const std::string plot = dir.File("fit.svg");
    std::string given;
    WriteFileAtomicallyByName(plot, [&](const std::string& path) {
        given = path;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fputs("<svg/>", file);
        // Closing flushes the buffered text, so the file is complete before the callback returns
        // and it takes the target's name.
        std::fclose(file);
    });
    EXPECT_NE(given, plot);
    EXPECT_TRUE(given.ends_with("fit.svg")) << given;
    // A rename is atomic only within one file system, which the target's own directory ensures.
    EXPECT_EQ(fs::path(given).parent_path(), fs::path(plot).parent_path());
    EXPECT_EQ(ReadFile(plot), "<svg/>");
    EXPECT_EQ(Entries(dir), 1);
}

TEST(CheckOutputPath, RefusesAMissingDirectoryOrADirectory) {
    const ScratchDirectory dir;
    EXPECT_NO_THROW(CheckOutputPath(dir.File("new.csv")));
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
    // Equal content is not enough: other.txt holds the same bytes but is a separate file. A
    // missing path, as below, gives false and no exception.
    EXPECT_FALSE(SameFile(file, dir.Write("other.txt", "1\n")));
    EXPECT_FALSE(SameFile(file, dir.File("missing")));
}

}  // namespace
}  // namespace coilfit::toolkit
