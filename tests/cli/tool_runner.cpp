/*
 * Starts a program as a child process, waits for it to end and hands back its exit status and both
 * output streams as text. RunTool, RunToolReading and OpenInBrowser only build an argument list;
 * RunProgram does the spawning for all three. The streams go to files in a ScratchDirectory that
 * lives as long as the call, so they are read into the ToolRun before it returns. With files
 * instead of pipes, a child that writes a lot cannot block on a full pipe while its parent waits.
 */
#include "cli/tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves the declaration of environ to the program; the child gets this process's
// environment through it.
extern char** environ;

namespace coilfit::cli::testing {

std::string ToolPath() { return COILFIT_TOOL; }

ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& standardOutput) {
    std::vector<std::string> argv{COILFIT_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, standardOutput);
}

ToolRun RunToolReading(const std::string& standardInput, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{COILFIT_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, "", standardInput);
}

ToolRun RunProgram(std::vector<std::string> argv, const std::string& standardOutput, const std::string& standardInput) {
    const ScratchDirectory capture;
    const std::string outPath = standardOutput.empty() ? capture.File("stdout") : standardOutput;
    const std::string errPath = capture.File("stderr");
    // posix_spawnp wants mutable pointers ended by a null. They point into argv, this function's
    // own copy, which must not change before the spawn.
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, standardInput.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return their error instead of setting errno; with a nonzero return there
    // is no child to wait for.
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A file named by the caller is not read back, as it may be a device; out then stays empty.
    if (standardOutput.empty()) run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

ScratchDirectory::ScratchDirectory() {
    // The process id keeps apart test programs running at once, the counter the directories within
    // one: RunProgram makes its own while a test holds another.
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            ("coilfit-cli-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
}

ScratchDirectory::~ScratchDirectory() {
    // With an error_code a failed removal does not throw, which in a destructor would end the test
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::Write(const std::string& name, const std::string& text) const {
    const std::string path = File(name);
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // a child opens it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An empty or missing file gives an empty string; inserting no characters only sets the
    // failbit of text.
    text << in.rdbuf();
    return text.str();
}

std::string FindChromium() {
    if (const char* chosen = std::getenv("COILFIT_CHROMIUM"); chosen && *chosen) return chosen;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = folder + "/" + name;
            if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return "";
}

ToolRun OpenInBrowser(const std::string& chromium, const std::string& page, const std::string& screenshot,
                      const std::string& profile, int width, int height) {
    // RunProgram waits without a limit, so timeout ends a browser that hangs for 120 seconds.
    std::vector<std::string> argv = {"timeout", "120", chromium, "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                     "--screenshot=" + screenshot, "--dump-dom", "file://" + page};
    // The browser's sandbox refuses to start as root.
    if (geteuid() == 0) argv.insert(argv.begin() + 4, "--no-sandbox");
    return RunProgram(argv);
}


}  // namespace coilfit::cli::testing
