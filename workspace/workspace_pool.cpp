#include "workspace/workspace_pool.h"

#include <new>

namespace coilfit {

WorkspacePool::~WorkspacePool() { DrainWorkspacePool(*this); }

AnalysisWorkspace* TakeWorkspace(WorkspacePool& pool) noexcept {
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle) {
        // A relaxed read skips empty slots without taking their cache line.
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (AnalysisWorkspace* workspace = slot.exchange(nullptr, std::memory_order_acquire)) return workspace;
    }
    try {
        return new AnalysisWorkspace(pool.allocator);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void GiveBackWorkspace(WorkspacePool& pool, AnalysisWorkspace* workspace) noexcept {
    if (workspace == nullptr) return;
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle) {
        AnalysisWorkspace* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, workspace, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    delete workspace;
}

void DrainWorkspacePool(WorkspacePool& pool) noexcept {
    for (std::atomic<AnalysisWorkspace*>& slot : pool.idle) delete slot.exchange(nullptr, std::memory_order_acquire);
}

int IdleWorkspaces(const WorkspacePool& pool) noexcept {
    int idle = 0;
    for (const std::atomic<AnalysisWorkspace*>& slot : pool.idle) idle += slot.load() != nullptr ? 1 : 0;
    return idle;
}

}  // namespace coilfit
