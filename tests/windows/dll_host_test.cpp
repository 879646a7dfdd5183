// coilfit.dll as a Windows host uses it: loaded with LoadLibrary, its three
// functions resolved by name and by ordinal and called through stdcall
// pointers, from host floating-point states and stack alignments that the
// DLL must not depend on.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "windows/calc_l_r_cases.h"
#include "windows/host_fp_state.h"
#include "windows/stack_offset_call.h"

namespace {

using coilfit::testing::CalcLRArguments;
using coilfit::testing::CalcLRCase;
using coilfit::testing::CalcLROutputs;
using coilfit::testing::FpState;
using coilfit::testing::HostMode;
using coilfit::testing::HostModes;
using coilfit::testing::ReadFpState;
using coilfit::testing::ReadX87Status;
using coilfit::testing::WriteFpState;
using coilfit::testing::StackArguments;

using CalcLRFunction = void(__stdcall*)(int, int, int, int, int, double, double, double, double, double, double,
                                        double, int, const double*, int, double*, double*, double*, double*, double*,
                                        int*, double*);
using GetVersionStringFunction = char*(__stdcall*)();
using TestFunction = int(__stdcall*)(int, int);

constexpr char DllPath[] = COILFIT_DLL_PATH;
// Names the case file written by the Linux build in the same test run; it is read in
// CalcLRGivesTheBitsOfTheLinuxBuild.
constexpr char LinuxCasesPath[] = COILFIT_LINUX_CASES;

// GetProcAddress's result as the function type it really has.
template <typename Function>
Function As(FARPROC address) {
    // The stop at void (*)() keeps GCC's cast-function-type warning quiet; the address itself does
    // not change, and null stays null.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// The DLL loaded for one test and released after it.
class DllHost : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(DllPath);
        // If loading fails, the test body is skipped but TearDown still runs, so module_ has to be
        // checked there.
        ASSERT_NE(module_, nullptr) << DllPath << ": error " << GetLastError();
        calcLR_ = As<CalcLRFunction>(GetProcAddress(module_, "CALC_L_R"));
        getVersionString_ = As<GetVersionStringFunction>(GetProcAddress(module_, "GetVersionString"));
        test_ = As<TestFunction>(GetProcAddress(module_, "Test"));
        ASSERT_NE(calcLR_, nullptr);
        ASSERT_NE(getVersionString_, nullptr);
        ASSERT_NE(test_, nullptr);
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // The plain call that other runs are measured against: the test's own floating-point state, an
    // ordinary stack and outputs preset to canaries. An output that the DLL leaves alone keeps its
    // canary and so takes part in the comparison too.
    CalcLROutputs Run(const CalcLRArguments& arguments) const {
        CalcLROutputs outputs = coilfit::testing::CanaryOutputs(arguments);
        coilfit::testing::CallCalcLR(calcLR_, arguments, outputs);
        return outputs;
    }

    // The pointers lead into the loaded module and are valid until TearDown frees it.
    HMODULE module_ = nullptr;
    CalcLRFunction calcLR_ = nullptr;
    GetVersionStringFunction getVersionString_ = nullptr;
    TestFunction test_ = nullptr;
};

// ---------------------------------------------------------------- comparing outputs

struct OutputDifference {
    std::string record;
    std::string field;
    double relative;  // |a - b| / max(|a|, |b|); NaN against a number counts as infinite
    // Extra text for the report, such as both iteration counts or the number of differing samples;
    // empty for the scalar outputs.
    std::string detail;
};

double RelativeDifference(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return INFINITY;
    const double scale = std::fmax(std::fabs(a), std::fabs(b));
    return scale == 0.0 ? 0.0 : std::fabs(a - b) / scale;
}

// Equality of representation, which the canary requires: it is a NaN, and with == an output left
// unwritten on both sides would count as a difference.
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every field of `actual` that is not bit-identical to `expected`; a
// waveform counts once, with its largest difference.
std::vector<OutputDifference> Differences(const std::string& record, const CalcLROutputs& expected,
                                          const CalcLROutputs& actual) {
    // An empty result means agreement to the bit. A record adds at most one entry per field, and
    // Describe relies on that when it counts entries as records.
    std::vector<OutputDifference> found;
    const struct {
        const char* field;
        double expected, actual;
    } scalars[] = {{"V0", expected.V0, actual.V0},
                   {"L", expected.L, actual.L},
                   {"R", expected.R, actual.R},
                   {"Cx", expected.Cx, actual.Cx},
                   {"error", expected.error, actual.error}};
    for (const auto& s : scalars) {
        if (!SameBits(s.expected, s.actual))
            found.push_back({record, s.field, RelativeDifference(s.expected, s.actual), ""});
    }
    // Integers are compared directly, and both counts are put in the detail because a relative
    // difference says little about a count.
    if (expected.iterations != actual.iterations) {
        found.push_back({record, "iterations", RelativeDifference(expected.iterations, actual.iterations),
                         std::to_string(expected.iterations) + " against " + std::to_string(actual.iterations)});
    }
    // Checked first because the loop below uses one index for both waveforms and would run past
    // the end of a shorter one.
    if (expected.waveform.size() != actual.waveform.size()) {
        found.push_back({record, "waveform", INFINITY, "length"});
    } else {
        // Starts below any real difference, so that samples differing only in the sign of zero
        // report a largest difference of 0 and not -1. Whether anything is reported depends on
        // count, not on this value.
        double largest = -1.0;
        int count = 0;
        for (std::size_t i = 0; i < expected.waveform.size(); ++i) {
            if (SameBits(expected.waveform[i], actual.waveform[i])) continue;
            largest = std::fmax(largest, RelativeDifference(expected.waveform[i], actual.waveform[i]));
            ++count;
        }
        if (count > 0) found.push_back({record, "waveform", largest, std::to_string(count) + " samples"});
    }
    return found;
}

// Three significant digits, so a third prints as 0.333; an infinite difference prints as inf.
std::string Relative(double r) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", r);
    return text;
}

// One line per difference, then per field the records and the largest
// relative difference.
std::string Describe(const std::vector<OutputDifference>& differences) {
    std::string text;
    // Holds the number of records and the largest difference per field. Being a map, it lists the
    // summary in alphabetical order of the fields.
    std::map<std::string, std::pair<int, double>> byField;
    for (const OutputDifference& d : differences) {
        text += "  " + d.record + ": " + d.field + " differs, relative " + Relative(d.relative) +
                (d.detail.empty() ? "" : " (" + d.detail + ")") + "\n";
        // Looking up a new field creates its entry with a count of 0 and a maximum of 0.0; the
        // bindings refer to that entry, so the updates below stay in the map.
        auto& [records, largest] = byField[d.field];
        ++records;
        largest = std::fmax(largest, d.relative);
    }
    for (const auto& [field, summary] : byField) {
        text += "  " + field + ": " + std::to_string(summary.first) + " records, largest relative difference " +
                Relative(summary.second) + "\n";
    }
    return text;
}

// ---------------------------------------------------------------- exports

TEST_F(DllHost, ExportsResolveByNameAndByOrdinalToTheSameAddress) {
    const struct {
        const char* name;
        WORD ordinal;
    } exports[] = {{"CALC_L_R", 1}, {"GetVersionString", 2}, {"Test", 3}};
    for (const auto& e : exports) {
        const FARPROC byName = GetProcAddress(module_, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        // Both ways of linking must reach the same function; a changed ordinal would send a host
        // that links by number to the wrong export.
        EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(e.ordinal)), byName) << e.name;
    }
    // No decorated duplicates, no loader entry and no fourth ordinal.
    for (const char* absent : {"CALC_L_R@116", "_CALC_L_R@116", "Test@8", "_Test@8", "DllMain", "DllMain@12"})
        EXPECT_EQ(GetProcAddress(module_, absent), nullptr) << absent;
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(4)), nullptr);
}

// The sum must wrap as 32-bit two's complement: INT_MAX + 1 becomes INT_MIN. The addition takes
// place inside the DLL, so the test itself performs no overflowing signed arithmetic.
TEST_F(DllHost, TestAddsWithWrapAround) {
    EXPECT_EQ(test_(2, 3), 5);
    EXPECT_EQ(test_(INT_MAX, 1), INT_MIN);
    EXPECT_EQ(test_(INT_MIN, -1), INT_MAX);
}

TEST_F(DllHost, GetVersionStringReturnsANewTaskAllocatorBlockEachCall) {
    IMalloc* taskAllocator = nullptr;
    // The first argument is reserved and must be 1. The allocator obtained here is the one behind
    // CoTaskMemFree, so it can tell whether the strings are its own blocks.
    ASSERT_EQ(CoGetMalloc(1, &taskAllocator), S_OK);
    char* first = getVersionString_();
    char* second = getVersionString_();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both strings are still allocated at this point, so different addresses show that the calls
    // do not share a buffer.
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "1.2.0.0");
    EXPECT_STREQ(second, "1.2.0.0");
    // Seven characters and the terminator, owned by the task allocator.
    EXPECT_EQ(taskAllocator->DidAlloc(first), 1);
    EXPECT_EQ(taskAllocator->GetSize(first), 8u);
    // The caller owns each string and has to free it with the task allocator, as any host must.
    CoTaskMemFree(first);
    CoTaskMemFree(second);
    taskAllocator->Release();
}

// A copy of the DLL at a path of exactly `length` characters, in nested
// directories under `root` (a single name may not exceed 255 characters).
struct DllCopy {
    // Full paths in the order of creation, each one the parent of the next.
    std::vector<std::wstring> directories;
    std::wstring file;

    // Only works out the names; nothing touches the disk until Create is called.
    DllCopy(const std::wstring& root, std::size_t length) {
        const std::wstring name = L"\\coilfit.dll";
        std::wstring path = root;
        // With a root of 40 characters, a name of 12 including its backslash and a length of 300,
        // the first pass has room for 248 and adds a backslash and 200 letters, giving 241. The
        // second has room for 47 and adds a backslash and 46 letters, giving 288, and the name
        // brings it to 300.
        while (path.size() + name.size() < length) {
            const std::size_t room = length - name.size() - path.size();
            // Leave no gap of a single character, which would need an empty name.
            const std::size_t part = room > 201 ? 200 : room - 1;
            // The letter follows the depth: the first directory is named with a's, the second with
            // b's, starting over after z.
            path += L"\\" + std::wstring(part, static_cast<wchar_t>(L'a' + directories.size() % 26));
            directories.push_back(path);
        }
        file = path + name;
    }
    // Deletes the file first and then the directories from the innermost outwards, since
    // RemoveDirectoryW removes only empty ones. Errors are ignored, because Create may have
    // stopped halfway. The DLL must have been unloaded by then, as Windows does not delete a file
    // that is mapped as a running image.
    ~DllCopy() {
        DeleteFileW(file.c_str());
        for (auto d = directories.rbegin(); d != directories.rend(); ++d) RemoveDirectoryW(d->c_str());
    }
    // Stops at the first failure and returns false, leaving what was already made to the
    // destructor.
    bool Create() const {
        for (const std::wstring& d : directories) {
            if (!CreateDirectoryW(d.c_str(), nullptr)) return false;
        }
        const std::string original(DllPath);
        // Widens the path one char at a time, so COILFIT_DLL_PATH has to be plain ASCII. FALSE
        // lets the copy replace an existing file.
        return CopyFileW(std::wstring(original.begin(), original.end()).c_str(), file.c_str(), FALSE) != FALSE;
    }
};

// What GetVersionString of the DLL loaded from `path` returns; `loaded`
// says whether the host could load it at all.
std::string VersionFrom(const std::wstring& path, bool& loaded) {
    // Loads, asks and unloads within one call, so that the copy is no longer in use when its
    // DllCopy is destroyed.
    HMODULE module = LoadLibraryW(path.c_str());
    loaded = module != nullptr;
    if (!loaded) return "";
    char* version = As<GetVersionStringFunction>(GetProcAddress(module, "GetVersionString"))();
    // Copies the text before the block is freed. A null return becomes a visible word, because
    // building a std::string from a null pointer is undefined.
    const std::string text = version != nullptr ? version : "(null)";
    CoTaskMemFree(version);
    FreeLibrary(module);
    return text;
}

// The library finds its version resource however long the path it was
// loaded from: every ordinary path the host can load it from, up to the
// longest (under Wine, the host system's own path limit), and paths beyond
// MAX_PATH written with the \\?\ prefix.
TEST(DllCopy, GetVersionStringWorksFromEveryPathTheHostCanLoad) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id keeps test runs that share a temporary directory apart.
    std::wstring root = std::wstring(temp) + L"coilfit-" + std::to_wstring(GetCurrentProcessId());
    // A directory left by an earlier process with the same id is accepted.
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    wchar_t full[MAX_PATH];
    ASSERT_GT(GetFullPathNameW(root.c_str(), MAX_PATH, full, nullptr), 0u);
    root = full;

    std::size_t longestPlain = 0;
    // MAX_PATH is 260 and counts the terminator, so 259 characters is the longest path within it,
    // and 260 and 261 lie just beyond. The later steps grow towards the limit of the host.
    for (std::size_t length : {259u, 260u, 261u, 300u, 1000u, 2000u, 3000u, 4000u, 8000u}) {
        // The ladder ends where the file system or the loader stops.
        const DllCopy copy(root, length);
        // Failing to create or load a copy ends the loop without failing the test; the check after
        // the loop decides whether the host got far enough.
        if (!copy.Create()) break;
        bool loaded = false;
        const std::string version = VersionFrom(copy.file, loaded);
        if (!loaded) break;
        EXPECT_EQ(version, "1.2.0.0") << "loaded from a path of " << length << " characters";
        // Records that loading worked, whatever version came back; a wrong version has already
        // been reported above.
        longestPlain = length;
    }
    EXPECT_GE(longestPlain, 261u) << "the host could not load the DLL from an ordinary path beyond 260 characters";
    for (std::size_t length : {300u, 1000u, 3000u}) {
        // The prefix takes four characters, which are added so that length counts the path behind
        // it. Here, unlike in the loop above, a copy that cannot be made or loaded is a failure.
        const DllCopy copy(L"\\\\?\\" + root, length + 4);
        ASSERT_TRUE(copy.Create()) << "cannot copy the DLL to a \\\\?\\ path of " << length << " characters";
        bool loaded = false;
        const std::string version = VersionFrom(copy.file, loaded);
        EXPECT_TRUE(loaded) << "\\\\?\\ path of " << length << " characters";
        // A copy that did not load returns an empty text, which is then the expected one, so the
        // same failure is not reported twice.
        EXPECT_EQ(version, loaded ? "1.2.0.0" : "") << "\\\\?\\ path of " << length << " characters";
    }
    std::printf("longest ordinary path the host loaded the DLL from: %zu characters\n", longestPlain);
    // Works only on an empty directory; each copy has removed its own files at the end of its pass
    // through the loop.
    RemoveDirectoryW(root.c_str());
}

// ---------------------------------------------------------------- Linux versus Windows

// The records and the outputs that the Linux build computed for them in
// this test run; every output must agree to the bit.
TEST_F(DllHost, CalcLRGivesTheBitsOfTheLinuxBuild) {
    // Opening, parsing and finding at least one record are asserted separately. Without the last
    // check, an empty case file would pass with nothing compared.
    std::ifstream in(LinuxCasesPath);
    ASSERT_TRUE(in) << "no Linux outputs at " << LinuxCasesPath;
    std::vector<CalcLRCase> cases;
    ASSERT_TRUE(coilfit::testing::ReadCases(in, cases)) << LinuxCasesPath << " is not a case file";
    ASSERT_FALSE(cases.empty());

    // Collects the differences of all records before checking, so that one failure shows the whole
    // extent and the summary per field.
    std::vector<OutputDifference> differences;
    for (const CalcLRCase& c : cases) {
        const std::vector<OutputDifference> d = Differences(c.name, c.outputs, Run(c.arguments));
        differences.insert(differences.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(differences.empty()) << differences.size() << " outputs of " << cases.size()
                                     << " records differ from the Linux build:\n"
                                     << Describe(differences);
}

// ---------------------------------------------------------------- host floating-point state

// Calls CALC_L_R with the host in `mode` and returns the outputs and the
// state that the host finds afterwards; the test's own state is put back.
struct ModeRun {
    CalcLROutputs outputs;
    FpState after;
    std::uint16_t x87FlagsAfter;
};

// The canary outputs are allocated before the mode is set, and between setting and restoring it
// there is just the call and the reading of the state. Checks are left to the caller, so they run
// in the test's own state.
ModeRun RunInMode(CalcLRFunction calcLR, const CalcLRArguments& arguments, const FpState& mode) {
    ModeRun run{coilfit::testing::CanaryOutputs(arguments), {}, 0};
    const FpState own = ReadFpState();
    WriteFpState(mode);
    coilfit::testing::CallCalcLR(calcLR, arguments, run.outputs);
    run.after = ReadFpState();
    // Keeps the six exception flags of the x87 status word and drops the condition codes and the
    // stack top.
    run.x87FlagsAfter = static_cast<std::uint16_t>(ReadX87Status() & 0x3F);
    WriteFpState(own);
    return run;
}

TEST_F(DllHost, ResultsAndHostStateDoNotDependOnTheHostFpState) {
    const std::vector<CalcLRCase> cases = coilfit::testing::ComparisonCases();
    for (const CalcLRCase& c : cases) {
        // Computed in the test's own state for each record, so this test needs no file from the
        // Linux build.
        const CalcLROutputs reference = Run(c.arguments);
        for (const HostMode& mode : HostModes) {
            const ModeRun run = RunInMode(calcLR_, c.arguments, mode.state);
            const std::vector<OutputDifference> d = Differences(c.name, reference, run.outputs);
            EXPECT_TRUE(d.empty()) << mode.name << ":\n" << Describe(d);
            // The control settings must come back exactly as the host had them; a DLL that left
            // its own precision or rounding behind would change the host's later arithmetic.
            EXPECT_EQ(run.after.x87Control, mode.state.x87Control) << mode.name << ", " << c.name;
            EXPECT_EQ(run.after.mxcsr, mode.state.mxcsr) << mode.name << ", " << c.name;
            EXPECT_EQ(run.x87FlagsAfter, 0) << mode.name << ", " << c.name;
        }
    }
}

// Hosts that leave the x87 registers in use: eight values on the register
// stack, or MMX registers written without EMMS (which marks all eight x87
// registers as full). The analysis must start from an empty stack, and the
// host must find its registers as it left them.
enum class RegisterUse { X87StackFull, MmxWithoutEmms };

// The bit patterns and tag words on both sides of the call. Equal arrays and equal tags together
// show that the host's registers survived.
struct RegisterRun {
    CalcLROutputs outputs;
    std::array<std::uint64_t, 8> before{}, after{};
    std::uint16_t tagsBefore = 0, tagsAfter = 0;
};

std::uint16_t X87TagWord() {
    // In 32-bit protected mode fnstenv stores 28 bytes, which are these seven words; the tag word
    // is the low half of the third. The instruction also masks all x87 exceptions, so fldenv loads
    // the environment back at once and reading the tags changes nothing.
    std::array<std::uint32_t, 7> environment{};
    asm volatile("fnstenv %0\n\tfldenv %0" : "+m"(environment) : : "memory");
    return static_cast<std::uint16_t>(environment[2]);
}

// Tag 11 marks an empty register; MMX writes leave 10 (special) in all eight.
bool NoRegisterEmpty(std::uint16_t tags) {
    // Each register has two bits in the tag word. 0xAAAA, as MMX use leaves it, and 0x0000, eight
    // ordinary values, both pass; 0xFFFF, an empty stack, fails on the first register.
    for (int i = 0; i < 8; ++i) {
        if (((tags >> (2 * i)) & 3) == 3) return false;
    }
    return true;
}

RegisterRun RunWithRegistersInUse(CalcLRFunction calcLR, const CalcLRArguments& arguments, RegisterUse use) {
    RegisterRun run{coilfit::testing::CanaryOutputs(arguments)};
    // Eight distinct patterns from 0x3FF1000100010001 to 0x3FF8000800080008. Read as doubles they
    // are ordinary numbers between 1 and 1.5, so they pass through the 80-bit x87 registers and
    // back without losing a bit, and a swapped register shows.
    for (std::size_t i = 0; i < 8; ++i) run.before[i] = 0x3FF0000000000000ull + (i + 1) * 0x0001000100010001ull;
    if (use == RegisterUse::X87StackFull) {
        // st(7) .. st(0) = before[0] .. before[7]
        asm volatile(
            "fldl 0(%0)\n\tfldl 8(%0)\n\tfldl 16(%0)\n\tfldl 24(%0)\n\t"
            "fldl 32(%0)\n\tfldl 40(%0)\n\tfldl 48(%0)\n\tfldl 56(%0)"
            : : "r"(run.before.data()) : "memory");
    } else {
        // Writing MMX registers marks the x87 registers as in use. There is deliberately no emms
        // here, since that is the state under test.
        asm volatile(
            "movq 0(%0), %%mm0\n\tmovq 8(%0), %%mm1\n\tmovq 16(%0), %%mm2\n\tmovq 24(%0), %%mm3\n\t"
            "movq 32(%0), %%mm4\n\tmovq 40(%0), %%mm5\n\tmovq 48(%0), %%mm6\n\tmovq 56(%0), %%mm7"
            : : "r"(run.before.data()) : "memory");
    }
    // Read after the registers are filled and right before the call, so that the test can confirm
    // the setup and compare the tags afterwards.
    run.tagsBefore = X87TagWord();
    coilfit::testing::CallCalcLR(calcLR, arguments, run.outputs);
    run.tagsAfter = X87TagWord();
    if (use == RegisterUse::X87StackFull) {
        // Pops in the reverse order of loading: the top holds before[7] and goes to byte 56, the
        // last value goes to byte 0. Thus after[i] lines up with before[i], and the stack is empty
        // again for the code that follows.
        asm volatile(
            "fstpl 56(%0)\n\tfstpl 48(%0)\n\tfstpl 40(%0)\n\tfstpl 32(%0)\n\t"
            "fstpl 24(%0)\n\tfstpl 16(%0)\n\tfstpl 8(%0)\n\tfstpl 0(%0)"
            : : "r"(run.after.data()) : "memory");
    } else {
        // The closing emms marks the x87 registers as empty. Without it, later x87 code in this
        // process would find a full stack and produce invalid results.
        asm volatile(
            "movq %%mm0, 0(%0)\n\tmovq %%mm1, 8(%0)\n\tmovq %%mm2, 16(%0)\n\tmovq %%mm3, 24(%0)\n\t"
            "movq %%mm4, 32(%0)\n\tmovq %%mm5, 40(%0)\n\tmovq %%mm6, 48(%0)\n\tmovq %%mm7, 56(%0)\n\temms"
            : : "r"(run.after.data()) : "memory");
    }
    return run;
}

TEST_F(DllHost, ResultsDoNotDependOnX87RegistersTheHostLeftInUse) {
    const struct {
        const char* name;
        RegisterUse use;
    } uses[] = {{"x87 stack full", RegisterUse::X87StackFull}, {"MMX without EMMS", RegisterUse::MmxWithoutEmms}};
    const std::vector<CalcLRCase> cases = coilfit::testing::ComparisonCases();
    for (const auto& use : uses) {
        SCOPED_TRACE(use.name);
        for (const CalcLRCase& c : cases) {
            // The same call with no registers deliberately occupied, which gives the outputs to
            // compare with.
            const CalcLROutputs reference = Run(c.arguments);
            const RegisterRun run = RunWithRegistersInUse(calcLR_, c.arguments, use.use);
            // Checks the setup itself: with an empty register left over, the run would not show
            // what its name promises.
            EXPECT_TRUE(NoRegisterEmpty(run.tagsBefore)) << "all eight registers in use before the call";
            const std::vector<OutputDifference> d = Differences(c.name, reference, run.outputs);
            EXPECT_TRUE(d.empty()) << Describe(d);
            EXPECT_EQ(run.tagsAfter, run.tagsBefore) << c.name;
            EXPECT_EQ(run.after, run.before) << c.name;
        }
    }
}

// Uses no fixture on purpose: DllHost would already hold the DLL, and LoadLibrary would then just
// raise its reference count without running the load and unload code.
TEST(DllLoad, LoadingAndUnloadingLeaveTheHostFpStateAlone) {
    for (const HostMode& mode : HostModes) {
        const FpState own = ReadFpState();
        WriteFpState(mode.state);
        HMODULE module = LoadLibraryA(DllPath);
        const FpState afterLoad = ReadFpState();
        const BOOL freed = module != nullptr ? FreeLibrary(module) : FALSE;
        const FpState afterFree = ReadFpState();
        // Restored before the first assertion, because a fatal one returns from the test and would
        // leave the mode set for the tests after it.
        WriteFpState(own);
        ASSERT_NE(module, nullptr) << DllPath;
        EXPECT_TRUE(freed);
        EXPECT_EQ(afterLoad.x87Control, mode.state.x87Control) << mode.name;
        EXPECT_EQ(afterLoad.mxcsr, mode.state.mxcsr) << mode.name;
        EXPECT_EQ(afterFree.x87Control, mode.state.x87Control) << mode.name;
        EXPECT_EQ(afterFree.mxcsr, mode.state.mxcsr) << mode.name;
    }
}

// ---------------------------------------------------------------- stack alignment

StackArguments CalcLRStackArguments(const CalcLRArguments& a, CalcLROutputs& o) {
    // Lays out the arguments in the order of the CalcLRFunction type; nothing checks the types
    // here, so a change of that signature must be repeated by hand. The list holds pointers into
    // both parameters, which must outlive the call.
    StackArguments s;
    s.Push(a.dischargeIndex);
    for (int v : a.auxInt) s.Push(v);
    s.Push(a.rateCode);
    for (double v : a.auxReal) s.Push(v);
    for (double v : a.voltageFactor) s.Push(v);
    s.Push(a.capacitanceCode);
    s.Push(a.samples.data());
    s.Push(a.sampleCount);
    for (double* v : {&o.V0, &o.L, &o.R, &o.Cx, &o.error}) s.Push(v);
    s.Push(&o.iterations);
    s.Push(o.waveform.data());
    return s;
}

TEST_F(DllHost, EveryExportWorksFromAStackWithOnlyFourByteAlignment) {
    // One record is enough here, as the alignment of the stack does not depend on the data.
    const CalcLRCase typical = coilfit::testing::ComparisonCases().front();
    const CalcLROutputs reference = Run(typical.arguments);
    // All positions that a stack with 4-byte alignment can take within 16 bytes; compiled code
    // that assumed more would fault or misplace its locals at some of them.
    for (std::uint32_t offset : {0u, 4u, 8u, 12u}) {
        CalcLROutputs outputs = coilfit::testing::CanaryOutputs(typical.arguments);
        const StackArguments calcLRArguments = CalcLRStackArguments(typical.arguments, outputs);
        // Seven doubles take 56 bytes and the fifteen integers and pointers 60, together 116. A
        // different sum would mean that an argument is missing or has the wrong width, and a
        // stdcall function removes its own fixed number of bytes.
        ASSERT_EQ(calcLRArguments.size, 116u);
        CallWithStackOffset(reinterpret_cast<const void*>(calcLR_), calcLRArguments.bytes.data(),
                            calcLRArguments.size, offset);
        const std::vector<OutputDifference> d = Differences(typical.name, reference, outputs);
        EXPECT_TRUE(d.empty()) << "offset " << offset << ":\n" << Describe(d);

        StackArguments testArguments;
        testArguments.Push(INT_MAX);
        testArguments.Push(1);
        // INT_MAX and 1 wrap to INT_MIN only if both arguments arrive, so a shifted argument list
        // would show.
        EXPECT_EQ(static_cast<int>(CallWithStackOffset(reinterpret_cast<const void*>(test_),
                                                       testArguments.bytes.data(), testArguments.size, offset)),
                  INT_MIN)
            << "offset " << offset;

        // This export takes no arguments, hence the null pointer and the size of 0. The returned
        // value is the address of a new string, which is freed below in each pass.
        char* version = reinterpret_cast<char*>(
            CallWithStackOffset(reinterpret_cast<const void*>(getVersionString_), nullptr, 0, offset));
        ASSERT_NE(version, nullptr) << "offset " << offset;
        EXPECT_STREQ(version, "1.2.0.0");
        CoTaskMemFree(version);
    }
}

}  // namespace
