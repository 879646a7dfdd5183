// Reused workspaces: an analysis in a workspace that served other analyses
// before leaves exactly the state it leaves in a new one, and the pool hands
// out, keeps and releases workspaces without loss or growth.
#include "workspace/workspace_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "conditioning/run_analysis.h"
#include "estimation/final_stage.h"
#include "exports/calc_l_r.h"
#include "support/synthetic_record.h"
#include "windows/calc_l_r_cases.h"

namespace coilfit {
namespace {

// Comparing bit patterns is stricter than == on doubles: 0.0 and -0.0 differ, while a NaN equals
// another with the same bits.
void AppendBits(std::vector<std::uint64_t>& bits, double v) { bits.push_back(std::bit_cast<std::uint64_t>(v)); }
// Going through uint32_t keeps the upper half zero: -1 becomes 0x00000000FFFFFFFF instead of being
// sign-extended.
void AppendBits(std::vector<std::uint64_t>& bits, int v) { bits.push_back(static_cast<std::uint32_t>(v)); }

template <typename T>
void AppendBuffer(std::vector<std::uint64_t>& bits, const T* buffer, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) AppendBits(bits, buffer[k]);
}

// Every field and every buffer entry to its capacity, in block order.
std::vector<std::uint64_t> WorkspaceBits(const AnalysisWorkspace& w) {
    // A field added to the workspace must be appended here too, or the reuse tests cannot see a
    // stale value in it. The order only has to be the same for both sides of a comparison.
    std::vector<std::uint64_t> b;
    const AnalysisSettings& s = w.settings;
    for (int v : {s.fitMode, s.refineRounds, s.simplexIterationLimit, s.decimationStep, s.startCount,
                  s.dischargeIndex, s.sampleCount})
        AppendBits(b, v);
    for (double v : {s.volumeExponent, s.sourceCapacitance, s.sourceResistance, s.sampleRate, s.chargeVoltage})
        AppendBits(b, v);
    AppendBuffer(b, s.samples, MaxSamples);
    const ConditioningBlock& c = w.conditioning;
    for (int v : {c.onsetIndex, c.smooth11Count, c.slope11Count, c.smooth21Count, c.smooth41Count, c.slope41Count,
                  c.smooth201Count, c.peakIndex, c.troughIndex, c.windowStart})
        AppendBits(b, v);
    AppendBits(b, c.peakValue);
    AppendBits(b, c.troughValue);
    for (const double* buffer : {c.smooth11, c.slope11, c.smooth21, c.smooth41, c.slope41, c.smooth201})
        AppendBuffer(b, buffer, MaxSamples);
    const WeightBlock& g = w.weight;
    for (int v : {g.quietMaskCount, g.steepEndIndex, g.weightCount}) AppendBits(b, v);
    AppendBits(b, g.weightSum);
    // AppendBits takes double or int, and a scoped enumeration converts to neither by itself,
    // hence the casts of the status fields.
    AppendBits(b, static_cast<int>(g.steepMaskStatus));
    AppendBuffer(b, g.quietMask, MaxSamples);
    AppendBuffer(b, g.weights, MaxSamples);
    const EstimateBlock& e = w.estimate;
    for (double v : {e.linearV0, e.linearL, e.linearR, e.linearCx, e.refinedV0, e.refinedL, e.refinedR,
                     e.refinedCx})
        AppendBits(b, v);
    for (int v : {e.windowSamplesCount, e.windowSlopeCount, e.windowIntegralCount,
                  static_cast<int>(e.linearStatus), static_cast<int>(e.refinedStatus)})
        AppendBits(b, v);
    for (const double* buffer : {e.windowSamples, e.windowSlope, e.windowIntegral}) AppendBuffer(b, buffer, MaxSamples);
    for (const double* buffer : {e.fitColumnSlope, e.fitColumnLevel, e.fitTarget})
        AppendBuffer(b, buffer, RegressionRows);
    const MultiStartBlock& m = w.multiStart;
    for (const auto* a : {&m.startV0, &m.startL, &m.startR, &m.startCx, &m.startError}) AppendBuffer(b, a->data(), MaxStarts);
    AppendBuffer(b, m.startIterations.data(), MaxStarts);
    AppendBuffer(b, m.startWaveformCounts.data(), MaxStarts);
    for (SearchStatus status : m.startStatus) AppendBits(b, static_cast<int>(status));
    AppendBits(b, m.bestStart);
    AppendBuffer(b, m.startWaveforms, std::size_t{MaxStarts} * MaxSamples);
    for (double v : {m.bestV0, m.bestL, m.bestR, m.bestCx, m.bestError}) AppendBits(b, v);
    AppendBits(b, m.bestIterations);
    AppendBits(b, m.bestWaveformCount);
    AppendBuffer(b, m.bestWaveform, MaxSamples);
    return b;
}

// Both the fresh and the reused workspace go through this one mapping of arguments, so a
// difference between them can only come from the workspace's earlier contents.
void Analyse(AnalysisWorkspace& w, const testing::CalcLRArguments& a) {
    RunAnalysis(w, a.dischargeIndex, a.auxInt[0], a.auxInt[1], a.auxInt[2], a.rateCode, a.auxReal[0], a.auxReal[1],
                a.auxReal[2], a.auxReal[3], a.voltageFactor[0], a.voltageFactor[1], a.voltageFactor[2],
                a.capacitanceCode, a.samples.data(), a.sampleCount, ToleranceDigits);
}

// Long, short, refused, poisoned and good records, in an order that puts
// every kind after every other.
std::vector<testing::CalcLRArguments> MixedRecords() {
    std::vector<testing::CalcLRArguments> records;
    for (const testing::CalcLRCase& c : testing::ComparisonCases()) records.push_back(c.arguments);
    for (const testing::CalcLRCase& c : testing::SweepCases(6)) records.push_back(c.arguments);
    // A copy of the first record cut to 150 samples, fewer than 201, with the discharge index set
    // to 20 so that it lies inside the shortened record.
    testing::CalcLRArguments under201 = records.front();
    under201.samples.resize(150);
    under201.sampleCount = 150;
    under201.dischargeIndex = 20;
    records.push_back(under201);
    const std::size_t n = records.size();
    // Appends the list in reverse: A B C becomes A B C C B A, so B follows A and A also follows B.
    // The count n is taken beforehand because the vector grows in the loop.
    for (std::size_t k = 0; k < n; ++k) records.push_back(records[n - 1 - k]);
    return records;
}

TEST(WorkspaceReuse, AnAnalysisLeavesTheStateItLeavesInANewWorkspace) {
    AnalysisWorkspace reused;
    for (const testing::CalcLRArguments& a : MixedRecords()) {
        SCOPED_TRACE(a.sampleCount);
        AnalysisWorkspace fresh;
        Analyse(fresh, a);
        Analyse(reused, a);
        // Fatal, because the reused workspace carries its state on to the next record and one
        // difference could show up again in all later comparisons.
        ASSERT_EQ(WorkspaceBits(reused), WorkspaceBits(fresh));
    }
}

TEST(WorkspaceReuse, NoStageWritesAtOrBeyondTheLargestCount) {
    // What ResetUsed relies on: past the largest recorded count every buffer
    // is still zero after an analysis, with all eight starts run as well.
    const std::vector<std::uint64_t> clean = WorkspaceBits(AnalysisWorkspace{});
    for (int starts : {1, MaxStarts}) {
        for (const testing::CalcLRArguments& a : MixedRecords()) {
            AnalysisWorkspace w;
            Analyse(w, a);
            if (starts > 1) {
                // The analysis has already filled the workspace, so only the final stage is run
                // again, now with MaxStarts starts, to put the waveforms of all starts to use.
                w.settings.startCount = starts;
                FinalStage(w);
            }
            ResetUsed(w);
            // WorkspaceBits reads to full capacity, so a value that a stage wrote past the largest
            // recorded count, and ResetUsed therefore left in place, shows up as a difference from
            // the clean state.
            ASSERT_EQ(WorkspaceBits(w), clean) << a.sampleCount << " samples, " << starts << " starts";
        }
    }
}

// malloc-backed allocator that fails its allocation number failAt (1-based,
// 0 never) and tracks what is live; safe for concurrent use.
struct CountingHeap {
    int failAt = 0;
    int allocations = 0;
    std::set<void*> live;
    // Guards the counters and the live set, since the threads of the concurrent test allocate
    // through one heap.
    std::mutex mutex;

    static void* Allocate(void* context, std::size_t bytes) {
        auto& heap = *static_cast<CountingHeap*>(context);
        const std::lock_guard<std::mutex> lock(heap.mutex);
        if (++heap.allocations == heap.failAt) return nullptr;
        void* block = std::malloc(bytes);
        if (block != nullptr) heap.live.insert(block);
        return block;
    }
    static void Release(void* context, void* block) {
        auto& heap = *static_cast<CountingHeap*>(context);
        const std::lock_guard<std::mutex> lock(heap.mutex);
        EXPECT_EQ(heap.live.erase(block), 1u) << "released a block that is not live";
        std::free(block);
    }
    // The pool keeps the address of this heap, so the tests declare the heap before the pool and
    // it is destroyed after it.
    BufferAllocator Allocator() { return {&Allocate, &Release, this}; }
};

// Buffers allocated for one workspace; the tests use it to turn allocation and block counts into
// numbers of workspaces.
constexpr int WorkspaceAllocations = 17;
// The bits of a NaN, put in the outputs before a call. An output that the call does not write
// keeps them, so a write missing in one of two calls shows in the comparison.
constexpr std::uint64_t Untouched = 0x7ff4'0bad'f00d'0003;

struct Outputs {
    double scalars[5];
    int iterations = -1;
    std::vector<double> waveform;

    explicit Outputs(std::size_t count) : waveform(count, std::bit_cast<double>(Untouched)) {
        for (double& v : scalars) v = std::bit_cast<double>(Untouched);
    }
    std::vector<std::uint64_t> Bits() const {
        std::vector<std::uint64_t> bits;
        for (double v : scalars) AppendBits(bits, v);
        AppendBits(bits, iterations);
        AppendBuffer(bits, waveform.data(), waveform.size());
        return bits;
    }
};

bool Call(WorkspacePool& pool, const testing::CalcLRArguments& a, Outputs& o) {
    return CalcLR(pool, a.dischargeIndex, a.auxInt[0], a.auxInt[1], a.auxInt[2], a.rateCode, a.auxReal[0],
                  a.auxReal[1], a.auxReal[2], a.auxReal[3], a.voltageFactor[0], a.voltageFactor[1],
                  a.voltageFactor[2], a.capacitanceCode, a.samples.data(), a.sampleCount, &o.scalars[0],
                  &o.scalars[1], &o.scalars[2], &o.scalars[3], &o.scalars[4], &o.iterations, o.waveform.data());
}

testing::CalcLRArguments Typical() { return testing::ComparisonCases().front().arguments; }

TEST(WorkspacePool, ASteadyStreamOfCallsAllocatesOneWorkspace) {
    CountingHeap heap;
    const testing::CalcLRArguments a = Typical();
    std::vector<std::uint64_t> first;
    {
        WorkspacePool pool(heap.Allocator());
        // The calls come one after another, so each finds the workspace the previous one gave
        // back. Without reuse, three calls would make 51 allocations instead of 17.
        for (int k = 0; k < 3; ++k) {
            Outputs o(a.samples.size());
            ASSERT_TRUE(Call(pool, a, o));
            if (k == 0) first = o.Bits();
            EXPECT_EQ(o.Bits(), first);
        }
        EXPECT_EQ(heap.allocations, WorkspaceAllocations);
        EXPECT_EQ(IdleWorkspaces(pool), 1);
    }
    EXPECT_TRUE(heap.live.empty()) << "the pool's destructor releases what it keeps";
}

TEST(WorkspacePool, ThousandsOfConcurrentCallsAllocateAtMostOneWorkspacePerThread) {
    constexpr int Threads = 8;
    constexpr int CallsPerThread = 1250;
    constexpr int FullEvery = 125;  // mostly quickly refused records, now and then a whole fit
    CountingHeap heap;
    WorkspacePool pool(heap.Allocator());
    const testing::CalcLRArguments full = Typical();
    // Keeps the size of the full record, so outputs of one length serve both kinds of call in the
    // threads.
    testing::CalcLRArguments flat = full;
    std::fill(flat.samples.begin(), flat.samples.end(), 0.0);
    Outputs fullReference(full.samples.size()), flatReference(flat.samples.size());
    // The references are computed before any thread starts, so later differences point to
    // concurrent use. The flat record must return true as well: being refused as a record is not a
    // failed call.
    ASSERT_TRUE(Call(pool, full, fullReference));
    ASSERT_TRUE(Call(pool, flat, flatReference));
    // Each thread counts in its own element and asserts nothing itself; the main thread reads the
    // counts after the joins, so no lock is needed.
    std::vector<int> mismatches(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < CallsPerThread; ++k) {
                // Each thread makes 10 full fits in its 1250 calls. Adding t shifts them: thread 0
                // has its first at k = 0, thread 1 at k = 124, so full and flat calls overlap.
                const bool whole = (k + t) % FullEvery == 0;
                Outputs o(full.samples.size());
                if (!Call(pool, whole ? full : flat, o) ||
                    o.Bits() != (whole ? fullReference : flatReference).Bits())
                    ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
    // At most 8 * 17 = 136 allocations. The workspace used for the references is back in the pool
    // before the threads start, so it counts within this limit.
    EXPECT_LE(heap.allocations, Threads * WorkspaceAllocations);
    // With all threads joined no workspace is in use, so every live block must belong to an idle
    // one: 3 idle workspaces would mean 51 live blocks.
    EXPECT_EQ(static_cast<int>(heap.live.size()), IdleWorkspaces(pool) * WorkspaceAllocations);
    // Empties the pool while it still exists, so the check below tests the draining itself and not
    // the pool's destructor.
    DrainWorkspacePool(pool);
    EXPECT_TRUE(heap.live.empty());
}

}  // namespace
}  // namespace coilfit
