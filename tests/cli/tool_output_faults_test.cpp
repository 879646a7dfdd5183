// The tool's outputs where the disk, a kill or a name works against them:
// a plot is whole or not written, and a write error is status 3.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool_runner.h"

extern char** environ;

namespace coilfit::cli {
namespace {

namespace fs = std::filesystem;
using coilfit::cli::testing::ReadFile;
using coilfit::cli::testing::RunProgram;
using coilfit::cli::testing::RunTool;
using coilfit::cli::testing::ScratchDirectory;
using coilfit::cli::testing::ToolPath;
using coilfit::cli::testing::ToolRun;

const std::string Example = COILFIT_EXAMPLE_RECORD;

// A plot is far larger than this; a file size limit of a child process
// stands in for a disk that fills up while the plot is written.
constexpr int FileSizeLimitKilobytes = 40;

std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

ToolRun RunToolOnAFullDisk(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"sh", "-c",
                                  "trap '' XFSZ; ulimit -f " + std::to_string(FileSizeLimitKilobytes) +
                                      "; exec \"$0\" \"$@\"",
                                  ToolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv);
}

TEST(ToolOutputFaults, APlotCutShortByAFullDiskIsAWriteError) {
    const ScratchDirectory dir;
    const std::string plot = dir.Write("fit.png", "old\n");
    const ToolRun analyse = RunToolOnAFullDisk({"analyse", Example, "--plot", plot});
    EXPECT_EQ(analyse.exitCode, 3) << analyse.err;
    EXPECT_EQ(analyse.err, "coilfit: " + plot + ": cannot write: File too large\n");
    EXPECT_EQ(ReadFile(plot), "old\n");
    EXPECT_EQ(Entries(dir.File("")).size(), 1u);

    fs::create_directories(dir.File("plots"));
    const ToolRun batch =
        RunToolOnAFullDisk({"batch", Example, "--plots", dir.File("plots"), "--out", dir.File("lot.csv")});
    EXPECT_EQ(batch.exitCode, 3) << batch.err;
    EXPECT_NE(batch.out.find("plots       0 written to " + dir.File("plots") + ", 1 could not be written"),
              std::string::npos)
        << batch.out;
    EXPECT_TRUE(Entries(dir.File("plots")).empty());
}

// A write error wins over an unreadable record in the exit status.
TEST(ToolOutputFaults, AFailedPlotOutranksAnUnreadableRecord) {
    const ScratchDirectory dir;
    const std::string record = dir.Write("coil.txt", ReadFile(Example));
    const std::string empty = dir.Write("empty.txt", "");
    const ToolRun run =
        RunToolOnAFullDisk({"batch", record, empty, "--plots", dir.File("plots"), "--out", dir.File("lot.csv")});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_NE(run.err.find("coilfit: plot " + dir.File("plots/coil.png") + ": cannot write: File too large"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("1 unreadable"), std::string::npos) << run.out;
}

// Names the plot library would read as patterns, and names up to the
// longest the file system takes, are written as given.
TEST(ToolOutputFaults, PlotsAreWrittenUnderTheirOwnNames) {
    const ScratchDirectory dir;
    const std::size_t longest = static_cast<std::size_t>(pathconf(dir.File("").c_str(), _PC_NAME_MAX));
    const std::vector<std::string> names = {"a%nb.png", "%n%d%s.svg", std::string(longest - 4, 'c') + ".png"};
    for (const std::string& name : names) {
        const ToolRun run = RunTool({"analyse", Example, "--plot", dir.File(name)});
        EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        EXPECT_GT(ReadFile(dir.File(name)).size(), 1000u) << name;
    }
    EXPECT_EQ(Entries(dir.File("")).size(), names.size());

    // A plot name one byte too long is found before the lot is analysed.
    const std::string record = dir.Write(std::string(longest - 3, 'd'), ReadFile(Example));
    const ToolRun batch = RunTool({"batch", record, "--plots", dir.File("plots"), "--out", dir.File("lot.csv")});
    EXPECT_EQ(batch.exitCode, 3);
    EXPECT_NE(batch.err.find(": cannot write: File name too long"), std::string::npos) << batch.err;
    EXPECT_FALSE(fs::exists(dir.File("lot.csv")));
}

// Standard output named as a file is the process's descriptor, written in
// place whether it is a terminal, a pipe or (here) a regular file.
TEST(ToolOutputFaults, DevStdoutIsWrittenInPlace) {
    const ToolRun run = RunTool({"simulate", "--count", "200", "--out", "/dev/stdout"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("# coilfit simulate", 0), 0u) << run.out.substr(0, 200);
    const ToolRun piped =
        RunProgram({"sh", "-c", "\"$0\" simulate --count 200 --out /dev/stdout | head -c 18", ToolPath()});
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.out, "# coilfit simulate");
}

// A run killed while it draws leaves no temporary file behind.
TEST(ToolOutputFaults, AKilledRunLeavesNoTemporary) {
    const ScratchDirectory dir;
    const std::string text = ReadFile(Example);
    std::vector<std::string> argv{ToolPath(), "batch", "--jobs", "2", "--plots", dir.File("plots"), "--out",
                                  dir.File("lot.csv")};
    for (int k = 0; k < 40; ++k) argv.push_back(dir.Write("coil-" + std::to_string(k) + ".txt", text));
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Killed once the first plot is in place, while the next is being drawn.
    const auto start = std::chrono::steady_clock::now();
    bool drawing = false;
    while (!drawing && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::error_code ignored;
        drawing = fs::exists(dir.File("plots/coil-0.png"), ignored) ||
                  fs::exists(dir.File("plots/coil-1.png"), ignored);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(drawing);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the batch ended before it was killed";
    for (const std::string& name : Entries(dir.File("plots"))) {
        EXPECT_TRUE(name.starts_with("coil-") && name.ends_with(".png")) << name;
    }
}

}  // namespace
}  // namespace coilfit::cli
