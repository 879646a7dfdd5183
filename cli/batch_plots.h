// The coilfit tool: the plots of a batch, drawn on every core while the
// workers go on analysing. PLplot keeps global state and draws on one thread
// of a process, so each plot process of a pool draws one plot at a time: the
// tool itself started again as a plot worker, which loads the plotting
// module and draws the plots it is handed over a socket.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/fit_plot.h"

namespace coilfit::cli {

// Paths for the plots of `records` in `directory`: each record's file name
// with `extension` in place of its own, and "-2", "-3", ... where two
// records would otherwise share a name.
std::vector<std::string> PlotPaths(const std::vector<std::string>& records, const std::string& directory,
                                   const std::string& extension);

struct PlotJob {
    std::string path;
    RecordView data;
};

// A job as the plot worker reads it, and back. DecodePlotJob throws
// std::runtime_error for bytes that are not a whole job.
std::string EncodePlotJob(const PlotJob& job);
PlotJob DecodePlotJob(std::string_view bytes);

struct PlotOutcome {
    int processes = 0;  // plot workers that drew
    int written = 0;
    std::vector<std::string> failures;  // one message per plot that could not be written, in record order
};

// A bounded queue of plots and the plot processes that draw them.
class PlotQueue {
public:
    // Starts `processes` plot workers; at most twice as many plots wait at a
    // time, which bounds the memory their copies of the records take. Throws
    // OutputError when the plotting module is not in place or no worker can
    // be started.
    explicit PlotQueue(int processes);
    ~PlotQueue();
    PlotQueue(const PlotQueue&) = delete;
    PlotQueue& operator=(const PlotQueue&) = delete;

    // Hands the plot of record `index` over; waits while the queue is full. Any thread.
    void Submit(std::size_t index, const PlotJob& job);

    // Draws what is still queued, ends the workers and says what came of it.
    PlotOutcome Finish();

    int Processes() const { return started_; }  // that started

private:
    struct Queued {
        std::size_t index;
        std::string path;
        std::string job;  // EncodePlotJob
    };
    struct Worker {
        pid_t pid = -1;
        int socket = -1;
    };
    void Dispatch(std::size_t slot);
    void Record(std::size_t index, std::string failure);

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Queued> queue_;
    bool closing_ = false;
    int written_ = 0;
    std::vector<std::pair<std::size_t, std::string>> failures_;
    std::vector<Worker> workers_;  // one per slot; a slot whose worker could not start keeps pid -1
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;  // one per worker, started once the rest exists
};

// Whether the tool was started as a plot worker (by a PlotQueue), and the
// worker itself: it draws the jobs read from its socket until the socket
// closes, then returns the exit status.
bool IsPlotWorkerCall(int argc, char** argv);
int RunPlotWorker(int argc, char** argv);

}  // namespace coilfit::cli
