#include "circuit_exports/corpus.h"

#include <algorithm>
#include <filesystem>

#include "conditioning/run_analysis.h"
#include "toolkit/record_file.h"

namespace coilfit::testing {

std::vector<std::string> CorpusFiles(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".json" || extension == ".txt")) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

toolkit::AnalysisCall CorpusCall(const std::string& path) {
    return toolkit::PrepareCall(toolkit::ReadRecordFile(path, ""), {});
}

std::vector<CircuitCase> CorpusCases(const std::string& folder) {
    std::vector<CircuitCase> cases;
    for (const std::string& path : CorpusFiles(folder)) {
        const toolkit::AnalysisCall call = CorpusCall(path);
        CircuitCase c;
        c.name = std::filesystem::path(path).stem().string();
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
