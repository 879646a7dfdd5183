// Internal header, not for hosts: finished workspaces kept for the next call.
#pragma once

#include <array>
#include <atomic>

#include "workspace/analysis_workspace.h"

namespace coilfit {

// Idle workspaces the pool keeps; more concurrent calls than this allocate
// their own and give it back when they end.
inline constexpr int WorkspacePoolSlots = 32;

// A workspace costs 17 allocations and 1.3 MB of first-touch page faults;
// a steady stream of calls takes a finished one from here instead. Calls
// take and give back with one atomic exchange per slot tried, so concurrent
// calls never wait for each other and each works on a workspace of its own.
struct WorkspacePool {
    std::array<std::atomic<AnalysisWorkspace*>, WorkspacePoolSlots> idle{};
    BufferAllocator allocator;

    constexpr explicit WorkspacePool(const BufferAllocator& bufferAllocator) : allocator(bufferAllocator) {}
    ~WorkspacePool();
    WorkspacePool(const WorkspacePool&) = delete;
    WorkspacePool& operator=(const WorkspacePool&) = delete;
};

// An idle workspace of the pool, or a new one from its allocator; nullptr
// when that allocation failed (nothing is left allocated then).
AnalysisWorkspace* TakeWorkspace(WorkspacePool& pool) noexcept;

// Destroys a workspace that TakeWorkspace handed out.
void DeleteWorkspace(AnalysisWorkspace* workspace) noexcept;

// Keeps `workspace` for a later call, or releases it when every slot is taken.
void GiveBackWorkspace(WorkspacePool& pool, AnalysisWorkspace* workspace) noexcept;

// Releases every idle workspace (the destructor does the same).
void DrainWorkspacePool(WorkspacePool& pool) noexcept;

// Idle workspaces held now.
int IdleWorkspaces(const WorkspacePool& pool) noexcept;

}  // namespace coilfit
