#include "workspace/workspace_pool.h"

#include <cstdlib>
#include <new>

namespace coilfit {

WorkspacePool::~WorkspacePool() { DrainWorkspacePool(*this); }

namespace {

// A workspace in a block of the C heap (no operator new, so that a build
// without exceptions needs none of the runtime's exception support), or
// nullptr when its block or one of its buffers cannot be had.
AnalysisWorkspace* NewWorkspace(const BufferAllocator& allocator) noexcept {
    void* block = std::malloc(sizeof(AnalysisWorkspace));
    if (block == nullptr) return nullptr;
    AnalysisWorkspace* workspace = nullptr;
#if defined(__cpp_exceptions)
    try {
        workspace = new (block) AnalysisWorkspace(allocator);
    } catch (const std::bad_alloc&) {
        std::free(block);
        return nullptr;
    }
#else
    workspace = new (block) AnalysisWorkspace(allocator);
#endif
    if (!HoldsBuffers(*workspace)) {
        DeleteWorkspace(workspace);
        return nullptr;
    }
    return workspace;
}

}  // namespace

void DeleteWorkspace(AnalysisWorkspace* workspace) noexcept {
    if (workspace == nullptr) return;
    workspace->~AnalysisWorkspace();
    std::free(workspace);
}

AnalysisWorkspace* TakeWorkspace(WorkspacePool& pool) noexcept {
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle) {
        // A relaxed read skips empty slots without taking their cache line.
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (AnalysisWorkspace* workspace = slot.exchange(nullptr, std::memory_order_acquire)) return workspace;
    }
    return NewWorkspace(pool.allocator);
}

void GiveBackWorkspace(WorkspacePool& pool, AnalysisWorkspace* workspace) noexcept {
    if (workspace == nullptr) return;
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle) {
        AnalysisWorkspace* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, workspace, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    DeleteWorkspace(workspace);
}

void DrainWorkspacePool(WorkspacePool& pool) noexcept {
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle)
        DeleteWorkspace(slot.exchange(nullptr, std::memory_order_acquire));
}

int IdleWorkspaces(const WorkspacePool& pool) noexcept {
    int idle = 0;
    for (const std::atomic<AnalysisWorkspace*>& slot : pool.idle) idle += slot.load() != nullptr ? 1 : 0;
    return idle;
}

}  // namespace coilfit
