// Loads, calls and unloads a DLL many times in one process, as a host that
// loads the library only while it needs it does, and reports the time and
// the process's private memory along the way.
//   coilfit_load_cycles <dll> <cycles> [--call | --circuit] [--max-growth-kb N]
// --call runs CALC_L_R, GetVersionString and Test in every cycle and checks
// that each cycle gives the bits of the first; --circuit does the same with
// the circuit fit of coilfit_circuit.dll; without either only Test is
// called (any DLL exporting a stdcall Test(int, int) will do, for a
// baseline). Fails when a load or a call fails, or when the private memory
// grows by more than N KB between cycle 100 and the last.
#include <windows.h>
#include <objbase.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "circuit_exports/circuit_cases.h"
#include "coilfit_circuit.h"
#include "windows/calc_l_r_cases.h"

namespace {

using CalcLRFunction = void(__stdcall*)(int, int, int, int, int, double, double, double, double, double, double,
                                        double, int, const double*, int, double*, double*, double*, double*, double*,
                                        int*, double*);
using GetVersionStringFunction = char*(__stdcall*)();
using TestFunction = int(__stdcall*)(int, int);
using FitCircuitFunction = int(__stdcall*)(const coilfit_circuit_problem*, coilfit_circuit_result*);
using StatusTextFunction = const char*(__stdcall*)(int);

enum class Calls { TestOnly, Analysis, Circuit };

constexpr int WarmUpCycles = 100;

template <typename Function>
Function As(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

std::size_t PrivateKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PagefileUsage / 1024;
}

bool SameBits(const coilfit::testing::CalcLROutputs& a, const coilfit::testing::CalcLROutputs& b) {
    const double scalarsA[] = {a.V0, a.L, a.R, a.Cx, a.error};
    const double scalarsB[] = {b.V0, b.L, b.R, b.Cx, b.error};
    return std::memcmp(scalarsA, scalarsB, sizeof scalarsA) == 0 && a.iterations == b.iterations &&
           a.waveform.size() == b.waveform.size() &&
           std::memcmp(a.waveform.data(), b.waveform.data(), a.waveform.size() * sizeof(double)) == 0;
}

// One cycle's circuit fit; false with a message when it misbehaves.
bool CallCircuit(HMODULE module, const coilfit_circuit_problem& problem, coilfit_circuit_result& result) {
    const auto fit = As<FitCircuitFunction>(GetProcAddress(module, "coilfit_fit_circuit"));
    const auto statusText = As<StatusTextFunction>(GetProcAddress(module, "coilfit_circuit_status_text"));
    if (fit == nullptr || statusText == nullptr) {
        std::fprintf(stderr, "coilfit_fit_circuit or coilfit_circuit_status_text is missing\n");
        return false;
    }
    result = coilfit::testing::FreshResult();
    if (fit(&problem, &result) != COILFIT_CIRCUIT_FITTED || std::strcmp(statusText(result.status), "fitted") != 0) {
        std::fprintf(stderr, "the circuit fit gave %s: %s\n", statusText(result.status), result.message);
        return false;
    }
    return true;
}

// One cycle's calls; false with a message when one of them misbehaves.
bool CallExports(HMODULE module, bool callAnalysis, const coilfit::testing::CalcLRArguments& arguments,
                 coilfit::testing::CalcLROutputs& outputs) {
    const auto test = As<TestFunction>(GetProcAddress(module, "Test"));
    if (test == nullptr || test(2, 3) != 5) {
        std::fprintf(stderr, "Test is missing or wrong\n");
        return false;
    }
    if (!callAnalysis) return true;
    const auto calcLR = As<CalcLRFunction>(GetProcAddress(module, "CALC_L_R"));
    const auto getVersionString = As<GetVersionStringFunction>(GetProcAddress(module, "GetVersionString"));
    if (calcLR == nullptr || getVersionString == nullptr) {
        std::fprintf(stderr, "CALC_L_R or GetVersionString is missing\n");
        return false;
    }
    outputs = coilfit::testing::CanaryOutputs(arguments);
    coilfit::testing::CallCalcLR(calcLR, arguments, outputs);
    char* version = getVersionString();
    const bool versionRead = version != nullptr && std::strcmp(version, "1.2.0.0") == 0;
    CoTaskMemFree(version);
    if (!versionRead) std::fprintf(stderr, "GetVersionString did not give 1.2.0.0\n");
    return versionRead;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dll> <cycles> [--call | --circuit] [--max-growth-kb N]\n", argv[0]);
        return 2;
    }
    const char* dll = argv[1];
    const int cycles = std::atoi(argv[2]);
    Calls calls = Calls::TestOnly;
    long maxGrowth = -1;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--call") == 0) {
            calls = Calls::Analysis;
        } else if (std::strcmp(argv[i], "--circuit") == 0) {
            calls = Calls::Circuit;
        } else if (std::strcmp(argv[i], "--max-growth-kb") == 0 && i + 1 < argc) {
            maxGrowth = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    const coilfit::testing::CalcLRArguments arguments = coilfit::testing::ComparisonCases().front().arguments;
    coilfit::testing::CalcLROutputs first, outputs;
    const coilfit::testing::CircuitCase circuitCase = coilfit::testing::SyntheticCase();
    const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(circuitCase);
    coilfit_circuit_result firstFit{}, fit{};
    std::size_t warmKilobytes = PrivateKilobytes();
    const DWORD start = GetTickCount();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        HMODULE module = LoadLibraryA(dll);
        if (module == nullptr) {
            std::fprintf(stderr, "cycle %d: LoadLibrary failed, error %lu\n", cycle, GetLastError());
            return 1;
        }
        const bool called = calls == Calls::Circuit ? CallCircuit(module, problem, fit)
                                                    : CallExports(module, calls == Calls::Analysis, arguments, outputs);
        if (!FreeLibrary(module) || !called) {
            std::fprintf(stderr, "cycle %d: %s failed\n", cycle, called ? "FreeLibrary" : "a call");
            return 1;
        }
        if (cycle == 1) first = outputs, firstFit = fit;
        if ((calls == Calls::Analysis && !SameBits(first, outputs)) ||
            (calls == Calls::Circuit && std::memcmp(&firstFit, &fit, sizeof fit) != 0)) {
            std::fprintf(stderr, "cycle %d: the analysis gave other bits than in cycle 1\n", cycle);
            return 1;
        }
        if (cycle == WarmUpCycles) warmKilobytes = PrivateKilobytes();
        if (cycle == WarmUpCycles || cycle % 1000 == 0 || cycle == cycles) {
            std::printf("cycle %6d: private memory %zu KB, %.2f ms per cycle\n", cycle, PrivateKilobytes(),
                        static_cast<double>(GetTickCount() - start) / cycle);
            std::fflush(stdout);
        }
    }
    const long growth = static_cast<long>(PrivateKilobytes()) - static_cast<long>(warmKilobytes);
    std::printf("%d cycles of %s: private memory grew by %ld KB after cycle %d\n", cycles, dll, growth,
                WarmUpCycles);
    if (maxGrowth >= 0 && growth > maxGrowth) {
        std::fprintf(stderr, "private memory grew by %ld KB, more than %ld KB\n", growth, maxGrowth);
        return 1;
    }
    return 0;
}
