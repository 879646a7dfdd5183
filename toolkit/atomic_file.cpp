#include "toolkit/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

OutputError Failure(const std::string& path, int error) {
    return OutputError(path + ": cannot write: " + std::strerror(error));
}

// The file a write of `path` replaces: the target of a link, else `path`.
fs::path Target(const std::string& path) {
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        const fs::path resolved = fs::weakly_canonical(path, error);
        if (!error) return resolved;
    }
    return fs::path(path);
}

// A temporary file beside `target`, hidden, ending as the target does;
// created here, so no other process's file is ever taken over.
struct Temporary {
    std::string path;
    int fd = -1;
};

Temporary CreateTemporary(const fs::path& target, const std::string& shownPath) {
    std::random_device entropy;
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        char tag[24];
        std::snprintf(tag, sizeof tag, ".%08x%08x-", entropy(), entropy());
        const std::string name = (directory / (tag + target.filename().string())).string();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {name, fd};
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

// Flushes to the disk and puts the temporary file in the target's place.
void Commit(int fd, const std::string& temporary, const fs::path& target, const std::string& shownPath) {
    if (::fsync(fd) != 0) throw Failure(shownPath, errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) throw Failure(shownPath, errno);
}

// Runs `body` on a fresh temporary file; removes it unless `body` committed it.
template <typename Body>
void WithTemporary(const std::string& path, const fs::path& target, Body body) {
    Temporary temporary = CreateTemporary(target, path);
    try {
        KeepPermissions(temporary.fd, target);
        body(temporary, target);
    } catch (...) {
        ::close(temporary.fd);
        ::unlink(temporary.path.c_str());
        throw;
    }
    if (::close(temporary.fd) != 0) throw Failure(path, errno);
}

// A device, a pipe or a file under /dev or /proc (standard output named as
// /dev/stdout) cannot be replaced by a rename: it is written in place.
bool WrittenInPlace(const std::string& path, const fs::path& target) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return true;
    const std::string resolved = target.string();
    return path.starts_with("/dev/") || path.starts_with("/proc/") || resolved.starts_with("/dev/") ||
           resolved.starts_with("/proc/");
}

void WriteInPlace(const std::string& path, std::string_view contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
    const fs::path target = Target(path);
    if (WrittenInPlace(path, target)) {
        WriteInPlace(path, contents);
        return;
    }
    WithTemporary(path, target, [&](const Temporary& temporary, const fs::path& final) {
        WriteAll(temporary.fd, contents, path);
        Commit(temporary.fd, temporary.path, final, path);
    });
}

void WriteFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write) {
    std::ostringstream text;
    write(text);
    if (!text) throw OutputError(path + ": cannot write: the result could not be formatted");
    WriteFileAtomically(path, text.view());
}

void WriteFileAtomicallyByName(const std::string& path, const std::function<void(const std::string&)>& write) {
    const fs::path target = Target(path);
    if (WrittenInPlace(path, target)) {
        write(path);
        return;
    }
    WithTemporary(path, target, [&](const Temporary& temporary, const fs::path& final) {
        write(temporary.path);
        // The library has written and closed the file by its name; what
        // reached the disk is checked before it replaces the target.
        const int fd = ::open(temporary.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure(path, errno);
        struct stat info {};
        const bool written = ::fstat(fd, &info) == 0 && info.st_size > 0;
        const int synced = ::fsync(fd);
        const int error = errno;
        ::close(fd);
        if (!written) throw OutputError(path + ": cannot write: nothing was written");
        if (synced != 0) throw Failure(path, error);
        if (::rename(temporary.path.c_str(), final.c_str()) != 0) throw Failure(path, errno);
    });
}

void CheckOutputPath(const std::string& path) {
    const fs::path target = Target(path);
    std::error_code error;
    if (fs::is_directory(target, error)) throw OutputError(path + ": cannot write: Is a directory");
    if (WrittenInPlace(path, target)) {
        if (::access(path.c_str(), W_OK) != 0) throw Failure(path, errno);
        return;
    }
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (!fs::is_directory(directory, error)) {
        throw OutputError(path + ": cannot write: the directory " + directory.string() + " does not exist");
    }
    if (::access(directory.c_str(), W_OK | X_OK) != 0) throw Failure(path, errno);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace coilfit::toolkit
