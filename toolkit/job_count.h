// The coilfit toolkit: how many worker threads to start when the caller does
// not say (the batch, the Python package's analyse_many, the lot workflow).
#pragma once

#include <optional>
#include <string>

namespace coilfit::toolkit {

// The CPUs this process may use: those of its affinity mask (taskset,
// cpusets), capped by the CPU limit of its cgroup (cgroup v2 cpu.max, v1
// CFS quota), rounded up; at least 1. A process given 2 of 15 cores runs 2
// threads, not 15 that would share them.
int DefaultJobCount();

// The CPU limit of this process' cgroup and every cgroup above it, the
// smallest of them, rounded up to whole CPUs (at least 1); nullopt when no
// limit is set or the files cannot be read. `root` stands for "/" (/proc and
// /sys/fs/cgroup are read below it), so that a test can lay out the files.
std::optional<int> CgroupCpuLimit(const std::string& root = "/");

}  // namespace coilfit::toolkit
