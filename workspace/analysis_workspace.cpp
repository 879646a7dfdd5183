#include "workspace/analysis_workspace.h"

#include <algorithm>
#include <new>

namespace coilfit {
namespace {

void* HeapAllocate(void*, std::size_t bytes) { return ::operator new(bytes, std::nothrow); }
void HeapRelease(void*, void* block) { ::operator delete(block); }

constexpr BufferAllocator HeapAllocator{&HeapAllocate, &HeapRelease, nullptr};

template <typename T>
T* Allocate(const BufferAllocator& allocator, std::size_t count) {
    void* block = allocator.allocate(allocator.context, count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
}

template <typename T>
void Free(const BufferAllocator& allocator, T*& buffer) {
    if (buffer != nullptr) allocator.release(allocator.context, buffer);
    buffer = nullptr;
}

template <typename T>
void Clear(T* buffer, std::size_t count) {
    std::fill(buffer, buffer + count, T{});
}

constexpr std::size_t Samples = MaxSamples;
constexpr std::size_t Rows = RegressionRows;
constexpr std::size_t StartSamples = std::size_t{MaxStarts} * MaxSamples;

void Allocate(AnalysisSettings& b, const BufferAllocator& a) {
    b.samples = Allocate<double>(a, Samples);
}

void Allocate(ConditioningBlock& b, const BufferAllocator& a) {
    b.smooth11 = Allocate<double>(a, Samples);
    b.slope11 = Allocate<double>(a, Samples);
    b.smooth21 = Allocate<double>(a, Samples);
    b.smooth41 = Allocate<double>(a, Samples);
    b.slope41 = Allocate<double>(a, Samples);
    b.smooth201 = Allocate<double>(a, Samples);
}

void Allocate(WeightBlock& b, const BufferAllocator& a) {
    b.quietMask = Allocate<int>(a, Samples);
    b.weights = Allocate<double>(a, Samples);
}

void Allocate(EstimateBlock& b, const BufferAllocator& a) {
    b.windowSamples = Allocate<double>(a, Samples);
    b.windowSlope = Allocate<double>(a, Samples);
    b.windowIntegral = Allocate<double>(a, Samples);
    b.fitColumnSlope = Allocate<double>(a, Rows);
    b.fitColumnLevel = Allocate<double>(a, Rows);
    b.fitTarget = Allocate<double>(a, Rows);
}

void Allocate(MultiStartBlock& b, const BufferAllocator& a) {
    b.startWaveforms = Allocate<double>(a, StartSamples);
    b.bestWaveform = Allocate<double>(a, Samples);
}

}  // namespace

const BufferAllocator& DefaultBufferAllocator() { return HeapAllocator; }

AnalysisWorkspace::AnalysisWorkspace(const BufferAllocator& bufferAllocator)
    : settings{}, conditioning{}, weight{}, estimate{}, multiStart{}, allocator(bufferAllocator) {
    try {
        Allocate(settings, allocator);
        Reset(settings);
        Allocate(conditioning, allocator);
        Reset(conditioning);
        Allocate(weight, allocator);
        Reset(weight);
        Allocate(estimate, allocator);
        Reset(estimate);
        Allocate(multiStart, allocator);
        Reset(multiStart);
        Reset(*this);
    } catch (...) {
        Release(*this);
        throw;
    }
}

AnalysisWorkspace::~AnalysisWorkspace() { Release(*this); }

void Reset(AnalysisSettings& b) {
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
    Clear(b.samples, Samples);
    b.sampleCount = 0;
}

void Reset(ConditioningBlock& b) {
    b.onsetIndex = -1;
    Clear(b.smooth11, Samples);
    b.smooth11Count = 0;
    Clear(b.slope11, Samples);
    b.slope11Count = 0;
    Clear(b.smooth21, Samples);
    b.smooth21Count = 0;
    Clear(b.smooth41, Samples);
    b.smooth41Count = 0;
    Clear(b.slope41, Samples);
    b.slope41Count = 0;
    Clear(b.smooth201, Samples);
    b.smooth201Count = 0;
    b.peakValue = -1.0;
    b.peakIndex = -1;
    b.troughValue = -1.0;
    b.troughIndex = -1;
    b.windowStart = -1;
}

void Reset(WeightBlock& b) {
    Clear(b.quietMask, Samples);
    b.quietMaskCount = 0;
    b.steepEndIndex = -1;
    Clear(b.weights, Samples);
    b.weightCount = 0;
    b.weightSum = -1.0;
    b.steepMaskStatus = StageStatus::NotRun;
}

void Reset(EstimateBlock& b) {
    b.linearV0 = b.linearL = b.linearR = b.linearCx = -1.0;
    b.refinedV0 = b.refinedL = b.refinedR = b.refinedCx = -1.0;
    Clear(b.windowSamples, Samples);
    b.windowSamplesCount = 0;
    Clear(b.windowSlope, Samples);
    b.windowSlopeCount = 0;
    Clear(b.windowIntegral, Samples);
    b.windowIntegralCount = 0;
    Clear(b.fitColumnSlope, Rows);
    Clear(b.fitColumnLevel, Rows);
    Clear(b.fitTarget, Rows);
    b.linearStatus = StageStatus::NotRun;
    b.refinedStatus = StageStatus::NotRun;
}

void Reset(MultiStartBlock& b) {
    b.startV0.fill(-1.0);
    b.startL.fill(-1.0);
    b.startR.fill(-1.0);
    b.startCx.fill(-1.0);
    b.startError.fill(-1.0);
    b.startIterations.fill(-1);
    b.startStatus.fill(SearchStatus::NotRun);
    Clear(b.startWaveforms, StartSamples);
    b.startWaveformCounts.fill(0);
    b.bestV0 = b.bestL = b.bestR = b.bestCx = b.bestError = -1.0;
    b.bestIterations = -1;
    Clear(b.bestWaveform, Samples);
    b.bestWaveformCount = 0;
    b.bestStart = -1;
}

void Reset(AnalysisWorkspace& w) {
    Reset(w.settings);
    Reset(w.conditioning);
    Reset(w.weight);
    Reset(w.estimate);
    Reset(w.multiStart);
}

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

void Release(AnalysisWorkspace& w) {
    Release(w.multiStart, w.allocator);
    Release(w.estimate, w.allocator);
    Release(w.weight, w.allocator);
    Release(w.conditioning, w.allocator);
    Release(w.settings, w.allocator);
}

}  // namespace coilfit
