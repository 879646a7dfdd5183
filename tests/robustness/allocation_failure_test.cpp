// Allocation failure at each of the 17 workspace allocations, through the
// body of CALC_L_R: the call reports it, writes no output, leaves nothing
// allocated (LeakSanitizer checks the same in the sanitizer build), and the
// next call gives exactly the result of an undisturbed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "exports/calc_l_r.h"
#include "workspace/workspace_pool.h"
#include "support/synthetic_record.h"

namespace coilfit {
namespace {

constexpr int WorkspaceAllocations = 17;

// malloc-backed allocator that fails its allocation number failAt (1-based;
// 0 never fails) and tracks what is live.
struct FailingHeap {
    int failAt = 0;
    int allocations = 0;
    std::set<void*> live;

    static void* Allocate(void* context, std::size_t bytes) {
        auto& heap = *static_cast<FailingHeap*>(context);
        if (++heap.allocations == heap.failAt) return nullptr;
        void* block = std::malloc(bytes);
        if (block != nullptr) heap.live.insert(block);
        return block;
    }
    static void Release(void* context, void* block) {
        auto& heap = *static_cast<FailingHeap*>(context);
        EXPECT_EQ(heap.live.erase(block), 1u) << "released a block that is not live";
        std::free(block);
    }
    BufferAllocator Allocator() { return {&Allocate, &Release, this}; }
};

constexpr std::uint64_t Untouched = 0x7ff4'0bad'f00d'0002;  // a NaN payload no arithmetic makes
constexpr int UntouchedInt = -0x2152'4111;

struct Outputs {
    std::vector<double> scalars = std::vector<double>(5, std::bit_cast<double>(Untouched));
    int iterations = UntouchedInt;
    std::vector<double> waveform;

    explicit Outputs(std::size_t count) : waveform(count, std::bit_cast<double>(Untouched)) {}
    std::vector<std::uint64_t> Bits() const {
        std::vector<std::uint64_t> bits;
        for (double v : scalars) bits.push_back(std::bit_cast<std::uint64_t>(v));
        bits.push_back(static_cast<std::uint32_t>(iterations));
        for (double v : waveform) bits.push_back(std::bit_cast<std::uint64_t>(v));
        return bits;
    }
    bool AllUntouched() const {
        auto untouched = [](double v) { return std::bit_cast<std::uint64_t>(v) == Untouched; };
        return iterations == UntouchedInt && std::all_of(scalars.begin(), scalars.end(), untouched) &&
               std::all_of(waveform.begin(), waveform.end(), untouched);
    }
};

class AllocationFailure : public ::testing::Test {
protected:
    AllocationFailure() {
        testing::RecordSetup setup;
        setup.V0 = testing::ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
        setup.noiseRms = 0.5;
        record_ = testing::MakeRecord(setup);
    }

    bool Call(WorkspacePool& pool, Outputs& o) const {
        return CalcLR(pool, 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record_.data(),
                      static_cast<int>(record_.size()), &o.scalars[0], &o.scalars[1], &o.scalars[2],
                      &o.scalars[3], &o.scalars[4], &o.iterations, o.waveform.data());
    }

    bool Call(const BufferAllocator& allocator, Outputs& o) const {
        return CalcLR(allocator, 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record_.data(),
                      static_cast<int>(record_.size()), &o.scalars[0], &o.scalars[1], &o.scalars[2],
                      &o.scalars[3], &o.scalars[4], &o.iterations, o.waveform.data());
    }

    std::vector<double> record_;
};

TEST_F(AllocationFailure, EachAllocationFailsCleanlyAndTheNextCallIsUndisturbed) {
    Outputs reference(record_.size());
    ASSERT_TRUE(Call(DefaultBufferAllocator(), reference));
    ASSERT_GT(reference.iterations, 0) << "the record must give a real fit";

    for (int failAt = 1; failAt <= WorkspaceAllocations; ++failAt) {
        SCOPED_TRACE(failAt);
        FailingHeap failing;
        failing.failAt = failAt;
        Outputs failed(record_.size());
        EXPECT_FALSE(Call(failing.Allocator(), failed));
        EXPECT_EQ(failing.allocations, failAt) << "construction goes on after a failure";
        EXPECT_TRUE(failing.live.empty()) << failing.live.size() << " buffers leaked";
        EXPECT_TRUE(failed.AllUntouched()) << "an output was written";

        FailingHeap healthy;
        Outputs next(record_.size());
        EXPECT_TRUE(Call(healthy.Allocator(), next));
        EXPECT_EQ(healthy.allocations, WorkspaceAllocations);
        EXPECT_TRUE(healthy.live.empty());
        EXPECT_EQ(next.Bits(), reference.Bits());
    }
}

// The same through a pool of workspaces, as CALC_L_R calls: a call that
// cannot have a workspace writes nothing and leaves nothing behind, the pool
// stays empty, and once the heap recovers the next call through the same pool
// gives the undisturbed bits and leaves its workspace for the one after.
TEST_F(AllocationFailure, APoolThatCannotAllocateWritesNothingAndRecovers) {
    Outputs reference(record_.size());
    ASSERT_TRUE(Call(DefaultBufferAllocator(), reference));

    for (int failAt = 1; failAt <= WorkspaceAllocations; ++failAt) {
        SCOPED_TRACE(failAt);
        FailingHeap heap;
        heap.failAt = failAt;
        WorkspacePool pool(heap.Allocator());
        Outputs failed(record_.size());
        EXPECT_FALSE(Call(pool, failed));
        EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " buffers leaked";
        EXPECT_TRUE(failed.AllUntouched()) << "an output was written";
        EXPECT_EQ(IdleWorkspaces(pool), 0);

        for (int call = 0; call < 2; ++call) {
            Outputs next(record_.size());
            EXPECT_TRUE(Call(pool, next));
            EXPECT_EQ(next.Bits(), reference.Bits());
        }
        EXPECT_EQ(heap.allocations, failAt + WorkspaceAllocations) << "the second call took the first one's workspace";
        EXPECT_EQ(IdleWorkspaces(pool), 1);
        DrainWorkspacePool(pool);
        EXPECT_TRUE(heap.live.empty());
    }
}

}  // namespace
}  // namespace coilfit
