// The tool as a user runs it, each run a new process: its start-up
// (`coilfit --version`), the analysis of the bundled example, and
// `batch --plots` of 60 varied records on one job and on every core, in
// records per second. The wall time of the run, the tool's exit included.
// Beside them, the stages of that analysis in one process, warm: reading the
// record, the exported call and the circuit fit, so that what a run costs
// beyond them (start-up, memory faulted in, output) can be told apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/example_record.h"
#include "bench/varied_records.h"
#include "toolkit/analysis.h"
#include "toolkit/job_count.h"

extern char** environ;

namespace {

using namespace coilfit;

constexpr int Records = 60;

// The tool's exit status, or -1 when it could not be run or did not exit.
int Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), COILFIT_TOOL);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Exit 0 or 1: done, with or without a good fit.
void Time(benchmark::State& state, const std::vector<std::string>& arguments) {
    for (auto _ : state) {
        if (Run(arguments) > 1) {
            state.SkipWithError("the tool failed");
            return;
        }
    }
}

void Version(benchmark::State& state) { Time(state, {"--version"}); }

void AnalyseExample(benchmark::State& state) {
    Time(state, {"analyse", COILFIT_EXAMPLE_RECORD, "--rate", "200M", "--voltage", "1000", "--capacitor", "10n",
                 "--discharge-index", "500"});
}

void BatchPlots(benchmark::State& state) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "coilfit-tool-bench";
    std::vector<std::string> arguments{"batch"};
    for (const std::string& path : bench::WriteVariedRecords(directory / "records", Records)) arguments.push_back(path);
    arguments.insert(arguments.end(), bench::VariedConditions.begin(), bench::VariedConditions.end());
    arguments.insert(arguments.end(), {"--jobs", std::to_string(state.range(0)), "--plots",
                                       (directory / "plots").string(), "--out", (directory / "lot.csv").string()});
    Time(state, arguments);
    state.SetItemsProcessed(state.iterations() * Records);
    std::filesystem::remove_all(directory);
}

using bench::ExampleConditions;

void ReadExample(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(toolkit::ReadRecordFile(COILFIT_EXAMPLE_RECORD, ""));
}

void ExportedCallOfExample(benchmark::State& state) {
    const toolkit::AnalysisCall call = toolkit::PrepareCall(toolkit::ReadRecordFile(COILFIT_EXAMPLE_RECORD, ""),
                                                            ExampleConditions());
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (auto _ : state) {
        toolkit::RunCall(*workspace, call);
        benchmark::DoNotOptimize(workspace->estimate.refinedL);
    }
}

void CircuitFitOfExample(benchmark::State& state) {
    const toolkit::AnalysisCall call = toolkit::PrepareCall(toolkit::ReadRecordFile(COILFIT_EXAMPLE_RECORD, ""),
                                                            ExampleConditions());
    auto workspace = std::make_unique<AnalysisWorkspace>();
    toolkit::RunCall(*workspace, call);
    const circuit::CircuitProblem problem = toolkit::CircuitProblemOf(*workspace, call);
    for (auto _ : state) benchmark::DoNotOptimize(circuit::FitCircuit(problem, {}));
}

BENCHMARK(Version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadExample)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportedCallOfExample)->Unit(benchmark::kMillisecond);
BENCHMARK(CircuitFitOfExample)->Unit(benchmark::kMillisecond);
BENCHMARK(AnalyseExample)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BatchPlots)
    ->Arg(1)
    ->Arg(toolkit::DefaultJobCount())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
