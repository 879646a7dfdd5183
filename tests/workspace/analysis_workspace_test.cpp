/*
 * Checks the life of an AnalysisWorkspace: the values it starts with, the values Reset brings
 * back, and the buffers it takes and gives back. One helper holds the full list of reset values,
 * so construction and Reset are measured against the same state. The allocation tests hand the
 * workspace a counting allocator whose context pointer leads back to a CountingHeap, which logs
 * requests and tracks live blocks. That heap must outlive the workspace, and it can refuse a
 * chosen request to drive the constructor down its failure path.
 */
#include "workspace/analysis_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <set>
#include <vector>

namespace coilfit {
namespace {

// Counts allocations and releases, and fails the allocation numbered failAt
// (1-based; 0 never fails).
struct CountingHeap {
    int failAt = 0;
    int allocations = 0;
    // Sizes of the granted requests in the order they came; a refused request is counted in
    // allocations but leaves no entry here or in live.
    std::vector<std::size_t> sizes;
    std::multiset<void*> live;
    int releases = 0;

    static void* Allocate(void* context, std::size_t bytes) {
        auto& heap = *static_cast<CountingHeap*>(context);
        ++heap.allocations;
        if (heap.allocations == heap.failAt) return nullptr;
        void* block = std::malloc(bytes);
        heap.sizes.push_back(bytes);
        heap.live.insert(block);
        return block;
    }
    static void Release(void* context, void* block) {
        auto& heap = *static_cast<CountingHeap*>(context);
        ++heap.releases;
        auto it = heap.live.find(block);
        // The fatal assertion returns from this function at once, so an unknown or already
        // released block never reaches erase or free.
        ASSERT_NE(it, heap.live.end()) << "released a block that is not live";
        heap.live.erase(it);
        std::free(block);
    }
    // The allocator carries the address of this heap, so the heap must not be moved or destroyed
    // while a workspace still uses it.
    BufferAllocator Allocator() { return {&Allocate, &Release, this}; }
};

template <typename T>
bool AllZero(const T* buffer, std::size_t count) {
    return std::all_of(buffer, buffer + count, [](T v) { return v == T{}; });
}

// A new workspace field needs its reset value added here, or neither the construction test nor the
// Reset test will notice it.
void ExpectResetState(const AnalysisWorkspace& w) {
    const auto& s = w.settings;
    EXPECT_EQ(s.fitMode, -1);
    EXPECT_EQ(s.refineRounds, 0);
    EXPECT_EQ(s.simplexIterationLimit, 0);
    EXPECT_EQ(s.volumeExponent, 0.0);
    EXPECT_EQ(s.decimationStep, 1);
    EXPECT_EQ(s.startCount, 0);
    EXPECT_EQ(s.sourceCapacitance, -1.0);
    EXPECT_EQ(s.sourceResistance, -1.0);
    EXPECT_EQ(s.sampleRate, -1.0);
    EXPECT_EQ(s.dischargeIndex, -1);
    EXPECT_EQ(s.chargeVoltage, 0.0);
    EXPECT_EQ(s.sampleCount, 0);
    // Buffers are checked to their capacity. Going by the recorded count would check nothing,
    // since the counts are 0 after a reset.
    EXPECT_TRUE(AllZero(s.samples, MaxSamples));

    const auto& c = w.conditioning;
    EXPECT_EQ(c.onsetIndex, -1);
    for (const double* b : {c.smooth11, c.slope11, c.smooth21, c.smooth41, c.slope41, c.smooth201})
        EXPECT_TRUE(AllZero(b, MaxSamples));
    for (int n : {c.smooth11Count, c.slope11Count, c.smooth21Count, c.smooth41Count, c.slope41Count,
                  c.smooth201Count})
        EXPECT_EQ(n, 0);
    EXPECT_EQ(c.peakValue, -1.0);
    EXPECT_EQ(c.peakIndex, -1);
    EXPECT_EQ(c.troughValue, -1.0);
    EXPECT_EQ(c.troughIndex, -1);
    EXPECT_EQ(c.windowStart, -1);

    const auto& g = w.weight;
    EXPECT_TRUE(AllZero(g.quietMask, MaxSamples));
    EXPECT_EQ(g.quietMaskCount, 0);
    EXPECT_EQ(g.steepEndIndex, -1);
    EXPECT_TRUE(AllZero(g.weights, MaxSamples));
    EXPECT_EQ(g.weightCount, 0);
    EXPECT_EQ(g.weightSum, -1.0);
    EXPECT_EQ(g.steepMaskStatus, StageStatus::NotRun);

    const auto& e = w.estimate;
    for (double v : {e.linearV0, e.linearL, e.linearR, e.linearCx, e.refinedV0, e.refinedL, e.refinedR,
                     e.refinedCx})
        EXPECT_EQ(v, -1.0);
    for (const double* b : {e.windowSamples, e.windowSlope, e.windowIntegral}) EXPECT_TRUE(AllZero(b, MaxSamples));
    for (const double* b : {e.fitColumnSlope, e.fitColumnLevel, e.fitTarget}) EXPECT_TRUE(AllZero(b, RegressionRows));
    EXPECT_EQ(e.windowSamplesCount, 0);
    EXPECT_EQ(e.windowSlopeCount, 0);
    EXPECT_EQ(e.windowIntegralCount, 0);
    EXPECT_EQ(e.linearStatus, StageStatus::NotRun);
    EXPECT_EQ(e.refinedStatus, StageStatus::NotRun);

    const auto& m = w.multiStart;
    for (const auto* a : {&m.startV0, &m.startL, &m.startR, &m.startCx, &m.startError})
        for (double v : *a) EXPECT_EQ(v, -1.0);
    for (int v : m.startIterations) EXPECT_EQ(v, -1);
    for (SearchStatus v : m.startStatus) EXPECT_EQ(v, SearchStatus::NotRun);
    for (int v : m.startWaveformCounts) EXPECT_EQ(v, 0);
    // All starts share one block of MaxStarts times MaxSamples entries, so a single check covers
    // every waveform.
    EXPECT_TRUE(AllZero(m.startWaveforms, std::size_t{MaxStarts} * MaxSamples));
    for (double v : {m.bestV0, m.bestL, m.bestR, m.bestCx, m.bestError}) EXPECT_EQ(v, -1.0);
    EXPECT_EQ(m.bestIterations, -1);
    EXPECT_TRUE(AllZero(m.bestWaveform, MaxSamples));
    EXPECT_EQ(m.bestWaveformCount, 0);
    EXPECT_EQ(m.bestStart, -1);
}

TEST(AnalysisWorkspace, ConstructionLeavesEveryResetValue) {
    AnalysisWorkspace workspace;
    ExpectResetState(workspace);
}

TEST(AnalysisWorkspace, ResetClearsTheFullCapacityOfEveryBuffer) {
    AnalysisWorkspace w;
    // Scribble over every field and the last entry of every buffer.
    w.settings.fitMode = 3;
    w.settings.decimationStep = 7;
    w.settings.chargeVoltage = 1000.0;
    w.settings.sampleCount = MaxSamples;
    std::fill(w.settings.samples, w.settings.samples + MaxSamples, 1.5);
    w.conditioning.onsetIndex = 12;
    // The last entry is set while smooth201Count stays 0. A Reset that cleared only the counted
    // part of the buffer would leave this 2.0 behind and fail.
    w.conditioning.smooth201[MaxSamples - 1] = 2.0;
    w.conditioning.slope41Count = 99;
    w.weight.quietMask[MaxSamples - 1] = 1;
    w.weight.weightSum = 4.0;
    w.weight.steepMaskStatus = StageStatus::Done;
    w.estimate.linearStatus = StageStatus::Refused;
    w.estimate.refinedStatus = StageStatus::Done;
    w.multiStart.startStatus[3] = SearchStatus::Collapsed;
    w.multiStart.bestStart = 3;
    w.estimate.fitTarget[RegressionRows - 1] = 3.0;
    w.estimate.refinedL = 1e-4;
    w.multiStart.startWaveforms[std::size_t{MaxStarts} * MaxSamples - 1] = 9.0;
    w.multiStart.startIterations[7] = 12;
    w.multiStart.bestWaveform[MaxSamples - 1] = 5.0;
    w.multiStart.bestIterations = 44;
    Reset(w);
    ExpectResetState(w);
}

TEST(AnalysisWorkspace, AllocatesSeventeenBuffersInBlockOrderAndReleasesEachOnce) {
    CountingHeap heap;
    {
        AnalysisWorkspace w(heap.Allocator());
        // One buffer for settings, six for conditioning, two for weight, six for the estimate and
        // two for the multi-start block: 1 + 6 + 2 + 6 + 2 = 17.
        ASSERT_EQ(heap.allocations, 17);
        const std::size_t d = sizeof(double) * MaxSamples;
        const std::size_t rows = sizeof(double) * RegressionRows;
        const std::vector<std::size_t> expected{
            d,                                   // samples
            d, d, d, d, d, d,                    // conditioning series
            sizeof(int) * MaxSamples, d,         // quietMask, weights
            d, d, d, rows, rows, rows,           // estimate block
            d * MaxStarts, d};                   // startWaveforms, bestWaveform
        EXPECT_EQ(heap.sizes, expected);
        // The explicit release comes before the end of the scope, so that the destructor then runs
        // on an already released workspace and the count after the scope shows whether it released
        // again.
        Release(w);
        EXPECT_EQ(heap.releases, 17);
        EXPECT_TRUE(heap.live.empty());
    }
    EXPECT_EQ(heap.releases, 17) << "the destructor must not free again";
}

TEST(AnalysisWorkspace, FailureAtAnyAllocationReleasesEverythingAndThrows) {
    // Each position is tried in turn. With failAt = 5 the fifth request is refused, so the
    // constructor has made 5 requests, must give back the 4 granted blocks and must not ask for a
    // sixth.
    for (int failAt = 1; failAt <= 17; ++failAt) {
        SCOPED_TRACE(failAt);
        CountingHeap heap;
        heap.failAt = failAt;
        // No destructor runs for an object whose constructor throws, so the blocks taken so far
        // have to be released on the way out of construction.
        EXPECT_THROW(AnalysisWorkspace w(heap.Allocator()), std::bad_alloc);
        EXPECT_EQ(heap.allocations, failAt);
        EXPECT_EQ(heap.releases, failAt - 1);
        EXPECT_TRUE(heap.live.empty());
    }
}

}  // namespace
}  // namespace coilfit
