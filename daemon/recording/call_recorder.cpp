/*
 * Places the sound of a call's two sides on one clock, as samples counted from the recorder's
 * start. The recorder turns the time since then into a sample count under its lock and hands it to
 * a side with each chunk. The far end begins on arrival times and changes over for good to its
 * stream's places once a chunk brings one, taking along what it already holds. Each side then
 * decides between silence, sound and dropping the chunk.
 */
#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {
namespace {

/// Longer than any burst takes to make up for its delay.
constexpr Duration catching_up = 10s;

} // namespace

ClockedSide::ClockedSide(uint32_t sample_rate)
    : lag_(static_cast<size_t>(media::samples_in(media::StreamClock::jitter, sample_rate))),
      settled_(static_cast<size_t>(media::samples_in(catching_up, sample_rate))) {}

void ClockedSide::append(std::span<const int16_t> samples, size_t elapsed, size_t limit) {
    // Where they would start had they come as soon as they were said.
    const size_t due = elapsed - std::min(elapsed, samples.size());
    // The chunk would land later than it was said, so the owed silence shrinks by the difference.
    // In a burst where each chunk of 160 finds the side 160 ahead, each takes 160 off the pause.
    if (const size_t placed = samples_.size() + pause_; pause_ > 0 && placed > due) {
        pause_ -= std::min(pause_, placed - due);
    }
    // With 8000 samples kept and a chunk of 160 coming at 16160, due is 16000, and a lag of 800 is
    // exceeded: 8000 samples of silence are owed at 8000. An older pause is settled first, as only
    // one can be owed at a time.
    if (const size_t placed = samples_.size() + pause_; due > placed + lag_) {
        fill_pause();
        pause_at_ = samples_.size();
        pause_ = due - samples_.size();
    } else if (pause_ > 0 && samples_.size() - pause_at_ > settled_) {
        fill_pause();
    }
    // The owed silence counts towards the end although it is not inserted yet. A chunk that does
    // not fit is dropped whole.
    if (const size_t end = samples_.size() + pause_ + samples.size(); end <= elapsed + lag_ && end <= limit) {
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }
}

void ClockedSide::fill_pause() {
    if (pause_ == 0) {
        return;
    }
    samples_.insert(samples_.begin() + static_cast<ptrdiff_t>(pause_at_), std::exchange(pause_, 0), 0);
}

RecordedSides::Samples ClockedSide::take() {
    // The silence is owed only as a number until now, and would be missing from the result without
    // this.
    fill_pause();
    pause_at_ = 0;
    return std::exchange(samples_, {});
}

StreamedSide::StreamedSide(uint32_t sample_rate, RecordedSides::Samples kept)
    : clock_(sample_rate),
      lag_(clock_.samples_in(media::StreamClock::jitter)),
      hold_(clock_.samples_in(hold)),
      samples_(std::move(kept)),
      behind_(sample_rate) {}

void StreamedSide::append(std::span<const int16_t> samples, media::StreamPlace place, size_t elapsed, size_t limit) {
    const auto count = static_cast<int64_t>(samples.size());
    const auto now = static_cast<int64_t>(elapsed);
    const media::StreamClock::Arrival arrival = clock_.arrive(place, samples.size(), now);
    auto end = static_cast<int64_t>(samples_.size());
    if (arrival.starts_talkspurt) {
        // A place inside what is already kept is pushed to its end, so the subtraction for the
        // room below cannot go under zero.
        held_back_ = std::max<int64_t>(end - arrival.at, 0);
        talkspurt_ = static_cast<size_t>(arrival.at + held_back_);
        room_ = talkspurt_ - samples_.size();
        open_until_ = now + hold_;
        behind_.restart(now);
    } else if (arrival.early > 0) {
        // The talkspurt's first chunks came late: it moves back into the silence before it while it is open.
        const bool open = now <= open_until_ && talkspurt_ <= samples_.size();
        const int64_t taken = open ? std::min(arrival.early, static_cast<int64_t>(room_)) : 0;
        const auto at = samples_.begin() + static_cast<ptrdiff_t>(talkspurt_);
        samples_.erase(at - taken, at);
        talkspurt_ -= static_cast<size_t>(taken);
        room_ -= static_cast<size_t>(taken);
        // What the silence could not give is held back instead. With 480 early and 300 free, 300
        // samples are erased and the other 180 keep the sound from overlapping.
        held_back_ += arrival.early - taken;
        end = static_cast<int64_t>(samples_.size());
    }
    int64_t at = arrival.at + held_back_;
    if (at < end) {
        held_back_ += end - at;
        at = end;
    }
    if (const int64_t moved = behind_.moved_on(now, arrival.late - held_back_); moved > 0) {
        clock_.shift(moved);
        at += moved;
    }
    // A chunk may have been sent as soon as it began: it is ahead by where it begins.
    if (at > now + lag_ || at + count > static_cast<int64_t>(limit)) {
        // As if it had never been sent: what follows it continues what is kept.
        held_back_ -= count;
        return;
    }
    samples_.insert(samples_.end(), static_cast<size_t>(at - end), 0);
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

RecordedSides::Samples StreamedSide::take() {
    // Both describe positions in the samples that are handed over; with no room left, an early
    // chunk cannot erase from the emptied side.
    room_ = 0;
    talkspurt_ = 0;
    return std::exchange(samples_, {});
}

void CallRecorder::append(TranscriptChannel side, std::span<const int16_t> samples,
                          std::optional<media::StreamPlace> place) {
    const std::scoped_lock lock(mutex_);
    const auto elapsed = static_cast<size_t>(media::samples_in(now() - started_, sample_rate_));
    if (side == TranscriptChannel::Local) {
        local_.append(samples, elapsed, max_frames);
        return;
    }
    if (auto* clocked = std::get_if<ClockedSide>(&remote_); clocked && place) {
        // The old side is emptied before emplace destroys it, and its pointer is dead afterwards,
        // so the variant is asked again below.
        remote_.emplace<StreamedSide>(sample_rate_, clocked->take());
    }
    if (auto* streamed = std::get_if<StreamedSide>(&remote_); streamed && place) {
        streamed->append(samples, *place, elapsed, max_frames);
    } else if (auto* clocked = std::get_if<ClockedSide>(&remote_)) {
        clocked->append(samples, elapsed, max_frames);
    }
}

RecordedSides CallRecorder::take() {
    const std::scoped_lock lock(mutex_);
    return {.local = local_.take(), .remote = std::visit([](auto& side) { return side.take(); }, remote_)};
}

} // namespace tarnvel::daemon
