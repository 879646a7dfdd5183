// The coilfit tool: the plots of a batch, drawn on one thread while the
// workers go on analysing (PLplot draws on one thread at a time).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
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

struct PlotOutcome {
    int written = 0;
    std::vector<std::string> failures;  // one message per plot that could not be written
};

// A bounded queue of plots and the one thread that draws them.
class PlotQueue {
public:
    // At most `capacity` plots wait at a time, which bounds the memory their
    // copies of the records take.
    explicit PlotQueue(std::size_t capacity);
    ~PlotQueue();
    PlotQueue(const PlotQueue&) = delete;
    PlotQueue& operator=(const PlotQueue&) = delete;

    // Hands a plot over; waits while the queue is full. Any thread.
    void Submit(PlotJob job);

    // Draws what is still queued, ends the thread and says what came of it.
    PlotOutcome Finish();

private:
    void Draw();

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PlotJob> queue_;
    bool closing_ = false;
    PlotOutcome outcome_;
    std::thread thread_;  // started by the constructor, once the rest exists
};

}  // namespace coilfit::cli
