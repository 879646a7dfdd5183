/*
 * Turns one simulated record into signed errors of both analyses against its truth. The path is
 * read twice: as plain JSON for the truth, and through the toolkit for the analysis call. RunCall
 * fills a workspace from which the circuit problem, the exported verdict and the settings for the
 * circuit verdict are then taken, so it has to run before any of them.
 */
#include "ngspice_record.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "toolkit/analysis.h"
#include "toolkit/record_file.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::ngspice {
namespace {

RecordTruth ReadTruth(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the text empty, and parse throws on that.
    const nlohmann::json record = nlohmann::json::parse(text.str());
    // Checked first because operator[] on a const object must not be given a missing key; the at()
    // calls below throw by themselves.
    if (!record.contains("truth")) throw std::runtime_error(path + ": no \"truth\" object");
    const nlohmann::json& t = record["truth"];
    RecordTruth truth;
    truth.kind = t.at("kind").get<std::string>();
    truth.L = t.at("L").get<double>();
    truth.R = t.at("R").get<double>();
    truth.Cx = t.at("Cx").get<double>();
    truth.V0 = t.at("V0").get<double>();
    truth.tau = t.at("tau").get<double>();
    truth.offset = t.at("offset").get<double>();
    truth.switchInstant = t.at("switchInstant").get<double>();
    truth.dischargeIndex = t.at("dischargeIndex").get<int>();
    truth.clipped = t.at("clipped").get<bool>();
    return truth;
}

}  // namespace

std::vector<std::string> RecordFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().string());
    }
    // directory_iterator gives no fixed order; sorting keeps runs comparable.
    std::sort(files.begin(), files.end());
    return files;
}

RecordOutcome AnalyseRecord(const std::string& path, const circuit::CircuitOptions& options) {
    RecordOutcome o;
    o.file = std::filesystem::path(path).filename().string();
    o.truth = ReadTruth(path);
    const toolkit::AnalysisCall call = toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {});
    auto workspace = std::make_unique<AnalysisWorkspace>();
    toolkit::RunCall(*workspace, call);
    o.exportedLError = (workspace->multiStart.bestL - o.truth.L) / o.truth.L * 100.0;
    o.exportedRError = workspace->multiStart.bestR - o.truth.R;

    // The problem as the tool builds it; the clock runs over the circuit fit alone.
    const circuit::CircuitProblem problem = toolkit::CircuitProblemOf(*workspace, call);
    const auto start = std::chrono::steady_clock::now();
    o.circuit = circuit::FitCircuit(problem, options);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.exportedVerdict = toolkit::VerdictCode(toolkit::JudgeAnalysis(*workspace, o.circuit).kind);
    const circuit::CircuitResult& c = o.circuit;
    o.circuitVerdict = toolkit::VerdictCode(toolkit::JudgeCircuit(c, workspace->settings).kind);
    o.circuitFitted = c.status == circuit::CircuitStatus::Fitted;
    // Without a fit the errors and z values stay 0, which would read as perfect, so callers have
    // to check circuitFitted first.
    if (o.circuitFitted) {
        o.LError = (c.L - o.truth.L) / o.truth.L * 100.0;
        o.RError = c.R - o.truth.R;
        o.CxError = c.Cx - o.truth.Cx;
        o.V0Error = c.V0 - o.truth.V0;
        // A sigma that is zero or not a number gives infinity, which fails every bound on z.
        o.zL = c.sigmaL > 0.0 ? (c.L - o.truth.L) / c.sigmaL : INFINITY;
        o.zR = c.sigmaR > 0.0 ? (c.R - o.truth.R) / c.sigmaR : INFINITY;
        // switchDelay is compared with the delay from the declared index: a true instant of 100.3
        // at index 100 means 0.3.
        o.switchError = c.switchDelay - (o.truth.switchInstant - o.truth.dischargeIndex);
    }
    return o;
}

}  // namespace coilfit::ngspice
