// The README's table of checks against VerdictChecks, the table the verdicts
// run: the same checks in the same order, each judging the same fits, with
// every threshold of a row written in its line.
#include "toolkit/verdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace coilfit::toolkit {
namespace {

std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) {
        const std::size_t first = cell.find_first_not_of(' ');
        const std::size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The README's rows of checks: | `code` | judges | measures | thresholds |.
std::vector<std::vector<std::string>> ReadmeChecks() {
    std::ifstream in(COILFIT_README);
    std::vector<std::vector<std::string>> rows;
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| check | judges |", 0) == 0) {
            inTable = true;
        } else if (inTable && line.rfind("| `", 0) == 0) {
            rows.push_back(Cells(line));
        } else if (inTable && line.rfind("|---", 0) != 0) {
            break;
        }
    }
    return rows;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    std::string s = text;
    if (const std::size_t e = s.find("e-0"); e != std::string::npos) s.erase(e + 2, 1);
    if (s[0] != '-') return s;
    std::string minus = "\u2212";
    minus.append(s, 1, std::string::npos);
    return minus;
}

// A threshold as people read it in the README.
std::string Written(const Threshold& t) {
    switch (t.unit) {
        case ThresholdUnit::Plain:
        case ThresholdUnit::Samples: return Number(t.value);
        case ThresholdUnit::Share: return Number(100.0 * t.value) + " %";
        case ThresholdUnit::Ohm: return t.value < 1e-3 ? Number(1e6 * t.value) + " \u00b5\u03a9" : Number(t.value) + " \u03a9";
    }
    return "";
}

const char* Judges(const VerdictCheck& check) {
    if (check.exported && check.circuit) return "both";
    return check.exported ? "exported" : "circuit";
}

TEST(VerdictChecks, TheReadmeTableListsEveryRowInOrderWithItsThresholds) {
    const std::vector<std::vector<std::string>> readme = ReadmeChecks();
    ASSERT_EQ(readme.size(), VerdictChecks.size()) << "README.md: the table of checks";
    for (std::size_t k = 0; k < VerdictChecks.size(); ++k) {
        const VerdictCheck& check = VerdictChecks[k];
        const std::vector<std::string>& cells = readme[k];
        ASSERT_EQ(cells.size(), 4u) << check.code;
        EXPECT_EQ(cells[0], std::string("`").append(check.code).append("`")) << "row " << k + 1;
        EXPECT_EQ(cells[1], Judges(check)) << check.code;
        for (const Threshold& t : check.thresholds) {
            if (t.name == nullptr) continue;
            EXPECT_NE(cells[3].find(Written(t)), std::string::npos)
                << check.code << ": " << t.name << " " << Written(t) << " is not in '" << cells[3] << "'";
        }
    }
}

// Each check's row is found by its id, and every row judges some fit.
TEST(VerdictChecks, EveryRowIsFoundByItsIdAndJudgesAFit) {
    for (const VerdictCheck& check : VerdictChecks) {
        EXPECT_EQ(&CheckOf(check.id), &check) << check.code;
        EXPECT_TRUE(check.exported != nullptr || check.circuit != nullptr) << check.code;
    }
}

}  // namespace
}  // namespace coilfit::toolkit
