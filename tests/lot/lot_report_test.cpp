// The lot report as an engineer sees it: the tool writes it for a small lot,
// and a headless browser opens it, renders it and takes a screenshot.
#include "lot/lot_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "toolkit/gaussian_noise.h"
#include "toolkit/simulate.h"

namespace coilfit::lot {
namespace {

using cli::testing::FindChromium;
using cli::testing::OpenInBrowser;
using cli::testing::ReadFile;
using cli::testing::RunProgram;
using cli::testing::RunTool;
using cli::testing::ScratchDirectory;
using cli::testing::ToolRun;

constexpr int WindowWidth = 1280;
constexpr int WindowHeight = 1800;

struct PngSize {
    std::uint32_t width = 0, height = 0;
};

// Width and height from the header chunk that opens every PNG file.
PngSize ReadPngSize(const std::string& png) {
    const std::string signature = "\x89PNG\r\n\x1a\n";
    if (png.size() < 24 || png.compare(0, 8, signature) != 0 || png.compare(12, 4, "IHDR") != 0) return {};
    const auto big = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[at + k]);
        return v;
    };
    return PngSize{big(16), big(20)};
}

std::string WriteRecord(const ScratchDirectory& scratch, const std::string& name,
                        const toolkit::SimulationSetup& setup) {
    std::ostringstream text;
    toolkit::WriteTextRecord(text, setup, toolkit::SimulateRecord(setup));
    return scratch.Write(name, text.str());
}

TEST(LotReport, OpensInABrowserWithChartsTableAndTheOutliers) {
    const std::string chromium = FindChromium();
    ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (bash scripts/install-deps.sh browser), "
                                      "or name it in COILFIT_CHROMIUM";
    const ScratchDirectory scratch;
    toolkit::GaussianNoise spread(7);
    std::vector<std::string> arguments = {"batch", "--rate",       "200M",      "--voltage",
                                          "1000",  "--capacitor",  "10n",       "--discharge-index",
                                          "500",   "--lot-limits", "--limit-l", "2"};
    // Names a browser could take for markup: the report must show them as text.
    std::vector<std::string> outliers = {"coil-07 <L high>.txt", "coil-19 & R high.txt"};
    for (int k = 0; k < 40; ++k) {
        toolkit::SimulationSetup s;
        s.L = 100e-6 * (1.0 + 0.002 * spread.Next());
        s.R = 0.5 * (1.0 + 0.01 * spread.Next());
        s.noiseRms = 0.5;
        s.seed = static_cast<std::uint64_t>(k) + 100;
        std::string name = "coil-" + std::to_string(k) + ".txt";
        if (k == 7) s.L *= 1.03, name = outliers[0];
        if (k == 19) s.R *= 2.0, name = outliers[1];
        arguments.push_back(WriteRecord(scratch, name, s));
        if (k == 7 || k == 19) outliers[k == 7 ? 0 : 1] = arguments.back();
    }
    toolkit::SimulationSetup master;
    master.noiseRms = 0.5;
    arguments.insert(arguments.end(), {"--master", WriteRecord(scratch, "master.txt", master)});
    const std::string report = scratch.File("lot.html");
    arguments.insert(arguments.end(), {"--report", report, "--out", scratch.File("lot.csv")});
    const ToolRun batch = RunTool(arguments);
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    const std::string html = ReadFile(report);
    // Self-contained: nothing that a browser would fetch.
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("href=\"http"), std::string::npos);
    EXPECT_EQ(html.find("@import"), std::string::npos);

    const std::string blankPage = scratch.Write("blank.html", "<!DOCTYPE html><html><body></body></html>");
    const ToolRun blank = OpenInBrowser(chromium, blankPage, scratch.File("blank.png"), scratch.File("profile-blank"),
                                         WindowWidth, WindowHeight);
    const ToolRun opened = OpenInBrowser(chromium, report, scratch.File("lot.png"), scratch.File("profile-lot"),
                                         WindowWidth, WindowHeight);
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    const std::string& dom = opened.out;
    EXPECT_EQ(opened.err.find(":CONSOLE"), std::string::npos) << opened.err;
    EXPECT_NE(dom.find("data-report-ready=\"true\""), std::string::npos) << "the table's script did not finish";
    EXPECT_EQ(dom.find(" data-report-error="), std::string::npos) << "the page's script failed";
    EXPECT_NE(dom.find("<title>Histogram of L</title>"), std::string::npos);
    EXPECT_NE(dom.find("<title>Run chart of R</title>"), std::string::npos);
    EXPECT_NE(dom.find("records 1 to 40 of 40"), std::string::npos);
    // The outliers in the rows the script rendered (linked to their fit
    // plots) and as the captions of those plots, escaped.
    const auto escaped = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        return out;
    };
    for (const std::string& name : outliers) {
        EXPECT_NE(dom.find("\">" + escaped(name) + "</a></td>"), std::string::npos) << name;
        EXPECT_NE(dom.find("<strong class=\"record-name\">" + escaped(name) + "</strong>"), std::string::npos) << name;
    }
    EXPECT_NE(dom.find("<td id=\"count-outliers\">2</td>"), std::string::npos);

    const std::string shot = ReadFile(scratch.File("lot.png"));
    const PngSize size = ReadPngSize(shot);
    EXPECT_EQ(size.width, static_cast<std::uint32_t>(WindowWidth));
    EXPECT_EQ(size.height, static_cast<std::uint32_t>(WindowHeight));
    // A page of charts and tables compresses far worse than a blank one.
    const std::string blankShot = ReadFile(scratch.File("blank.png"));
    ASSERT_EQ(blank.exitCode, 0) << blank.err;
    EXPECT_GT(shot.size(), 10 * blankShot.size());
}

// The summary counts a result outside the range whose values are usable as
// that, apart from the poor fits, and names the count only where there is one.
TEST(LotReport, CountsAUsableResultOutsideTheRangeApart) {
    LotReport report;
    report.title = "lot";
    const struct {
        const char* verdict;
        bool good, usable;
    } rows[] = {{"good-fit", true, true}, {"outside-range", false, true}, {"outside-range", false, false}};
    for (const auto& r : rows) {
        ReportRow row;
        row.name = r.verdict;
        row.verdict = r.verdict;
        row.goodFit = r.good;
        row.usable = r.usable;
        report.rows.push_back(row);
    }
    std::ostringstream out;
    WriteLotReport(out, report);
    const std::string html = out.str();
    EXPECT_NE(html.find("<td id=\"count-usable-outside-range\">1</td>"), std::string::npos);
    EXPECT_NE(html.find("<td id=\"count-poor\">1</td>"), std::string::npos);
    report.rows.erase(report.rows.begin() + 1);
    std::ostringstream without;
    WriteLotReport(without, report);
    EXPECT_EQ(without.str().find("count-usable-outside-range"), std::string::npos);
}

// A right-to-left override in a record's name (a name that shows "coil.txt"
// spelled backwards) stays inside the name: the text after it in a caption
// or a table cell still reads left to right. The browser lays the page out,
// and a script measures where the text after each name begins.
// The report lists and draws only the limits in force: a master without
// limits, or lot limits that could not be computed, bring no key to the
// legend and no table of "none".
TEST(LotReport, ShowsOnlyTheLimitsInForce) {
    LotReport base;
    base.title = "lot";
    base.fit = "circuit fit";
    for (int k = 0; k < 8; ++k) {
        ReportRow row;
        row.name = "r" + std::to_string(k);
        row.verdict = "good-fit";
        row.goodFit = true;
        row.L = 100e-6 * (1.0 + 0.001 * k);
        row.R = 0.5 + 0.001 * k;
        base.rows.push_back(row);
    }
    const MasterSummary master{"m", "good fit", 100e-6, 0.5, "circuit fit", 100e-6, 0.5, {}};
    MasterSummary limited = master;
    limited.options.limits.L = 2.0;
    LotLimits computed;
    computed.L = {PatStatus::Computed, {}, 99e-6, 101e-6, false, false};
    const LotLimits tooFew;  // nothing computed
    const struct {
        const char* name;
        std::optional<MasterSummary> master;
        std::optional<LotLimits> lot;
        bool noLimits, masterKey, lotKey;
    } cases[] = {
        {"none", std::nullopt, std::nullopt, true, false, false},
        {"a master without limits", master, std::nullopt, true, false, false},
        {"a master without limits, lot limits too few", master, tooFew, false, false, false},
        {"a master with a limit of L", limited, std::nullopt, false, true, false},
        {"lot limits", std::nullopt, computed, false, false, true},
    };
    for (const auto& c : cases) {
        LotReport report = base;
        report.master = c.master;
        report.lotLimits = c.lot;
        std::ostringstream out;
        WriteLotReport(out, report);
        const std::string html = out.str();
        EXPECT_EQ(html.find("id=\"no-limits\"") != std::string::npos, c.noLimits) << c.name;
        EXPECT_EQ(html.find("id=\"master-limits\"") != std::string::npos, c.masterKey) << c.name;
        EXPECT_EQ(html.find("</span>the master's limits") != std::string::npos, c.masterKey) << c.name;
        EXPECT_EQ(html.find("</span>lot limits") != std::string::npos, c.lotKey) << c.name;
        EXPECT_EQ(html.find(">none<"), std::string::npos) << c.name;
    }
}

TEST(LotReport, NamesAreIsolatedFromTheTextAroundThem) {
    const std::string chromium = FindChromium();
    ASSERT_FALSE(chromium.empty()) << "no chromium on PATH (bash scripts/install-deps.sh browser)";
    const ScratchDirectory scratch;
    const std::string name = "coil-3\u202etxt.exe";
    LotReport report;
    report.title = "bidi";
    report.fit = "circuit fit";
    ReportRow row;
    row.name = name;
    row.verdict = "poor-fit";
    row.message = "poor fit";
    report.rows.push_back(row);
    FitTrace trace;
    trace.name = name;
    trace.caption = "poor fit: L outside the limits";
    trace.sampleRate = 200e6;
    for (int k = 0; k < 200; ++k) trace.record.push_back(std::sin(0.1 * k));
    report.traces.push_back(trace);
    report.master = MasterSummary{name, "good fit", 100e-6, 0.5, "circuit fit", 100e-6, 0.5, {}};
    std::ostringstream out;
    WriteLotReport(out, report);
    std::string html = out.str();
    // For each place a name is shown: does the text after it start right of it?
    const std::string probe = R"(<script>
window.addEventListener("load", function () {
  var name = )" + std::string("\"coil-3\\u202etxt.exe\"") + R"(, found = [];
  function rect(element, from, to) {
    var walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT), node, at = 0, range = document.createRange();
    var started = false;
    while ((node = walker.nextNode())) {
      var length = node.data.length;
      if (!started && from < at + length) { range.setStart(node, from - at); started = true; }
      if (started && to <= at + length) { range.setEnd(node, to - at); break; }
      at += length;
    }
    return range.getBoundingClientRect();
  }
  document.querySelectorAll("figcaption, #master-name").forEach(function (element) {
    var text = element.textContent, start = text.indexOf(name), end = start + name.length;
    var next = end;
    while (text[next] === " ") next++;
    var shown = rect(element, start, end), after = rect(element, next, next + 1);
    found.push(after.left >= shown.right - 0.5 ? "isolated" : "turned");
  });
  document.body.setAttribute("data-bidi", found.join(","));
});
</script>)";
    html.insert(html.rfind("</body>"), probe);
    const std::string page = scratch.Write("bidi.html", html);
    const ToolRun opened = OpenInBrowser(chromium, page, scratch.File("bidi.png"), scratch.File("profile-bidi"),
                                         WindowWidth, WindowHeight);
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    EXPECT_NE(opened.out.find("data-bidi=\"isolated,isolated\""), std::string::npos)
        << opened.out.substr(0, std::min<std::size_t>(opened.out.size(), 400));
    EXPECT_EQ(opened.out.find("<script>alert"), std::string::npos);
}

}  // namespace
}  // namespace coilfit::lot
