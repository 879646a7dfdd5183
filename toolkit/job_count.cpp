/*
 * Works out a thread count from two sources: the affinity mask of the process and the CPU quota of
 * its cgroups. CgroupCpuLimit reads the mount table, then matches each usable line of
 * /proc/self/cgroup to the mounts of the same hierarchy and walks from the process' directory up
 * to the mount point. Anything unreadable or malformed on the way becomes nullopt, meaning no
 * limit, so DefaultJobCount falls back to the affinity count instead of failing.
 */
#include "toolkit/job_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace coilfit::toolkit {
namespace {

// The kernel's own files, not user input: small, and read at most this far
// (a mount table of thousands of lines stays well below it).
constexpr std::size_t KernelFileLimit = 1 << 20;
// sched_getaffinity's set grows to this many CPUs before giving up.
constexpr int MaximumCpus = 1 << 16;

// A file that cannot be opened gives an empty string, which the parsers below take as no limit.
// The buffer is cut to gcount because these files give no useful size beforehand.
std::string ReadKernelFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(KernelFileLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// Keeps empty parts, so field positions stay fixed: "a,,b" gives three parts and an empty text
// gives one empty part. The views point into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The whole text must be a number apart from trailing newlines and spaces. Empty text, trailing
// letters and values too large for long long give nullopt.
std::optional<long long> WholeNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// quota/period CPUs rounded up; nullopt for no limit (a negative quota) or nonsense.
std::optional<int> CpusOfQuota(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // 150000 over 100000 is 1 with a remainder, so 2; 50000 over 100000 is 0 with a remainder, so
    // 1. The clamp also keeps the cast to int in range.
    const long long cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<int>(std::clamp<long long>(cpus, 1, MaximumCpus));
}

// cgroup v2: "max 100000" or "150000 100000" (quota and period in µs).
std::optional<int> CpusOfCpuMax(const std::string& text) {
    const std::vector<std::string_view> fields = Split(text, ' ');
    // A missing file arrives as empty text, which splits into one field and so counts as no limit.
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    return CpusOfQuota(WholeNumber(fields[0]), WholeNumber(fields[1]));
}

std::optional<int> CpusOfCgroupDirectory(const std::string& directory, bool version2) {
    if (version2) return CpusOfCpuMax(ReadKernelFile(directory + "/cpu.max"));
    return CpusOfQuota(WholeNumber(ReadKernelFile(directory + "/cpu.cfs_quota_us")),
                       WholeNumber(ReadKernelFile(directory + "/cpu.cfs_period_us")));
}

// Mount points escape a space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        // Needs three more characters after the backslash: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
        // space. A backslash without three octal digits is copied as it stands.
        if (text[k] == '\\' && k + 3 < text.size()) {
            const std::string_view digits = text.substr(k + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                k += 3;
                continue;
            }
        }
        out += text[k];
    }
    return out;
}

// One cgroup hierarchy as it is mounted here. The strings are unescaped copies, so they outlive
// the line they were read from.
struct CgroupMount {
    std::string root;        // the cgroup the mount shows at its mount point
    std::string mountPoint;
    bool version2 = false;
    bool cpuController = false;  // v1: the hierarchy holds the cpu controller
};

// /proc/self/mountinfo: "id parent dev ROOT MOUNTPOINT options [optional...] - FSTYPE source SUPEROPTIONS".
std::vector<CgroupMount> CgroupMounts(const std::string& mountinfo) {
    std::vector<CgroupMount> mounts;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // The number of optional fields before the dash varies, so the type and the super options
        // are counted from the dash and not from the start of the line.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string_view> before = Split(std::string_view(line).substr(0, dash), ' ');
        const std::vector<std::string_view> after = Split(std::string_view(line).substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        CgroupMount mount{Unescape(before[3]), Unescape(before[4]), after[0] == "cgroup2", false};
        if (!mount.version2 && after[0] != "cgroup") continue;
        for (std::string_view option : Split(after[2], ',')) mount.cpuController |= option == "cpu";
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The directory of `path` (a cgroup) under a mount of the hierarchy; the
// mount point itself when the mount shows a cgroup that does not hold it.
std::string DirectoryOf(const CgroupMount& mount, const std::string& path) {
    std::string relative = path;
    if (mount.root != "/") {
        // The character after the prefix must end a path component: with root "/docker/ab", the
        // path "/docker/ab/x" is inside and leaves "/x", while "/docker/abc" is not.
        const bool inside = path.compare(0, mount.root.size(), mount.root) == 0 &&
                            (path.size() == mount.root.size() || path[mount.root.size()] == '/');
        relative = inside ? path.substr(mount.root.size()) : std::string();
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return mount.mountPoint + relative;
}

// The smallest limit from `directory` up to the mount point.
std::optional<int> SmallestLimitUpTo(const std::string& root, std::string directory, const std::string& mountPoint,
                                     bool version2) {
    std::optional<int> smallest;
    for (;;) {
        // A limit set on a parent binds its children too, so each level is read: for
        // "/sys/fs/cgroup/a/b" that is b, then a, then the mount point.
        if (const std::optional<int> limit = CpusOfCgroupDirectory(root + directory, version2)) {
            smallest = smallest ? std::min(*smallest, *limit) : *limit;
        }
        if (directory.size() <= mountPoint.size()) return smallest;
        directory.erase(directory.rfind('/'));
        if (directory.size() < mountPoint.size()) return smallest;
    }
}

// Counts the CPUs in the affinity mask, doubling the set from 1024 CPUs while the kernel reports
// it as too small.
int AffinityCpuCount() {
    for (int cpus = 1024; cpus <= MaximumCpus; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        // EINVAL here means that the kernel's mask is larger than the set. It is read before
        // CPU_FREE, which might change errno.
        const bool tooSmall = status != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (count > 0) return count;
        if (!tooSmall) break;
    }
    // hardware_concurrency may return 0 when it does not know, hence the floor of 1.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

std::optional<int> CgroupCpuLimit(const std::string& root) {
    // Paths are joined as base + "/proc/...", so "/" becomes empty to avoid a double slash. The
    // same base goes before the mount points found in mountinfo.
    const std::string base = root == "/" ? std::string() : root;
    const std::vector<CgroupMount> mounts = CgroupMounts(ReadKernelFile(base + "/proc/self/mountinfo"));
    // /proc/self/cgroup: "ID:CONTROLLERS:PATH", "0::PATH" for cgroup v2.
    std::optional<int> smallest;
    std::istringstream lines(ReadKernelFile(base + "/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields; later ones belong to the path.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // Both versions can be present at once, so each line is classed by itself. A v1 line
        // counts only if it names the cpu controller, as in "4:cpu,cpuacct:/a".
        const bool version2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool cpu = false;
        for (std::string_view controller : Split(controllers, ',')) cpu |= controller == "cpu";
        if (!version2 && !cpu) continue;
        for (const CgroupMount& mount : mounts) {
            if (mount.version2 != version2 || (!version2 && !mount.cpuController)) continue;
            const std::optional<int> limit =
                SmallestLimitUpTo(base, DirectoryOf(mount, path), mount.mountPoint, version2);
            // One cgroup may be visible through several mounts, and the tightest limit found
            // through them wins.
            if (limit) smallest = smallest ? std::min(*smallest, *limit) : *limit;
        }
    }
    return smallest;
}

int DefaultJobCount() {
    const int cpus = AffinityCpuCount();
    const std::optional<int> limit = CgroupCpuLimit();
    return std::max(1, limit ? std::min(cpus, *limit) : cpus);
}

}  // namespace coilfit::toolkit
