// Internal header, not for hosts: the per-call record of one analysis.
#pragma once

#include <array>
#include <cstddef>

#include "common/constants.h"

namespace coilfit {

inline constexpr int MaxSamples = MaxRecordSamples;  // capacity of every per-sample buffer
inline constexpr int RegressionRows = 101;  // rows of the linear regression
// Fewest samples a record, a filtered series or a fit window may hold for the
// stages to work on it.
inline constexpr int MinimumSeriesSamples = 101;
inline constexpr int MaxStarts = 8;         // simplex start slots

// Threshold below which V0, L or R count as vanishing (2^-52).
inline constexpr double Epsilon = 2.220446049250313e-16;

// The status a stage returned, kept in its block so that a reader of the
// workspace learns why a stage gave nothing without re-deriving its guards.
enum class StageStatus : int {
    Refused = -1,  // the stage refused its inputs and left its reset or refusal values
    Done = 0,      // the stage ran
    NotRun = 1,    // reset value: the stage has not been called
};

// What one simplex start came to.
enum class SearchStatus : int {
    WindowTooShort = -2,  // refused by the final stage: fewer than MinimumSeriesSamples from windowStart to troughIndex
    Refused = -1,         // the search refused its inputs: starting point, Cx 0, error 0, iterations 0
    Collapsed = 0,        // ended by the collapse test
    IterationLimit = 1,   // took simplexIterationLimit iterations without collapsing
    NotRun = 2,           // reset value: no search in this slot
};

// Where the workspace takes its storage from. `allocate` returns nullptr on
// failure; tests substitute an allocator that fails on a chosen allocation.
struct BufferAllocator {
    void* (*allocate)(void* context, std::size_t bytes);
    void (*release)(void* context, void* block);
    void* context;
};

// The process heap (std::malloc / std::free).
void* AllocateFromHeap(void* context, std::size_t bytes);
void ReleaseToHeap(void* context, void* block);
inline constexpr BufferAllocator HeapBufferAllocator{&AllocateFromHeap, &ReleaseToHeap, nullptr};
const BufferAllocator& DefaultBufferAllocator();

struct AnalysisSettings {
    int fitMode;
    int refineRounds;
    int simplexIterationLimit;
    double volumeExponent;
    int decimationStep;
    int startCount;
    double sourceCapacitance;  // F
    double sourceResistance;   // ohm
    double sampleRate;         // samples per second
    int dischargeIndex;
    double chargeVoltage;      // V, a whole number
    double* samples;           // MaxSamples
    int sampleCount;
};

struct ConditioningBlock {
    int onsetIndex;
    double* smooth11;
    int smooth11Count;
    double* slope11;  // V/s
    int slope11Count;
    double* smooth21;
    int smooth21Count;
    double* smooth41;
    int smooth41Count;
    double* slope41;  // V/s
    int slope41Count;
    double* smooth201;
    int smooth201Count;
    double peakValue;
    int peakIndex;
    double troughValue;
    int troughIndex;
    int windowStart;
};

struct WeightBlock {
    int* quietMask;  // 1 usable, 0 steep
    int quietMaskCount;
    int steepEndIndex;
    double* weights;
    int weightCount;
    double weightSum;
    StageStatus steepMaskStatus;  // BuildSteepMask
};

struct EstimateBlock {
    double linearV0, linearL, linearR, linearCx;
    double refinedV0, refinedL, refinedR, refinedCx;
    double* windowSamples;
    int windowSamplesCount;
    double* windowSlope;
    int windowSlopeCount;
    double* windowIntegral;
    int windowIntegralCount;
    double* fitColumnSlope;  // RegressionRows
    double* fitColumnLevel;  // RegressionRows
    double* fitTarget;       // RegressionRows
    StageStatus linearStatus;   // EstimateLinear
    // RefineCoordinates; Done also when it passes the linear estimate on
    // unrefined (fit modes 0 and 2, or no usable linear estimate).
    StageStatus refinedStatus;
};

struct MultiStartBlock {
    std::array<double, MaxStarts> startV0, startL, startR, startCx, startError;
    std::array<int, MaxStarts> startIterations;
    std::array<SearchStatus, MaxStarts> startStatus;
    double* startWaveforms;  // MaxStarts x MaxSamples; slice k starts at k * MaxSamples
    std::array<int, MaxStarts> startWaveformCounts;
    double bestV0, bestL, bestR, bestCx, bestError;
    int bestIterations;
    double* bestWaveform;
    int bestWaveformCount;
    int bestStart;  // the start the result block was taken from; -1 on the direct path and at reset
};

// The five blocks in their fixed order. Construction allocates all 17 buffers
// (1,345,912 bytes) and resets every block (the only time the buffers are
// cleared whole, which the heap's calloc does); if one allocation fails, everything allocated so far is
// released and std::bad_alloc propagates (in a build without exceptions the
// workspace is left without buffers instead: see HoldsBuffers). The
// destructor releases.
struct AnalysisWorkspace {
    AnalysisSettings settings;
    ConditioningBlock conditioning;
    WeightBlock weight;
    EstimateBlock estimate;
    MultiStartBlock multiStart;
    BufferAllocator allocator;

    explicit AnalysisWorkspace(const BufferAllocator& allocator = DefaultBufferAllocator());
    ~AnalysisWorkspace();
    AnalysisWorkspace(const AnalysisWorkspace&) = delete;
    AnalysisWorkspace& operator=(const AnalysisWorkspace&) = delete;
};

// False for a workspace whose construction failed; only a build without
// exceptions can see one.
bool HoldsBuffers(const AnalysisWorkspace& workspace);

// Every field to its reset value and every buffer cleared to its capacity.
void Reset(AnalysisWorkspace& workspace);
// The same state from a workspace that was reset whole once and since then
// used only by analyses, which write below the counts they record: only the
// leading entries up to the largest count are cleared. A workspace reused
// for a stream of analyses so costs what the last one touched.
void ResetUsed(AnalysisWorkspace& workspace);
void Reset(AnalysisSettings& block);
void Reset(ConditioningBlock& block);
void Reset(WeightBlock& block);
void Reset(EstimateBlock& block);
void Reset(MultiStartBlock& block);

// Frees every buffer once and leaves null pointers behind, so a second
// release (the destructor after an explicit one) frees nothing.
void Release(AnalysisWorkspace& workspace);
void Release(AnalysisSettings& block, const BufferAllocator& allocator);
void Release(ConditioningBlock& block, const BufferAllocator& allocator);
void Release(WeightBlock& block, const BufferAllocator& allocator);
void Release(EstimateBlock& block, const BufferAllocator& allocator);
void Release(MultiStartBlock& block, const BufferAllocator& allocator);

}  // namespace coilfit
