#include "workspace/analysis_workspace.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace coilfit {
namespace {

// Stores a block of `count` T in `buffer`; false (buffer null) when the allocator fails.
template <typename T>
bool Allocate(T*& buffer, const BufferAllocator& allocator, std::size_t count) {
    // The block arrives uninitialised from an allocator such as malloc, so nothing may read it
    // before the Reset at the end of AcquireBuffers.
    buffer = static_cast<T*>(allocator.allocate(allocator.context, count * sizeof(T)));
    return buffer != nullptr;
}

template <typename T>
void Free(const BufferAllocator& allocator, T*& buffer) {
    // The null test means an allocator's release function never receives null, which matters when
    // Release runs over a workspace that was only partly allocated.
    if (buffer != nullptr) allocator.release(allocator.context, buffer);
    buffer = nullptr;
}

template <typename T>
void Clear(T* buffer, std::size_t count) {
    std::fill(buffer, buffer + count, T{});
}

constexpr std::size_t Samples = MaxSamples;
constexpr std::size_t Rows = RegressionRows;
// One allocation holds the waveforms of all starts: 8 x 8192 = 65536 doubles, so start 2 occupies
// entries 16384 to 24575.
constexpr std::size_t StartSamples = std::size_t{MaxStarts} * MaxSamples;

// Each block's buffers in order, stopping at the first that fails.
bool Allocate(AnalysisSettings& b, const BufferAllocator& a) { return Allocate(b.samples, a, Samples); }

bool Allocate(ConditioningBlock& b, const BufferAllocator& a) {
    // The && chain stops at the first failure, so later pointers keep the null they had from
    // construction and Release can tell what there is to free.
    return Allocate(b.smooth11, a, Samples) && Allocate(b.slope11, a, Samples) && Allocate(b.smooth21, a, Samples) &&
           Allocate(b.smooth41, a, Samples) && Allocate(b.slope41, a, Samples) && Allocate(b.smooth201, a, Samples);
}

bool Allocate(WeightBlock& b, const BufferAllocator& a) {
    return Allocate(b.quietMask, a, Samples) && Allocate(b.weights, a, Samples);
}

bool Allocate(EstimateBlock& b, const BufferAllocator& a) {
    return Allocate(b.windowSamples, a, Samples) && Allocate(b.windowSlope, a, Samples) &&
           Allocate(b.windowIntegral, a, Samples) && Allocate(b.fitColumnSlope, a, Rows) &&
           Allocate(b.fitColumnLevel, a, Rows) && Allocate(b.fitTarget, a, Rows);
}

bool Allocate(MultiStartBlock& b, const BufferAllocator& a) {
    return Allocate(b.startWaveforms, a, StartSamples) && Allocate(b.bestWaveform, a, Samples);
}

// All 17 buffers in block order, then every block reset; on a failure
// everything allocated so far is released and the buffers are left null.
// The heap's buffers come cleared, so they are reset as used ones with every
// count zero: pages no analysis reaches are then never touched, and a fresh
// process does not fault in all of them (most of a one-record tool's
// set-up). Another allocator's buffers are cleared whole.
bool AcquireBuffers(AnalysisWorkspace& w) {
    const BufferAllocator& a = w.allocator;
    if (Allocate(w.settings, a) && Allocate(w.conditioning, a) && Allocate(w.weight, a) && Allocate(w.estimate, a) &&
        Allocate(w.multiStart, a)) {
        if (a.allocate == &AllocateFromHeap) {
            ResetUsed(w);
        } else {
            Reset(w);
        }
        return true;
    }
    Release(w);
    return false;
}

}  // namespace

// The C heap rather than operator new: the library built without exceptions
// (the Windows DLL) then needs nothing of the C++ runtime's exception support.
// Cleared, as every buffer's reset value is zero (AcquireBuffers).
void* AllocateFromHeap(void*, std::size_t bytes) { return std::calloc(1, bytes); }
void ReleaseToHeap(void*, void* block) { std::free(block); }

const BufferAllocator& DefaultBufferAllocator() { return HeapBufferAllocator; }

// The allocator is copied into the workspace, but its context pointer is not duplicated: whatever
// it points to must outlive the workspace, because the destructor passes it to release.
AnalysisWorkspace::AnalysisWorkspace(const BufferAllocator& bufferAllocator)
    : settings{}, conditioning{}, weight{}, estimate{}, multiStart{}, allocator(bufferAllocator) {
#if defined(__cpp_exceptions)
    // When a constructor throws, the destructor of that object does not run, so the cleanup has to
    // have happened inside AcquireBuffers already.
    if (!AcquireBuffers(*this)) throw std::bad_alloc();
#else
    // A failure is not reported here. The caller must ask HoldsBuffers before using or resetting
    // the workspace.
    AcquireBuffers(*this);
#endif
}

// One pointer answers for all 17, because a failed construction releases every buffer, including
// this one, which is allocated first. It also turns false after an explicit Release.
bool HoldsBuffers(const AnalysisWorkspace& workspace) { return workspace.settings.samples != nullptr; }

AnalysisWorkspace::~AnalysisWorkspace() { Release(*this); }

namespace {

// The block resets clear the leading `extent` entries of every per-sample
// buffer (and every RegressionRows buffer whole); the entries beyond are
// zero already.
void ResetPart(AnalysisSettings& b, std::size_t extent) {
    b.fitMode = -1;
    b.refineRounds = 0;
    b.simplexIterationLimit = 0;
    b.volumeExponent = 0.0;
    b.decimationStep = 1;
    b.startCount = 0;
    b.sourceCapacitance = -1.0;
    b.sourceResistance = -1.0;
    b.sampleRate = -1.0;
    b.dischargeIndex = -1;
    b.chargeVoltage = 0.0;
    Clear(b.samples, extent);
    b.sampleCount = 0;
}

// The counts are zeroed along with the data, so UsedExtent has to be evaluated before any block is
// reset.
void ResetPart(ConditioningBlock& b, std::size_t extent) {
    b.onsetIndex = -1;
    Clear(b.smooth11, extent);
    b.smooth11Count = 0;
    Clear(b.slope11, extent);
    b.slope11Count = 0;
    Clear(b.smooth21, extent);
    b.smooth21Count = 0;
    Clear(b.smooth41, extent);
    b.smooth41Count = 0;
    Clear(b.slope41, extent);
    b.slope41Count = 0;
    Clear(b.smooth201, extent);
    b.smooth201Count = 0;
    b.peakValue = -1.0;
    b.peakIndex = -1;
    b.troughValue = -1.0;
    b.troughIndex = -1;
    b.windowStart = -1;
}

void ResetPart(WeightBlock& b, std::size_t extent) {
    Clear(b.quietMask, extent);
    b.quietMaskCount = 0;
    b.steepEndIndex = -1;
    Clear(b.weights, extent);
    b.weightCount = 0;
    b.weightSum = -1.0;
    // Needs setting explicitly: the zero left by value initialisation would read as Done. The
    // search statuses have the same trap, where zero means Collapsed.
    b.steepMaskStatus = StageStatus::NotRun;
}

void ResetPart(EstimateBlock& b, std::size_t extent) {
    b.linearV0 = b.linearL = b.linearR = b.linearCx = -1.0;
    b.refinedV0 = b.refinedL = b.refinedR = b.refinedCx = -1.0;
    Clear(b.windowSamples, extent);
    b.windowSamplesCount = 0;
    Clear(b.windowSlope, extent);
    b.windowSlopeCount = 0;
    Clear(b.windowIntegral, extent);
    b.windowIntegralCount = 0;
    // The regression columns have no recorded count and hold 101 rows, fewer than a per-sample
    // extent may be, so they are cleared by their own size.
    Clear(b.fitColumnSlope, Rows);
    Clear(b.fitColumnLevel, Rows);
    Clear(b.fitTarget, Rows);
    b.linearStatus = StageStatus::NotRun;
    b.refinedStatus = StageStatus::NotRun;
}

// Slice k is cleared when its start ran (a non-zero count), or always for
// the full reset (extent Samples).
void ResetPart(MultiStartBlock& b, std::size_t extent) {
    b.startV0.fill(-1.0);
    b.startL.fill(-1.0);
    b.startR.fill(-1.0);
    b.startCx.fill(-1.0);
    b.startError.fill(-1.0);
    // -1 keeps an unused slot apart from a refused search, which records 0 iterations.
    b.startIterations.fill(-1);
    b.startStatus.fill(SearchStatus::NotRun);
    for (std::size_t k = 0; k < MaxStarts; ++k) {
        // Reads the counts of the last analysis, hence the fill that zeroes them comes only after
        // this loop. The whole extent is cleared rather than the slice's own count; that costs a
        // little more but covers every entry the slice can have used.
        if (extent == Samples || b.startWaveformCounts[k] != 0) Clear(b.startWaveforms + k * Samples, extent);
    }
    b.startWaveformCounts.fill(0);
    b.bestV0 = b.bestL = b.bestR = b.bestCx = b.bestError = -1.0;
    b.bestIterations = -1;
    Clear(b.bestWaveform, extent);
    b.bestWaveformCount = 0;
    b.bestStart = -1;
}

// The most leading entries of any per-sample buffer that the last analysis
// can have written: every stage writes below the count it records.
std::size_t UsedExtent(const AnalysisWorkspace& w) {
    const ConditioningBlock& c = w.conditioning;
    const WeightBlock& g = w.weight;
    const EstimateBlock& e = w.estimate;
    const MultiStartBlock& m = w.multiStart;
    // Takes one maximum for all buffers instead of one per buffer. With 5000 samples, a longest
    // filtered series of 4990 and a window of 1200, the extent is 5000 and entries 0 to 4999 are
    // cleared everywhere. A new per-sample buffer must add its count here, or its old values could
    // survive ResetUsed.
    int extent = std::max({w.settings.sampleCount, c.smooth11Count, c.slope11Count, c.smooth21Count,
                           c.smooth41Count, c.slope41Count, c.smooth201Count, g.quietMaskCount, g.weightCount,
                           e.windowSamplesCount, e.windowSlopeCount, e.windowIntegralCount, m.bestWaveformCount});
    for (int count : m.startWaveformCounts) extent = std::max(extent, count);
    // Keeps the clears inside the buffers whatever the counts hold: a negative maximum gives 0 and
    // anything above 8192 gives 8192.
    return static_cast<std::size_t>(std::clamp(extent, 0, MaxSamples));
}

}  // namespace

void Reset(AnalysisSettings& b) { ResetPart(b, Samples); }
void Reset(ConditioningBlock& b) { ResetPart(b, Samples); }
void Reset(WeightBlock& b) { ResetPart(b, Samples); }
void Reset(EstimateBlock& b) { ResetPart(b, Samples); }
void Reset(MultiStartBlock& b) { ResetPart(b, Samples); }

void Reset(AnalysisWorkspace& w) {
    Reset(w.settings);
    Reset(w.conditioning);
    Reset(w.weight);
    Reset(w.estimate);
    Reset(w.multiStart);
}

void ResetUsed(AnalysisWorkspace& w) {
    // Computed once, ahead of the resets, since each of them erases counts it depends on. Were it
    // recomputed after the settings block, a sampleCount of 5000 would already be 0 and the later
    // blocks might be cleared too short.
    const std::size_t extent = UsedExtent(w);
    ResetPart(w.settings, extent);
    ResetPart(w.conditioning, extent);
    ResetPart(w.weight, extent);
    ResetPart(w.estimate, extent);
    ResetPart(w.multiStart, extent);
}

// The allocator passed to these block overloads must be the one the buffers came from. Only
// pointers change; counts and results keep their values.
void Release(AnalysisSettings& b, const BufferAllocator& a) { Free(a, b.samples); }

void Release(ConditioningBlock& b, const BufferAllocator& a) {
    Free(a, b.smooth11);
    Free(a, b.slope11);
    Free(a, b.smooth21);
    Free(a, b.smooth41);
    Free(a, b.slope41);
    Free(a, b.smooth201);
}

void Release(WeightBlock& b, const BufferAllocator& a) {
    Free(a, b.quietMask);
    Free(a, b.weights);
}

void Release(EstimateBlock& b, const BufferAllocator& a) {
    Free(a, b.windowSamples);
    Free(a, b.windowSlope);
    Free(a, b.windowIntegral);
    Free(a, b.fitColumnSlope);
    Free(a, b.fitColumnLevel);
    Free(a, b.fitTarget);
}

void Release(MultiStartBlock& b, const BufferAllocator& a) {
    Free(a, b.startWaveforms);
    Free(a, b.bestWaveform);
}

// Blocks go in the reverse of the order they were acquired. Safe after a partial allocation too,
// as Free skips null pointers. The workspace cannot be reset or used again afterwards, since
// nothing here reallocates.
void Release(AnalysisWorkspace& w) {
    Release(w.multiStart, w.allocator);
    Release(w.estimate, w.allocator);
    Release(w.weight, w.allocator);
    Release(w.conditioning, w.allocator);
    Release(w.settings, w.allocator);
}

}  // namespace coilfit
