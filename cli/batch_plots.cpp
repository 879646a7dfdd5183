#include "cli/batch_plots.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>
#include <set>
#include <utility>

#include "toolkit/atomic_file.h"

namespace coilfit::cli {

std::vector<std::string> PlotPaths(const std::vector<std::string>& records, const std::string& directory,
                                   const std::string& extension) {
    std::vector<std::string> paths;
    std::set<std::string> taken;
    for (const std::string& record : records) {
        std::string stem = std::filesystem::path(record).stem().string();
        if (stem.empty()) stem = "record";
        std::string name = stem + extension;
        for (int k = 2; !taken.insert(name).second; ++k) name = stem + "-" + std::to_string(k) + extension;
        paths.push_back((std::filesystem::path(directory) / name).string());
    }
    return paths;
}

PlotQueue::PlotQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // The fonts are loaded here, before the thread that draws starts.
    PrepareFonts();
    thread_ = std::thread([this] { Draw(); });
}

PlotQueue::~PlotQueue() {
    if (thread_.joinable()) Finish();
}

void PlotQueue::Submit(PlotJob job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(job));
    changed_.notify_all();
}

PlotOutcome PlotQueue::Finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return outcome_;
}

void PlotQueue::Draw() {
    for (;;) {
        PlotJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        changed_.notify_all();
        // A plot that fails is reported; the others are still drawn.
        std::string failure;
        try {
            WriteFitPlot(job.path, job.data);
        } catch (const std::bad_alloc&) {
            failure = job.path + ": out of memory";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failure.empty()) {
            ++outcome_.written;
        } else {
            outcome_.failures.push_back(std::move(failure));
        }
    }
}

}  // namespace coilfit::cli
