// Names and messages in text output reach a terminal: control characters in
// a file name are shown escaped, never acted on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/tool_runner.h"
#include "toolkit/report.h"

namespace coilfit::toolkit {
namespace {

using cli::testing::ReadFile;
using cli::testing::RunTool;
using cli::testing::ScratchDirectory;
using cli::testing::ToolRun;

TEST(Printable, EscapesWhatATerminalWouldActOn) {
    // Literals are split after \x9b because a hex escape would take the following '2' as another
    // digit.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "coil-7.txt", "coil-7.txt"},
        {"UTF-8 letters and signs", "L 100 \u00b5H, R 0.5 \u03a9 \u2013 \u65e5",
         "L 100 \u00b5H, R 0.5 \u03a9 \u2013 \u65e5"},
        {"tab and line end", "a\tb\n", "a\tb\n"},
        {"setting the title", "x\x1b]0;owned\x07y.txt", "x\\x1b]0;owned\\x07y.txt"},
        {"clearing the screen", "\x1b[2J", "\\x1b[2J"},
        {"carriage return and delete", "a\rb\x7f", "a\\x0db\\x7f"},
        {"C1 control sequence introducer", "a\xc2\x9b" "2J", "a\\u009b2J"},
        {"a lone 8-bit CSI", "a\x9b" "2J", "a\\x9b2J"},
        {"a sequence cut short", "a\xe2\x80", "a\\xe2\\x80"},
        {"an overlong encoding", "\xc0\xaf", "\\xc0\\xaf"},
    };
    for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.name;
}

TEST(Printable, TheToolShowsHostileFileNamesEscaped) {
    const ScratchDirectory dir;
    const std::string titled = dir.Write("x\x1b]0;owned\x07y.txt", ReadFile(COILFIT_EXAMPLE_RECORD));
    // The content is no record, so this name is printed on the error path, while the first file
    // takes the normal one.
    const std::string clearing = dir.Write("e\x1b[2Jz.txt", "not a record\n");
    const ToolRun good = RunTool({"analyse", titled});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(good.out.find("x\\x1b]0;owned\\x07y.txt: "), std::string::npos) << good.out;
    const ToolRun bad = RunTool({"analyse", clearing});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("e\\x1b[2Jz.txt: "), std::string::npos) << bad.err;
    const ToolRun compare = RunTool({"compare", titled, titled});
    // Both streams of each run are searched for the raw escape byte, so a place that prints a name
    // unescaped shows up even if another place escapes it.
    for (const ToolRun* run : {&good, &bad, &compare}) {
        EXPECT_EQ(run->out.find('\x1b'), std::string::npos) << run->out;
        EXPECT_EQ(run->err.find('\x1b'), std::string::npos) << run->err;
    }
}

}  // namespace
}  // namespace coilfit::toolkit
