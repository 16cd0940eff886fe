#include "base/line_writer.h"

#include "base/files.h"

#include <pthread.h>

namespace tarnvel {
namespace {

/// One write takes what has gathered meanwhile, up to this much.
constexpr size_t batch_bytes = 64 << 10;

} // namespace

LineWriter::LineWriter(int descriptor, size_t capacity, std::function<std::string(uint64_t dropped)> dropped_line)
    : descriptor_(descriptor),
      capacity_(capacity),
      dropped_line_(std::move(dropped_line)),
      thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
    {
        const std::scoped_lock lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool LineWriter::push(std::string line) {
    {
        const std::scoped_lock lock(mutex_);
        if (queued_bytes_ + line.size() > capacity_) {
            ++dropped_;
            return false;
        }
        queued_bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    changed_.notify_all();
    return true;
}

bool LineWriter::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return idle(); });
}

bool LineWriter::idle() const {
    return lines_.empty() && dropped_ == 0 && !writing_;
}

void LineWriter::run() {
    ::pthread_setname_np(::pthread_self(), "tarnvel-log");
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return !lines_.empty() || dropped_ > 0 || closing_; });
        std::string batch;
        if (!lines_.empty()) {
            while (!lines_.empty() && (batch.empty() || batch.size() + lines_.front().size() <= batch_bytes)) {
                batch += lines_.front();
                queued_bytes_ -= lines_.front().size();
                lines_.pop_front();
            }
        } else if (dropped_ > 0) {
            // Said only once the reader has taken all that waited, so it comes after what was kept.
            batch = dropped_line_(std::exchange(dropped_, 0));
        } else {
            return;
        }
        writing_ = true;
        lock.unlock();
        // A reader that has gone takes nothing more, and the lines are lost with it.
        std::ignore = write_all(descriptor_, batch);
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

} // namespace tarnvel
