#include "toolkit/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

namespace coilfit::toolkit {
namespace {

namespace fs = std::filesystem;

// Attempts at a fresh temporary name before giving up.
constexpr int NameAttempts = 64;

// Links followed before a chain of them counts as a loop, as the kernel counts.
constexpr int MaxLinks = 40;

// Temporaries are named .coilfit-<16 hex digits>.tmp: short enough for any
// directory whatever the target's name, and recognisable as this writer's.
constexpr std::string_view TemporaryPrefix = ".coilfit-";
constexpr std::string_view TemporarySuffix = ".tmp";
constexpr std::size_t TemporaryTagDigits = 16;

// The file system of /proc, whose links name a process's open files.
constexpr long ProcMagic = 0x9fa0;

// When this process started: a temporary older than that, which no process
// holds, was left by a run that was killed.
const std::chrono::system_clock::time_point ProcessStart = std::chrono::system_clock::now();

OutputError Failure(const std::string& path, int error) {
    return OutputError(path + ": cannot write: " + std::strerror(error));
}

// What a write of a path reaches.
struct Destination {
    fs::path file;         // the file replaced or created; through links, the last one's target
    bool inPlace = false;  // a device, pipe, socket or process descriptor: written where it is
};

fs::path DirectoryOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

bool OnProcFileSystem(const fs::path& directory) {
    struct statfs info {};
    return ::statfs(directory.c_str(), &info) == 0 && static_cast<long>(info.f_type) == ProcMagic;
}

// Follows links one by one, so that a dangling link yields the file it
// names rather than itself.
Destination Resolve(const std::string& path) {
    fs::path current = path;
    for (int links = 0; links <= MaxLinks; ++links) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return {current, false};
            throw Failure(path, errno);
        }
        if (S_ISREG(info.st_mode)) return {current, false};
        if (S_ISDIR(info.st_mode)) throw Failure(path, EISDIR);
        if (!S_ISLNK(info.st_mode)) return {current, true};
        // /dev/stdout leads to /proc/self/fd/1, which is no name in a directory.
        if (OnProcFileSystem(DirectoryOf(current))) return {path, true};
        std::error_code error;
        const fs::path target = fs::read_symlink(current, error);
        if (error) throw Failure(path, error.value());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw Failure(path, ELOOP);
}

void CheckDirectory(const std::string& path, const fs::path& file) {
    const fs::path directory = DirectoryOf(file);
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        throw OutputError(path + ": cannot write: the directory " + directory.string() + " does not exist");
    }
    if (::access(directory.c_str(), W_OK | X_OK) != 0) throw Failure(path, errno);
    const long nameMax = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if ((nameMax > 0 && file.filename().string().size() > static_cast<std::size_t>(nameMax)) ||
        file.string().size() >= PATH_MAX) {
        throw Failure(path, ENAMETOOLONG);
    }
}

std::string TemporaryName(std::random_device& entropy) {
    char tag[TemporaryTagDigits + 1];
    std::snprintf(tag, sizeof tag, "%08x%08x", entropy(), entropy());
    return std::string(TemporaryPrefix) + tag + std::string(TemporarySuffix);
}

bool IsTemporaryName(std::string_view name) {
    return name.size() == TemporaryPrefix.size() + TemporaryTagDigits + TemporarySuffix.size() &&
           name.starts_with(TemporaryPrefix) && name.ends_with(TemporarySuffix);
}

// Removes this writer's temporaries in `directory` that a killed run left:
// older than this process, of this user, and locked by no process (a
// writer holds the lock on its temporary until the rename).
void RemoveStaleTemporaries(const fs::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    const int directoryFd = ::dirfd(listing);
    const auto started = std::chrono::system_clock::to_time_t(ProcessStart);
    while (const dirent* entry = ::readdir(listing)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        const int fd = ::openat(directoryFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            held.st_mtime < started && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(directoryFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            ::unlinkat(directoryFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

// A temporary file in the target's directory, locked while this process
// writes it; `name` stays empty while it has none.
struct Temporary {
    int fd = -1;
    fs::path directory;
    std::string name;
};

// Unnamed where the kernel and the file system allow it (and /proc can name
// it later), else under a fresh name that no other process's file has.
Temporary CreateTemporary(const fs::path& directory, const std::string& shownPath, std::random_device& entropy) {
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            return {fd, directory, ""};
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Failure(shownPath, errno);
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const std::string name = (directory / TemporaryName(entropy)).string();
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            return {fd, directory, name};
        }
        if (errno != EEXIST) throw Failure(shownPath, errno);
    }
    throw Failure(shownPath, EEXIST);
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives an unnamed temporary a name of its own, for the rename over a file
// that exists.
void NameTemporary(Temporary& temporary, const std::string& shownPath, std::random_device& entropy) {
    if (!temporary.name.empty()) return;
    const std::string descriptor = DescriptorPath(temporary.fd);
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const std::string name = (temporary.directory / TemporaryName(entropy)).string();
        if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary.name = name;
            return;
        }
        if (errno != EEXIST) throw Failure(shownPath, errno);
    }
    throw Failure(shownPath, EEXIST);
}

// The permissions of the file being replaced, so a rename keeps them.
void KeepPermissions(int fd, const fs::path& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, info.st_mode & 07777);
}

void WriteAll(int fd, std::string_view bytes, const std::string& shownPath) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw Failure(shownPath, errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The rename itself on the disk too, where the file system can say so.
void SyncDirectory(const fs::path& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void WriteReplacing(const std::string& path, const fs::path& target, std::string_view contents) {
    CheckDirectory(path, target);
    std::random_device entropy;
    Temporary temporary = CreateTemporary(DirectoryOf(target), path, entropy);
    try {
        KeepPermissions(temporary.fd, target);
        WriteAll(temporary.fd, contents, path);
        if (::fsync(temporary.fd) != 0) throw Failure(path, errno);
        // A new file takes its name straight from the unnamed one: no moment
        // at which a kill could leave a temporary behind.
        const bool linked = temporary.name.empty() &&
                            ::linkat(AT_FDCWD, DescriptorPath(temporary.fd).c_str(), AT_FDCWD, target.c_str(),
                                     AT_SYMLINK_FOLLOW) == 0;
        if (!linked) {
            if (temporary.name.empty() && errno != EEXIST) throw Failure(path, errno);
            NameTemporary(temporary, path, entropy);
            if (::rename(temporary.name.c_str(), target.c_str()) != 0) throw Failure(path, errno);
        }
    } catch (...) {
        if (!temporary.name.empty()) ::unlink(temporary.name.c_str());
        ::close(temporary.fd);
        throw;
    }
    SyncDirectory(temporary.directory);
    if (::close(temporary.fd) != 0) throw Failure(path, errno);
}

void WriteInPlace(const std::string& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Failure(path, errno);
    try {
        WriteAll(fd, contents, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw Failure(path, errno);
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view contents) {
    const Destination destination = Resolve(path);
    if (destination.inPlace) {
        WriteInPlace(destination.file, contents);
    } else {
        WriteReplacing(path, destination.file, contents);
    }
}

void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write) {
    std::ostringstream text;
    write(text);
    if (!text) throw OutputError(path + ": cannot write: the result could not be formatted");
    WriteFileAtomically(path, text.view());
}

void CheckOutputPath(const std::string& path) {
    const Destination destination = Resolve(path);
    if (destination.inPlace) {
        if (::access(destination.file.c_str(), W_OK) != 0) throw Failure(path, errno);
        return;
    }
    CheckDirectory(path, destination.file);
    RemoveStaleTemporaries(DirectoryOf(destination.file));
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace coilfit::toolkit
