/*
 * Checks the CPU limit read from cgroup files and the number of workers the batch command starts.
 * The limit is tested on a directory tree that stands in for the root, so the machine's own
 * cgroups don't affect the result. The batch test does use the real machine: it runs the tool
 * under taskset and reads the job count from the tool's error output. That part is built only
 * where COILFIT_TOOL_PATH is defined.
 */
#include "toolkit/job_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/tool_runner.h"

namespace coilfit::toolkit {
namespace {

using cli::testing::RunProgram;
using cli::testing::ScratchDirectory;

// A stand-in for "/": /proc/self/mountinfo, /proc/self/cgroup and the
// cgroup files, laid out as the kernel shows them.
std::string LayOut(const ScratchDirectory& scratch, const std::map<std::string, std::string>& files) {
    // When the map is empty nothing is created here, and the returned path serves the case without
    // cgroup files.
    const std::filesystem::path root = scratch.File("root");
    for (const auto& [path, text] : files) {
        // Joining a path with an absolute one gives the absolute one alone, so the leading '/' is
        // cut off; otherwise the directories would be made under the real root.
        std::filesystem::create_directories((root / path.substr(1)).parent_path());
        scratch.Write("root" + path, text);
    }
    return root.string();
}

// The fourth field is the cgroup that the mount shows and the fifth is the mount point. With "/"
// as the fourth, the process' path is appended whole to the mount point; the container case has
// its own line, where the two paths cancel out.
const std::string Version2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Version 1 mounts controllers separately. The cpuset line is there because its name also starts
// with "cpu" but its directory holds no quota.
const std::string Version1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

TEST(CgroupCpuLimit, ReadsVersion2AndVersion1LimitsUpTheHierarchy) {
    // The limit is quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 10000 /
    // 100000 is 0.1 and gives 1. Of several levels the smallest counts, so 8 in the job and 3 in
    // its parent give 3. An empty result covers both no limit and files that make no sense.
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<int> limit;
    } cases[] = {
        {"v2 without a limit",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/user.slice/job\n"},
          {"/sys/fs/cgroup/user.slice/job/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2, 1.5 CPUs round up to 2",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/user.slice/job\n"},
          {"/sys/fs/cgroup/user.slice/job/cpu.max", "150000 100000\n"}},
         2},
        {"v2, a tenth of a CPU is still 1",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "10000 100000\n"}},
         1},
        {"v2, a parent's tighter limit wins",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/ci/job\n"},
          {"/sys/fs/cgroup/ci/job/cpu.max", "800000 100000\n"},
          {"/sys/fs/cgroup/ci/cpu.max", "300000 100000\n"}},
         3},
        {"v2 in a container: the mount shows the process' own cgroup",
         {{"/proc/self/mountinfo", "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/docker/abc\n"},
          {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v1 CFS quota",
         {{"/proc/self/mountinfo", Version1Mounts},
          {"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/batch\n0::/\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 without a quota (-1)",
         {{"/proc/self/mountinfo", Version1Mounts},
          {"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"a mount point with an escaped space",
         {{"/proc/self/mountinfo", "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/\n"},
          {"/sys/fs/my cgroup/cpu.max", "400000 100000\n"}},
         4},
        {"unreadable nonsense",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "lots 0\n"}},
         std::nullopt},
        {"a zero period",
         {{"/proc/self/mountinfo", Version2Mount},
          {"/proc/self/cgroup", "0::/job\n"},
          {"/sys/fs/cgroup/job/cpu.max", "100000 0\n"}},
         std::nullopt},
        {"no cgroup files at all", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that a cpu.max left by one row can't be found by the
        // next.
        const ScratchDirectory scratch;
        EXPECT_EQ(CgroupCpuLimit(LayOut(scratch, c.files)), c.limit) << c.name;
    }
}

#ifdef COILFIT_TOOL_PATH
// The CPUs of this test's own affinity mask, the first `count` of them.
std::string FirstCpus(int count) {
    // The CPUs in the mask need not start at 0 or be adjacent: with 2, 5 and 7 allowed, a count of
    // 2 gives "2,5", the form taskset -c takes.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        --count;
    }
    // The count is still above 0 if the mask held too few CPUs; the empty list tells the caller to
    // skip that case.
    return count == 0 ? list : "";
}

// The batch under taskset starts as many workers as it was given CPUs, not
// as many as the machine has (unless a cgroup limit is lower still).
TEST(DefaultJobCount, TheBatchUnderTasksetRunsOnTheCpusItWasGiven) {
    const ScratchDirectory scratch;
    std::vector<std::string> records;
    // Four records are more than the one or two CPUs given, so the number of records can't be what
    // holds the job count down.
    for (int k = 0; k < 4; ++k) {
        const std::string record = scratch.File("coil-" + std::to_string(k) + ".txt");
        std::filesystem::copy_file(COILFIT_EXAMPLE_RECORD, record);
        records.push_back(record);
    }
    // Read from the real root this time, because the tool under test is bound by the same cgroup:
    // two CPUs under a limit of 1 must give one job.
    const std::optional<int> limit = CgroupCpuLimit();
    for (const int cpus : {1, 2}) {
        const std::string list = FirstCpus(cpus);
        if (list.empty()) continue;  // this machine lets the test use fewer CPUs
        std::vector<std::string> argv = {"taskset", "-c", list, COILFIT_TOOL_PATH, "batch"};
        argv.insert(argv.end(), records.begin(), records.end());
        const auto run = RunProgram(argv);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const int expected = limit ? std::min(cpus, *limit) : cpus;
        // The word before the number keeps it from matching the end of a longer one: " with 2
        // jobs" isn't found in " with 12 jobs".
        EXPECT_NE(run.err.find(" with " + std::to_string(expected) + (expected == 1 ? " job" : " jobs")),
                  std::string::npos)
            << "taskset -c " << list << ":\n"
            << run.err;
    }
}

#endif  // COILFIT_TOOL_PATH

}  // namespace
}  // namespace coilfit::toolkit
