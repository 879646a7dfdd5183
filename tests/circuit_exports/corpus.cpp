/*
 * Turns a path into fit cases in a chain: the path is expanded to files, each file becomes a
 * prepared analysis call, and the call's codes and voltage factors are converted to the values a
 * case carries.
 */
#include "circuit_exports/corpus.h"

#include <algorithm>
#include <filesystem>

#include "conditioning/run_analysis.h"
#include "toolkit/record_file.h"

namespace coilfit::testing {

std::vector<std::string> CorpusFiles(const std::string& path) {
    // A file named directly is taken whatever its extension; the .json filter applies to folder
    // entries, and subfolders are not entered.
    if (std::filesystem::is_regular_file(path)) return {path};
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().string());
    }
    // Directory iteration has no specified order, so the sort keeps the order of the cases the
    // same from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

toolkit::AnalysisCall CorpusCall(const std::string& path) {
    return toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {});
}

std::vector<CircuitCase> CorpusCases(const std::string& path) {
    std::vector<CircuitCase> cases;
    for (const std::string& file : CorpusFiles(path)) {
        const toolkit::AnalysisCall call = CorpusCall(file);
        CircuitCase c;
        c.name = std::filesystem::path(file).stem().string();
        c.samples = call.samples;
        c.sampleRate = SampleRateFromCode(call.rateCode);
        c.chargeVoltage = ChargeVoltageFromFactors(call.voltageFactor1, call.voltageFactor2, call.voltageFactor3);
        c.sourceCapacitance = SourceCapacitanceFromCode(call.capacitanceCode);
        c.dischargeIndex = call.dischargeIndex;
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace coilfit::testing
