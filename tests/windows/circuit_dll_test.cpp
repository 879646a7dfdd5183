// coilfit_circuit.dll as a Windows host uses it: loaded with LoadLibrary,
// its two functions resolved by name and by ordinal and called through
// stdcall pointers; its results against the Linux library's on the corpus,
// its refusals, eight threads at once and host floating-point states.
#include <windows.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "circuit_exports/circuit_cases.h"
#include "coilfit_circuit.h"
#include "windows/host_fp_state.h"
#include "windows/stack_offset_call.h"

namespace {

using coilfit::testing::CircuitCase;

using FitFunction = int(__stdcall*)(const coilfit_circuit_problem*, coilfit_circuit_result*);
using StatusTextFunction = const char*(__stdcall*)(int);

constexpr char DllPath[] = COILFIT_CIRCUIT_DLL_PATH;
// The Linux results are read from this file by LinuxCases. The agreement test and the thread test
// both need it and fail with its path when it yields no cases.
constexpr char LinuxCasesPath[] = COILFIT_LINUX_CIRCUIT_CASES;

// Converts through void (*)() because GCC's cast-function-type warning accepts that type as a
// neutral step between unrelated function types. The address is unchanged, so a null from
// GetProcAddress stays null and SetUp can test for it.
template <typename Function>
Function As(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// Compares representations, not values: +0.0 and -0.0 count as different, and a NaN equals a NaN
// with the same bits.
bool SameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Loads the DLL anew for each test and releases it afterwards. The two function pointers point
// into module_, so they may be called only between SetUp and TearDown.
class CircuitDllHost : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(DllPath);
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, which
        // is why it checks module_ for null.
        ASSERT_NE(module_, nullptr) << DllPath << ": error " << GetLastError();
        fit_ = As<FitFunction>(GetProcAddress(module_, "coilfit_fit_circuit"));
        statusText_ = As<StatusTextFunction>(GetProcAddress(module_, "coilfit_circuit_status_text"));
        ASSERT_NE(fit_, nullptr);
        ASSERT_NE(statusText_, nullptr);
    }
    void TearDown() override {
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // One call in the test's own floating-point state and stack alignment. The result starts from
    // FreshResult, as in the direct calls below, so whole structures can be compared with memcmp.
    // The returned status must match the one stored in the result.
    coilfit_circuit_result Fit(const CircuitCase& c) const {
        const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        const int status = fit_(&problem, &result);
        EXPECT_EQ(status, result.status);
        return result;
    }

    HMODULE module_ = nullptr;
    FitFunction fit_ = nullptr;
    StatusTextFunction statusText_ = nullptr;
};

TEST_F(CircuitDllHost, ExportsResolveByNameAndByOrdinalToTheSameAddress) {
    const struct {
        const char* name;
        WORD ordinal;
    } exports[] = {{"coilfit_fit_circuit", 1}, {"coilfit_circuit_status_text", 2}};
    for (const auto& e : exports) {
        // The lookup by name serves as the reference for the lookup by ordinal. Hosts that link by
        // ordinal depend on these numbers staying fixed.
        const FARPROC byName = GetProcAddress(module_, e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(e.ordinal)), byName) << e.name;
    }
    // stdcall decoration appends the bytes of arguments, here 8 for two 32-bit pointers. Neither
    // decorated form may be exported, nor the loader's entry point.
    for (const char* absent : {"coilfit_fit_circuit@8", "_coilfit_fit_circuit@8", "DllMain", "DllMain@12"})
        EXPECT_EQ(GetProcAddress(module_, absent), nullptr) << absent;
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(3)), nullptr);
    EXPECT_STREQ(statusText_(COILFIT_CIRCUIT_NO_RINGING), "no-ringing");
    // A code outside the known statuses must still give a readable text, not a null pointer.
    EXPECT_STREQ(statusText_(1000), "unknown-status");
}

// ---------------------------------------------------------------- Linux versus Windows

std::vector<CircuitCase> LinuxCases() {
    std::ifstream in(LinuxCasesPath);
    std::vector<CircuitCase> cases;
    // A missing file and an unreadable one both end as an empty vector. Records parsed before a
    // failure are dropped, so no test runs on part of the corpus; callers assert that the vector
    // is not empty.
    if (!in || !coilfit::testing::ReadCircuitCases(in, cases)) cases.clear();
    return cases;
}

// Per quantity: the largest relative difference and the largest difference
// in units of the Linux sigma, with the record where each occurred.
struct Agreement {
    // Both maxima start at zero and are replaced only by something strictly larger. On a tie the
    // first record keeps its place, and an empty record name means that no difference above zero
    // was seen.
    explicit Agreement(const char* name) : quantity(name) {}
    const char* quantity;
    double relative = 0.0, sigmas = 0.0;
    std::string relativeAt, sigmasAt;
    int identical = 0, compared = 0;
};

// Adds one quantity of one record to its row. For 2.0 on Linux, 2.000001 on Windows and a sigma of
// 0.01, the relative difference is about 5e-7 and the difference in sigma 1e-4, which is within
// AgreementSigmas.
void Compare(Agreement& a, const std::string& record, double onLinux, double windows, double sigma) {
    ++a.compared;
    // Identical bits need no arithmetic, so equal values count as agreeing even where sigma is
    // zero.
    if (SameBits(onLinux, windows)) {
        ++a.identical;
        return;
    }
    const double scale = std::fmax(std::fabs(onLinux), std::fabs(windows));
    // Two zeros of opposite sign get here with a scale of zero; the test avoids dividing zero by
    // zero.
    const double relative = scale > 0.0 ? std::fabs(windows - onLinux) / scale : 0.0;
    // Without a positive sigma there is no yardstick, so a value that differs counts as infinitely
    // far off and fails the limit if its record is steady.
    const double sigmas = sigma > 0.0 ? std::fabs(windows - onLinux) / sigma : INFINITY;
    if (relative > a.relative) a.relative = relative, a.relativeAt = record;
    if (sigmas > a.sigmas) a.sigmas = sigmas, a.sigmasAt = record;
}

// The agreement required, in sigma, and the steadiness a record's fit must
// show on Linux for it to be required: a one-ulp change of every sample
// moving L, R and Cx by a tenth of that at most, and keeping the status.
constexpr double AgreementSigmas = 1e-3;
// A tenth of AgreementSigmas. If one limit changes, the other should follow, or the steadiness
// rule described above no longer holds.
constexpr double SteadyUlpShift = 1e-4;

bool Steady(const CircuitCase& c) {
    if (c.ulpChangesStatus) return false;
    for (double shift : c.ulpShift) {
        // Written as a negated comparison so that a NaN shift makes the record unsteady; a plain
        // greater-than would let it through.
        if (!(shift <= SteadyUlpShift)) return false;
    }
    return true;
}

// The results the Linux library gave for the corpus in this test run: on
// every record whose fit is steady, the same status and verdict, and L, R
// and Cx within a thousandth of their sigma. A fit that a one-ulp change of
// its record already moves further is listed with both shifts. Prints the
// agreement table and the time per fit.
TEST_F(CircuitDllHost, AgreesWithTheLinuxLibraryWithinAThousandthOfSigmaOverTheCorpus) {
    const std::vector<CircuitCase> cases = LinuxCases();
    ASSERT_FALSE(cases.empty()) << "no Linux results at " << LinuxCasesPath;
    Agreement steady[] = {Agreement("L"), Agreement("R"), Agreement("Cx")};
    Agreement all[] = {Agreement("L"), Agreement("R"), Agreement("Cx")};
    // The counter is read right before and right after the loop of fits, and the results are kept
    // for later, so comparing and reporting do not enter the time per fit.
    LARGE_INTEGER frequency{}, start{}, end{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    std::vector<coilfit_circuit_result> results;
    for (const CircuitCase& c : cases) results.push_back(Fit(c));
    QueryPerformanceCounter(&end);
    int steadyRecords = 0;
    std::string unsteady;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CircuitCase& c = cases[i];
        const coilfit_circuit_result& onLinux = c.result;
        const coilfit_circuit_result& r = results[i];
        SCOPED_TRACE(c.name);
        // Steadiness was measured on Linux and comes with the record, so what the DLL returns has
        // no influence on which records are held to the limit.
        const bool required = Steady(c);
        steadyRecords += required ? 1 : 0;
        if (required) {
            EXPECT_EQ(r.status, onLinux.status);
            EXPECT_EQ(r.good, onLinux.good);
            EXPECT_STREQ(r.verdict, onLinux.verdict) << r.message;
        }
        // With any other status from the DLL the parameters are not compared. On a steady record
        // such a status is still caught by the status check above if Linux gave a different one.
        const bool values = r.status == COILFIT_CIRCUIT_FITTED || r.status == COILFIT_CIRCUIT_NO_CONVERGENCE;
        if (values) {
            // These arrays and the two tables of Agreement share the index k, in the order L, R,
            // Cx; a change of order must be made in all of them.
            const double windows[3] = {r.L, r.R, r.Cx}, expected[3] = {onLinux.L, onLinux.R, onLinux.Cx};
            const double sigma[3] = {onLinux.sigmaL, onLinux.sigmaR, onLinux.sigmaCx};
            for (int k = 0; k < 3; ++k) {
                // Every compared record enters the printed table of all records, but only steady
                // ones enter the table that the limit is applied to.
                Compare(all[k], c.name, expected[k], windows[k], sigma[k]);
                if (required) Compare(steady[k], c.name, expected[k], windows[k], sigma[k]);
            }
        }
        if (!required) {
            double shift[3];
            // Gives the distance between the two platforms in the same three quantities as
            // ulpShift, so the line shows side by side what one ulp does on Linux and what the
            // change of platform does.
            coilfit::testing::SigmaShifts(onLinux, r, shift);
            char line[256];
            std::snprintf(line, sizeof line,
                          "  %-22s one ulp on Linux: %s%.3g %.3g %.3g sigma; Win32: %s%.3g %.3g %.3g sigma\n",
                          c.name.c_str(), c.ulpChangesStatus ? "status changes, " : "", c.ulpShift[0], c.ulpShift[1],
                          c.ulpShift[2], r.status != onLinux.status ? "status differs, " : "", shift[0], shift[1],
                          shift[2]);
            unsteady += line;
        }
    }
    // Ticks over ticks per second give seconds, and 1e3 makes them milliseconds: 5,000,000 ticks
    // at 10 MHz over 100 records print as 5.00 ms per fit.
    std::printf("%zu records, %.2f ms per fit under this host\n", cases.size(),
                1e3 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart) /
                    static_cast<double>(cases.size()));
    std::printf("%d records with a steady fit:\n", steadyRecords);
    std::printf("quantity  identical  largest relative difference      largest difference in sigma\n");
    // The arrays decay to pointers, which lets the comparison with steady below tell which table
    // was just printed and put the heading between the two.
    for (const Agreement* table : {steady, all}) {
        for (int k = 0; k < 3; ++k) {
            const Agreement& a = table[k];
            std::printf("%-8s  %3d of %-3d  %-10.3g %-21s %-10.3g %s\n", a.quantity, a.identical, a.compared,
                        a.relative, a.relativeAt.c_str(), a.sigmas, a.sigmasAt.c_str());
        }
        if (table == steady) std::printf("all records:\n");
    }
    std::printf("fits that move further under a one-ulp change of the record than required here:\n%s",
                unsteady.c_str());
    // The table of all records is informative only; a large difference on an unsteady record does
    // not fail the test.
    for (const Agreement& a : steady) EXPECT_LE(a.sigmas, AgreementSigmas) << a.quantity << " at " << a.sigmasAt;
    // Most of the corpus must carry the check.
    EXPECT_GE(4 * steadyRecords, 3 * static_cast<int>(cases.size()));
}

// ---------------------------------------------------------------- refusals

TEST_F(CircuitDllHost, RefusesEachMalformedCallAsTheLinuxLibraryDoes) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    for (const coilfit::testing::RefusedCall& call : coilfit::testing::RefusedCalls()) {
        SCOPED_TRACE(call.name);
        coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        // Each case starts from a fresh problem and result, so what one case spoils does not carry
        // over to the next.
        call.spoil(problem, result);
        // Copied after spoil, which may itself change the result. The comparison below then shows
        // only what the DLL wrote.
        const coilfit_circuit_result before = result;
        const int status = fit_(call.nullProblem ? nullptr : &problem, call.nullResult ? nullptr : &result);
        EXPECT_EQ(status, call.status) << statusText_(status);
        // A null verdict marks a refusal that must leave the result untouched, to the last byte.
        // In the other cases the refusal is reported in the result itself.
        if (call.verdict == nullptr) {
            EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0) << "a refused result was written";
        } else {
            EXPECT_STREQ(result.verdict, call.verdict);
            // rfind with position 0 tests for a prefix: the message must begin with the verdict, a
            // colon and a space.
            EXPECT_EQ(std::string(result.message).rfind(std::string(call.verdict) + ": ", 0), 0u) << result.message;
        }
    }
}

// The problem's size is all that is read of a problem the library does not
// know: one that ends right after it, at the end of a committed page
// followed by an inaccessible one, is refused without a fault.
TEST_F(CircuitDllHost, ReadsOnlyTheSizeOfAProblemOfUnknownSize) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const SIZE_T page = system.dwPageSize;
    // Reserves two adjacent pages and commits just the first one below, so the second is certain
    // to fault when touched.
    auto* pages = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(pages, nullptr);
    ASSERT_NE(VirtualAlloc(pages, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // The last four bytes of the committed page: with pages of 4096 bytes, offsets 4092 to 4095.
    // Reading any field beyond the size would cross into the inaccessible page.
    unsigned int* size = reinterpret_cast<unsigned int*>(pages + page - sizeof(unsigned int));
    *size = 4;
    coilfit_circuit_result result = coilfit::testing::FreshResult();
    EXPECT_EQ(fit_(reinterpret_cast<const coilfit_circuit_problem*>(size), &result), COILFIT_CIRCUIT_UNKNOWN_SIZE);
    EXPECT_STREQ(result.verdict, "unknown-size");
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation, committed page
    // included.
    VirtualFree(pages, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------- threads

TEST_F(CircuitDllHost, EightThreadsAtOnceGiveTheBitsOfOneAfterAnother) {
    std::vector<CircuitCase> cases = LinuxCases();
    ASSERT_FALSE(cases.empty()) << "no Linux results at " << LinuxCasesPath;
    std::vector<coilfit_circuit_result> serial;
    for (const CircuitCase& c : cases) serial.push_back(Fit(c));
    constexpr int Threads = 8;
    // All result vectors get their full size before a thread starts. Each thread then writes to
    // its own vector without reallocation, and the cases are only read, so no lock is needed.
    std::vector<std::vector<coilfit_circuit_result>> parallel(Threads, std::vector<coilfit_circuit_result>(cases.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<coilfit_circuit_result>& mine = parallel[static_cast<std::size_t>(t)];
            for (std::size_t k = 0; k < cases.size(); ++k) {
                // Each thread its own order, so that different records overlap.
                const std::size_t i = (k + static_cast<std::size_t>(t) * 5) % cases.size();
                // The problem is built from a shared case but is local to the thread. With 100
                // records, thread 2 begins at record 10 and wraps around, visiting each record
                // once.
                const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(cases[i]);
                mine[i] = coilfit::testing::FreshResult();
                fit_(&problem, &mine[i]);
            }
        });
    }
    // No result may be read before its thread has finished, so the comparison waits for all of
    // them.
    for (std::thread& t : threads) t.join();
    int differing = 0;
    for (int t = 0; t < Threads; ++t) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Covers the whole structure, texts as well as numbers, so the smallest dependence on
            // another thread's work shows.
            const bool same = std::memcmp(&parallel[static_cast<std::size_t>(t)][i], &serial[i], sizeof serial[i]) == 0;
            differing += same ? 0 : 1;
            EXPECT_TRUE(same) << "thread " << t << ", " << cases[i].name;
        }
    }
    std::printf("%d threads x %zu records: %d results differ from the serial calls\n", Threads, cases.size(), differing);
}

// ---------------------------------------------------------------- host floating-point state

TEST_F(CircuitDllHost, ResultsAndHostStateDoNotDependOnTheHostFpState) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    const coilfit_circuit_result reference = Fit(c);
    // The reference must be a completed fit; comparing refusals would say little about the
    // arithmetic.
    ASSERT_EQ(reference.status, COILFIT_CIRCUIT_FITTED) << reference.message;
    const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
    for (const coilfit::testing::HostMode& mode : coilfit::testing::HostModes) {
        SCOPED_TRACE(mode.name);
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        // From here to the restoring call, the thread runs in the host's mode. Results are only
        // stored in between, and the checks come afterwards, so that GoogleTest does not format or
        // compare under an unusual rounding or exception setting.
        const coilfit::testing::FpState own = coilfit::testing::ReadFpState();
        coilfit::testing::WriteFpState(mode.state);
        fit_(&problem, &result);
        const coilfit::testing::FpState after = coilfit::testing::ReadFpState();
        // The low six bits of the x87 status word are the exception flags. The mask drops the
        // condition codes and the stack top.
        const auto flags = static_cast<std::uint16_t>(coilfit::testing::ReadX87Status() & 0x3F);
        coilfit::testing::WriteFpState(own);
        EXPECT_EQ(std::memcmp(&result, &reference, sizeof result), 0) << result.L << " against " << reference.L;
        EXPECT_EQ(after.x87Control, mode.state.x87Control);
        EXPECT_EQ(after.mxcsr, mode.state.mxcsr);
        EXPECT_EQ(flags, 0);
    }
}

// ---------------------------------------------------------------- stack alignment

TEST_F(CircuitDllHost, BothExportsWorkFromAStackWithOnlyFourByteAlignment) {
    const CircuitCase c = coilfit::testing::SyntheticCase();
    const coilfit_circuit_result reference = Fit(c);
    const coilfit_circuit_problem problem = coilfit::testing::ProblemOf(c);
    // These are the four positions that a stack aligned to 4 bytes can have within a 16-byte
    // block, the alignment that aligned SSE accesses need.
    for (std::uint32_t offset : {0u, 4u, 8u, 12u}) {
        coilfit_circuit_result result = coilfit::testing::FreshResult();
        coilfit::testing::StackArguments fitArguments;
        // Arguments are pushed in the order of the declaration, problem first, as
        // CalcLRStackArguments does for the other DLL.
        fitArguments.Push(&problem);
        fitArguments.Push(&result);
        const auto status = static_cast<int>(CallWithStackOffset(reinterpret_cast<const void*>(fit_),
                                                                 fitArguments.bytes.data(), fitArguments.size, offset));
        EXPECT_EQ(status, COILFIT_CIRCUIT_FITTED) << "offset " << offset;
        EXPECT_EQ(std::memcmp(&result, &reference, sizeof result), 0) << "offset " << offset;

        coilfit::testing::StackArguments textArguments;
        textArguments.Push(COILFIT_CIRCUIT_TOO_MANY_SAMPLES);
        // The helper returns the raw return value, which for this export is the address of the
        // text.
        const auto* text = reinterpret_cast<const char*>(CallWithStackOffset(
            reinterpret_cast<const void*>(statusText_), textArguments.bytes.data(), textArguments.size, offset));
        EXPECT_STREQ(text, "too-many-samples") << "offset " << offset;
    }
}

}  // namespace
