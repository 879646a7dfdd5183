#include "cli/batch_plots.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "cli/plot_module.h"
#include "toolkit/atomic_file.h"

extern char** environ;

namespace coilfit::cli {
namespace {

// The worker's end of its socket, as the worker finds it.
constexpr int WorkerSocket = 3;
constexpr const char* WorkerArgument = "--plot-worker";
// No record comes near: a frame longer than this is a broken stream.
constexpr std::uint64_t MostFrameBytes = std::uint64_t{1} << 32;

// ---- the job's bytes --------------------------------------------------------
// Fixed-size values in the machine's own order (both ends are this build),
// sequences with their length first.

class JobWriter {
public:
    template <typename T>
    void Value(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void Text(const std::string& text) {
        Value<std::uint64_t>(text.size());
        bytes_ += text;
    }
    template <typename T>
    void Values(const std::vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        Value<std::uint64_t>(values.size());
        bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    }
    std::string Take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

class JobReader {
public:
    explicit JobReader(std::string_view bytes) : bytes_(bytes) {}
    template <typename T>
    T Value() {
        T value{};
        std::memcpy(&value, Take(sizeof value), sizeof value);
        return value;
    }
    std::string Text() {
        const std::size_t size = Size(1);
        return std::string(Take(size), size);
    }
    template <typename T>
    std::vector<T> Values() {
        const std::size_t size = Size(sizeof(T));
        std::vector<T> values(size);
        if (size > 0) std::memcpy(values.data(), Take(size * sizeof(T)), size * sizeof(T));
        return values;
    }
    void End() const {
        if (at_ != bytes_.size()) throw std::runtime_error("a plot job with bytes after its end");
    }

private:
    // A length that the bytes left can hold.
    std::size_t Size(std::size_t each) {
        const auto size = Value<std::uint64_t>();
        if (size > (bytes_.size() - at_) / each) throw std::runtime_error("a plot job cut short");
        return static_cast<std::size_t>(size);
    }
    const char* Take(std::size_t size) {
        if (size > bytes_.size() - at_) throw std::runtime_error("a plot job cut short");
        const char* data = bytes_.data() + at_;
        at_ += size;
        return data;
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Every field of the view, in its order, written or read by one function so
// that the two cannot disagree.
template <typename Io, typename Curve>
void CurveFields(Io& io, Curve& c) {
    io(c.fitted, c.verdict, c.L, c.R, c.sigmaL, c.sigmaR, c.residualRms, c.fitQuality, c.ringingFrequency,
       c.firstSample, c.lastSample, c.waveform, c.excludedSpans);
}

template <typename Io, typename View>
void Fields(Io& io, View& v) {
    io(v.recordName, v.answer, v.verdict, v.sampleRate, v.chargeVoltage, v.sourceCapacitance, v.dischargeIndex,
       v.samples, v.smooth11, v.maskedSamples, v.onsetIndex, v.peakIndex, v.peakValue, v.troughIndex, v.troughValue,
       v.windowStart, v.fitted, v.searchIterations, v.L, v.R, v.V0, v.Cx, v.rmsResidual, v.hasCircuit);
    CurveFields(io, v.circuit);
}

struct Encoder {
    JobWriter& out;
    void One(const std::string& text) { out.Text(text); }
    template <typename T>
    void One(const std::vector<T>& values) { out.Values(values); }
    template <typename T>
    void One(const T& value) { out.Value(value); }
    template <typename... T>
    void operator()(const T&... fields) { (One(fields), ...); }
};

struct Decoder {
    JobReader& in;
    void One(std::string& text) { text = in.Text(); }
    template <typename T>
    void One(std::vector<T>& values) { values = in.Values<T>(); }
    template <typename T>
    void One(T& value) { value = in.Value<T>(); }
    template <typename... T>
    void operator()(T&... fields) { (One(fields), ...); }
};

// ---- frames on the socket ---------------------------------------------------

bool SendAll(int socket, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL: a worker that ended is a failed plot, not a SIGPIPE for the tool.
        const ssize_t sent = ::send(socket, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int socket, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(socket, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendFrame(int socket, std::string_view bytes) {
    const std::uint64_t size = bytes.size();
    return SendAll(socket, &size, sizeof size) && SendAll(socket, bytes.data(), bytes.size());
}

bool ReceiveFrame(int socket, std::string& bytes) {
    std::uint64_t size = 0;
    if (!ReceiveAll(socket, &size, sizeof size) || size > MostFrameBytes) return false;
    bytes.resize(static_cast<std::size_t>(size));
    return ReceiveAll(socket, bytes.data(), bytes.size());
}

// A reply: the status, then its message as a frame.
bool SendReply(int socket, PlotStatus status, const std::string& message) {
    const auto code = static_cast<std::int32_t>(status);
    return SendAll(socket, &code, sizeof code) && SendFrame(socket, message);
}

bool ReceiveReply(int socket, PlotStatus& status, std::string& message) {
    std::int32_t code = 0;
    if (!ReceiveAll(socket, &code, sizeof code) || !ReceiveFrame(socket, message)) return false;
    constexpr auto First = static_cast<std::int32_t>(PlotStatus::Written);
    constexpr auto Last = static_cast<std::int32_t>(PlotStatus::OutOfMemory);
    if (code < First || code > Last) return false;
    status = static_cast<PlotStatus>(code);
    return true;
}

// ---- the worker processes ---------------------------------------------------

void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The tool started again with its end of a socket pair as WorkerSocket.
// Throws OutputError when it cannot be started.
std::pair<pid_t, int> SpawnWorker() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw OutputError(std::string("the plots: cannot start a plot process: ") + std::strerror(errno));
    }
    // Above WorkerSocket, so that the move below always clears close-on-exec.
    int child = ::fcntl(ends[1], F_DUPFD_CLOEXEC, WorkerSocket + 1);
    Close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int error = child < 0 ? errno : posix_spawn_file_actions_adddup2(&actions, child, WorkerSocket);
    // Whatever the plotting libraries print goes to standard error, never into a table on standard output.
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const std::string parent = std::to_string(::getpid());
    std::string self = "/proc/self/exe";
    std::string argument = WorkerArgument;
    std::string parentArgument = parent;
    char* argv[] = {self.data(), argument.data(), parentArgument.data(), nullptr};
    pid_t pid = -1;
    if (error == 0) error = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    Close(child);
    if (error != 0) {
        Close(ends[0]);
        throw OutputError(std::string("the plots: cannot start a plot process: ") + std::strerror(error));
    }
    return {pid, ends[0]};
}

// Ends a worker: its socket closed, it leaves its loop and exits.
void Reap(pid_t& pid, int& socket) {
    Close(socket);
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid = -1;
}

}  // namespace

std::vector<std::string> PlotPaths(const std::vector<std::string>& records, const std::string& directory,
                                   const std::string& extension) {
    std::vector<std::string> paths;
    std::set<std::string> taken;
    for (const std::string& record : records) {
        std::string stem = std::filesystem::path(record).stem().string();
        if (stem.empty()) stem = "record";
        std::string name = stem + extension;
        // For `a/run.csv`, `b/run.csv` and `c/run.csv` this gives run.svg, run-2.svg and
        // run-3.svg, since insert reports false for a name already taken.
        for (int k = 2; !taken.insert(name).second; ++k) name = stem + "-" + std::to_string(k) + extension;
        paths.push_back((std::filesystem::path(directory) / name).string());
    }
    return paths;
}

std::string EncodePlotJob(const PlotJob& job) {
    JobWriter out;
    out.Text(job.path);
    Encoder encode{out};
    Fields(encode, job.data);
    return out.Take();
}

PlotJob DecodePlotJob(std::string_view bytes) {
    JobReader in(bytes);
    PlotJob job;
    job.path = in.Text();
    Decoder decode{in};
    Fields(decode, job.data);
    in.End();
    return job;
}

PlotQueue::PlotQueue(int processes) : capacity_(2 * static_cast<std::size_t>(std::max(processes, 1))) {
    // A module that is not in place fails the batch before it starts; the
    // workers load it, at the same time.
    LocatePlotModule();
    // The first here, so that a batch whose plots no process can draw fails
    // before it starts; the others by their own threads, side by side: one
    // after another they took a good share of a short batch. A worker ends
    // with the thread that started it (PR_SET_PDEATHSIG), and each thread
    // outlives its worker.
    workers_.resize(static_cast<std::size_t>(std::max(processes, 1)));
    std::tie(workers_[0].pid, workers_[0].socket) = SpawnWorker();
    started_ = 1;
    for (std::size_t slot = 0; slot < workers_.size(); ++slot) {
        threads_.emplace_back([this, slot] {
            if (slot > 0) {
                try {
                    std::tie(workers_[slot].pid, workers_[slot].socket) = SpawnWorker();
                    ++started_;
                } catch (const OutputError&) {
                    return;  // the others draw every plot
                }
            }
            Dispatch(slot);
        });
    }
}

PlotQueue::~PlotQueue() { Finish(); }

void PlotQueue::Submit(std::size_t index, const PlotJob& job) {
    Queued queued{index, job.path, EncodePlotJob(job)};
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(queued));
    changed_.notify_all();
}

PlotOutcome PlotQueue::Finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    std::sort(failures_.begin(), failures_.end());
    PlotOutcome outcome;
    outcome.written = written_;
    outcome.processes = Processes();
    for (const auto& failure : failures_) outcome.failures.push_back(failure.second);
    return outcome;
}

void PlotQueue::Record(std::size_t index, std::string failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure.empty()) {
        ++written_;
    } else {
        failures_.emplace_back(index, std::move(failure));
    }
}

void PlotQueue::Dispatch(std::size_t slot) {
    Worker& worker = workers_[slot];
    for (;;) {
        Queued job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        // A plot that fails is reported; the others are still drawn, by a new
        // worker where this one ended.
        std::string failure;
        try {
            if (worker.socket < 0) std::tie(worker.pid, worker.socket) = SpawnWorker();
            // A worker that ended before it took the job is replaced once; one
            // that ends while it draws fails its plot (which may be the cause).
            bool sent = SendFrame(worker.socket, job.job);
            if (!sent) {
                Reap(worker.pid, worker.socket);
                std::tie(worker.pid, worker.socket) = SpawnWorker();
                sent = SendFrame(worker.socket, job.job);
            }
            PlotStatus status = PlotStatus::Written;
            std::string message;
            if (!sent || !ReceiveReply(worker.socket, status, message)) {
                Reap(worker.pid, worker.socket);
                failure = job.path + ": cannot write: the plot process ended";
            } else if (status == PlotStatus::OutOfMemory) {
                failure = job.path + ": out of memory";
            } else if (status != PlotStatus::Written) {
                failure = message.empty() ? job.path + ": cannot write the plot" : message;
            }
        } catch (const std::bad_alloc&) {
            failure = job.path + ": out of memory";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        Record(job.index, std::move(failure));
    }
    Reap(worker.pid, worker.socket);
}

bool IsPlotWorkerCall(int argc, char** argv) { return argc == 3 && std::strcmp(argv[1], WorkerArgument) == 0; }

int RunPlotWorker(int argc, char** argv) {
    if (!IsPlotWorkerCall(argc, argv)) return 2;
    // Ends with the tool that started it, even one killed: no plot is
    // drawn for a batch nobody waits for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != argv[2]) return 1;
    std::string unprepared;
    try {
        PreparePlotting();
    } catch (const std::exception& e) {
        unprepared = e.what();
    }
    std::string frame;
    while (ReceiveFrame(WorkerSocket, frame)) {
        PlotStatus status = PlotStatus::CannotWrite;
        std::string message = unprepared;
        if (unprepared.empty()) {
            try {
                const PlotJob job = DecodePlotJob(frame);
                status = LoadPlotModule().fitPlot(job.path, job.data, message);
            } catch (const std::bad_alloc&) {
                status = PlotStatus::OutOfMemory;
            } catch (const std::exception& e) {
                message = e.what();
            }
        }
        if (!SendReply(WorkerSocket, status, message)) return 1;
    }
    return 0;
}

}  // namespace coilfit::cli
