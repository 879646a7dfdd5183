// Runs the coilfit executable as a user would and captures what it says.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace coilfit::cli::testing {

struct ToolRun {
    int exitCode = -1;  // the exit status, or -1 when the tool did not exit normally (a crash)
    std::string out;
    std::string err;
};

// coilfit with `arguments`, no shell in between; with `standardOutput`, its
// standard output goes to that file (such as /dev/full) instead of `out`.
ToolRun RunTool(const std::vector<std::string>& arguments, const std::string& standardOutput = "");

// coilfit with `arguments` reading the file `standardInput` on its standard input.
ToolRun RunToolReading(const std::string& standardInput, const std::vector<std::string>& arguments);

// The coilfit executable under test.
std::string ToolPath();

// Any program, found on PATH unless `argv[0]` holds a '/'.
ToolRun RunProgram(std::vector<std::string> argv, const std::string& standardOutput = "",
                   const std::string& standardInput = "/dev/null");

// A fresh directory for one test's files, removed when it goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes `text` to `name` and returns its path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);

// COILFIT_CHROMIUM, or chromium on PATH; empty when there is none.
std::string FindChromium();

// Opens `page` headless in a fresh profile (the folder `profile`) in a window
// of `width` x `height`: the rendered DOM on standard output, the browser's
// log (console messages included) on standard error, a screenshot.
ToolRun OpenInBrowser(const std::string& chromium, const std::string& page, const std::string& screenshot,
                      const std::string& profile, int width, int height);

}  // namespace coilfit::cli::testing
