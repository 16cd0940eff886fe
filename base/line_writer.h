#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnvel {

/// Lines for a descriptor that may stop taking them, such as a pipe whose reader has hung. A thread of its own
/// writes them, so whoever pushes a line never waits for the reader. At most `capacity` bytes wait; a line that does
/// not fit is dropped and counted, and once the writer has caught up it writes the count, as `dropped_line` words it.
class LineWriter {
public:
    LineWriter(int descriptor, size_t capacity, std::function<std::string(uint64_t dropped)> dropped_line);
    /// Waits for the thread, which must then be able to finish its write.
    ~LineWriter();

    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// False when it was dropped.
    bool push(std::string line);
    /// Whether everything pushed so far, and the count of what was dropped, has been written within the patience.
    bool flush(std::chrono::milliseconds patience);

private:
    void run();
    bool idle() const;

    const int descriptor_;
    const size_t capacity_;
    const std::function<std::string(uint64_t)> dropped_line_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    size_t queued_bytes_ = 0;
    uint64_t dropped_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    std::thread thread_;
};

} // namespace tarnvel
