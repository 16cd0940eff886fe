#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/process.h"
#include "base/testing/sandbox.h"
#include "daemon/recording/recording_file.h"

#include <gmock/gmock.h>

#include <random>

namespace tarnvel::daemon {
namespace {

using namespace std::string_literals;
using namespace tarnvel::testing;
using enum TranscriptChannel;
using Samples = std::vector<int16_t>;

struct Recording : ::testing::Test {
    /// One channel of the file, as another program reads it.
    Samples channel(const std::string& number) const {
        Process sox({"sox", "-D", file, "-t", "s16", dir / "channel", "remix", number}, dir / "sox.log");
        EXPECT_EQ(sox.wait(), 0);
        EXPECT_EQ(must(read_file(dir / "sox.log")), "");
        const std::string bytes = must(read_file(dir / "channel"));
        Samples samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        return samples;
    }

    TempDir dir;
    CallRecorder recorder{Uuid::random(), 8000};
    fs::path folder = dir / "new/recordings";
    fs::path file = folder / fmt::format("{}.wav", recorder.call_id());
};

std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> entries(fs::directory_iterator(folder), fs::directory_iterator{});
    std::ranges::sort(entries);
    return entries;
}

Samples runs(std::initializer_list<std::pair<size_t, int16_t>> lengths_and_values) {
    Samples samples;
    for (const auto& [length, value] : lengths_and_values) {
        samples.insert(samples.end(), length, value);
    }
    return samples;
}

SIMULATED_TEST_F(Recording, HasEachSideOnItsChannelAndTheLongerLength) {
    // Each side as long as the call has lasted.
    co_await sleep_for(375ms, {});
    recorder.append(Local, runs({{3000, 1000}}));
    co_await sleep_for(625ms, {});
    recorder.append(Remote, runs({{7999, -2000}}));
    const RecordingArtifact saved = must(save_recording(folder, recorder));

    EXPECT_EQ(saved.file_path, file);
    EXPECT_EQ(saved.size_bytes, 44 + (4 * 7999));
    EXPECT_EQ(saved.duration_ms, 999);
    EXPECT_EQ(must(read_file(file)).substr(0, 44),
              "RIFF\x20\x7d\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x40\x1f\0\0\0\x7d\0\0\x04\0\x10\0data\xfc\x7c\0\0"s);
    EXPECT_EQ(channel("1"), runs({{3000, 1000}, {4999, 0}}));
    EXPECT_EQ(channel("2"), runs({{7999, -2000}}));
}

SIMULATED_TEST(CallRecorder, KeepsBothSidesOnTheCallsClock) {
    // Our side says a frame every 20 ms; the peer's frames come at the ticks that the case gives.
    struct Case {
        std::string_view what;
        int frames;
        int (*arrival)(int frame);
        Samples remote;
    };
    for (const auto& [what, frames, arrival, remote] : {
             Case{"at its pace", 100, [](int frame) { return frame + 1; }, runs({{16000, 2}})},
             {"from half a second on", 100, [](int frame) { return frame + 26; }, runs({{4000, 0}, {16000, 2}})},
             {"with jitter", 100, [](int frame) { return 4 * (frame / 4 + 1); }, runs({{16000, 2}})},
             {"late, and caught up", 100, [](int frame) { return 10 * (frame / 10 + 1); }, runs({{16000, 2}})},
             {"after a pause", 100, [](int frame) { return frame < 50 ? frame + 1 : frame + 51; },
              runs({{8000, 2}, {8000, 0}, {8000, 2}})},
             {"after ten seconds' pause", 100, [](int frame) { return frame < 50 ? frame + 1 : frame + 501; },
              runs({{8000, 2}, {80000, 0}, {8000, 2}})},
             {"in a burst two seconds late", 200,
              [](int frame) { return frame < 50 ? frame + 1 : std::max(frame + 1, 150); }, runs({{32000, 2}})},
             // Only a jitter's worth of what comes early is kept, so what follows is said in its place.
             {"ten times as fast, then at its pace", 350,
              [](int frame) { return frame < 250 ? frame / 10 + 1 : frame - 224; }, runs({{20800, 2}})},
         }) {
        CallRecorder recorder(Uuid::random(), 8000);
        const int ticks = arrival(frames - 1) + 1;
        for (int tick = 0, frame = 0; tick < ticks; ++tick) {
            recorder.append(Local, Samples(160, 1));
            for (; frame < frames && arrival(frame) == tick; ++frame) {
                recorder.append(Remote, Samples(160, 2));
            }
            co_await sleep_for(20ms, {});
        }
        const RecordedSides sides = recorder.take();
        EXPECT_TRUE(std::ranges::equal(sides.local, Samples(160 * ticks, 1))) << what;
        EXPECT_TRUE(std::ranges::equal(sides.remote, remote)) << what;
    }
}

SIMULATED_TEST(CallRecorder, PlacesTheFarEndByItsTimestamps) {
    // As above, with each frame at `position` frames in its stream; where that is not given, at its own number.
    struct Case {
        std::string_view what;
        int frames;
        int (*arrival)(int frame);
        Samples remote;
        int (*position)(int frame) = [](int frame) { return frame; };
        bool marked = false;
    };
    for (const auto& [what, frames, arrival, remote, position, marked] : {
             Case{"at its pace", 100, [](int frame) { return frame + 1; }, runs({{16000, 2}})},
             {"from half a second on", 100, [](int frame) { return frame + 26; }, runs({{4000, 0}, {16000, 2}})},
             // A talkspurt is placed where its earliest frame puts it.
             {"with jitter", 100, [](int frame) { return 4 * (frame / 4 + 1); }, runs({{16000, 2}})},
             {"after a late start", 100, [](int frame) { return std::max(frame + 1, 20); }, runs({{16000, 2}})},
             // A marker bit where the timestamps go on marks no talkspurt.
             {"with jitter, each frame marked", 100, [](int frame) { return 4 * (frame / 4 + 1); }, runs({{16000, 2}}),
              [](int frame) { return frame; }, true},
             {"after a pause", 100, [](int frame) { return frame < 50 ? frame + 1 : frame + 51; },
              runs({{8000, 2}, {8000, 0}, {8000, 2}}), [](int frame) { return frame < 50 ? frame : frame + 50; }},
             {"in a burst two seconds late", 200,
              [](int frame) { return frame < 50 ? frame + 1 : std::max(frame + 1, 150); }, runs({{32000, 2}})},
             // A stall's first frame comes alone after 300 ms, and the others 200 ms after it.
             {"behind a first frame that comes alone", 100,
              [](int frame) { return frame < 50    ? frame + 1
                                     : frame == 50 ? 66
                                                   : std::max(frame + 1, 76); },
              runs({{16000, 2}})},
             // A pause places what follows where it comes, whatever the timestamps say of it...
             {"after a pause over which the timestamps stood still", 100,
              [](int frame) { return frame < 50 ? frame + 1 : frame + 501; }, runs({{8000, 2}, {80000, 0}, {8000, 2}})},
             // ...and takes up what a slow clock has lost before it...
             {"slow, with a pause", 200, [](int frame) { return (frame < 100 ? frame : frame + 200) * 51 / 50 + 1; },
              runs({{16000, 2}, {32960, 0}, {16000, 2}}), [](int frame) { return frame < 100 ? frame : frame + 200; }},
             // ...and a step of the network's delay, which the speech before it keeps whole.
             {"with a delay step in mid-speech", 175,
              [](int frame) { return frame < 50    ? frame + 1
                                     : frame < 125 ? frame + 16
                                                   : frame + 66; },
              runs({{20000, 2}, {10400, 0}, {8000, 2}}), [](int frame) { return frame < 125 ? frame : frame + 50; }},
             // Reordered in the stream, as a jump of its timestamps: placed where it comes.
             {"after a jump back", 100, [](int frame) { return frame + 1; }, runs({{16000, 2}}),
              [](int frame) { return frame < 50 ? frame : frame - 1000; }},
             // What begins within a jitter ahead of time is kept.
             {"ten times as fast, then at its pace", 350,
              [](int frame) { return frame < 250 ? frame / 10 + 1 : frame - 224; }, runs({{20960, 2}})},
             // A clock 2 % slow that never pauses is moved on where it is, by 60 ms every 3 s, once it has been behind
             // by more than 50 ms for longer than a delay step waits for the next pause.
             {"slow", 600, [](int frame) { return frame * 51 / 50 + 1; },
              runs({{39680, 2}, {480, 0}, {24000, 2}, {480, 0}, {24000, 2}, {480, 0}, {8320, 2}})},
         }) {
        CallRecorder recorder(Uuid::random(), 8000);
        const int ticks = arrival(frames - 1) + 1;
        for (int tick = 0, frame = 0; tick < ticks; ++tick) {
            recorder.append(Local, Samples(160, 1));
            for (; frame < frames && arrival(frame) == tick; ++frame) {
                recorder.append(Remote, Samples(160, 2),
                                StreamPlace{.position = 160 * position(frame), .marked = marked});
            }
            co_await sleep_for(20ms, {});
        }
        const RecordedSides sides = recorder.take();
        EXPECT_TRUE(std::ranges::equal(sides.local, Samples(160 * ticks, 1))) << what;
        EXPECT_TRUE(std::ranges::equal(sides.remote, remote)) << what;
    }
}

SIMULATED_TEST(CallRecorder, KeepsALongPacketWhole) {
    // A second of the far end's sound, and then a stream of its own in packets of 254.5 ms, each sent as soon as it
    // has been said, or as soon as it begins.
    for (const Duration first : {254500us, 0us}) {
        CallRecorder recorder(Uuid::random(), 8000);
        for (int frame = 0; frame < 50; ++frame) {
            co_await sleep_for(20ms, {});
            recorder.append(Remote, Samples(160, 1), StreamPlace{.position = 160 * frame});
        }
        co_await sleep_for(first, {});
        for (int packet = 0; packet < 4; ++packet) {
            recorder.append(Remote, Samples(2036, 2), StreamPlace{.position = 2036 * packet, .starts = packet == 0});
            co_await sleep_for(254500us, {});
        }
        const RecordedSides::Samples remote = recorder.take().remote;
        EXPECT_TRUE(std::ranges::equal(remote, runs({{8000, 1}, {8144, 2}}))) << first.count();
    }
}

SIMULATED_TEST(CallRecorder, KeepsAFastClockAndAFloodToTheCallsClock) {
    const Samples second(8000, 1);
    CallRecorder fast(Uuid::random(), 8000);
    CallRecorder flooded(Uuid::random(), 8000);
    for (int seconds = 0; seconds < 300; ++seconds) {
        co_await sleep_for(950ms, {});
        fast.append(Remote, second);
        for (int copies = 0; copies < 10; ++copies) {
            flooded.append(Remote, second);
        }
    }
    // 285 seconds have passed, and the last second came in one piece.
    for (CallRecorder* recorder : {&fast, &flooded}) {
        const size_t kept = recorder->take().remote.size();
        EXPECT_GE(kept, 284 * second.size());
        EXPECT_LE(kept, 285 * second.size() + 800);
    }
}

TEST_F(Recording, OneSideIsEnoughAndASecondSaveLeavesTheFile) {
    recorder.append(Remote, runs({{160, 7}}));
    must(save_recording(folder, recorder));
    EXPECT_EQ(error_of(save_recording(folder, recorder)),
              fmt::format("recorder has no samples for call {}", recorder.call_id()));
    EXPECT_EQ(channel("2"), runs({{160, 7}}));
}

SIMULATED_TEST_F(Recording, SaysWhatFailedOnTheDisk) {
    co_await sleep_for(1s, {});
    recorder.append(Local, runs({{8000, 1}}));
    EXPECT_THAT(error_of(save_recording(dir.write("plain", "") / "recordings", recorder)),
                ::testing::StartsWith("creating recordings dir "));

    // A save that cannot finish leaves nothing of its own, and a recording appears only whole.
    must(make_directories(file / "in the way"));
    EXPECT_THAT(error_of(save_recording(folder, recorder)),
                ::testing::StartsWith(fmt::format("flushing {}: renaming ", file)));
    EXPECT_EQ(listing(folder), std::vector{file});
}

// Packets that keep their order and come up to 300 ms late from the tenth second on, none of them lost.
TEST(StreamedSide, AJitterThatBeginsMidCallLeavesNoHole) {
    StreamedSide side(8000, {});
    std::mt19937 chance(1);
    std::uniform_int_distribution<int64_t> late(0, 2400);
    const std::vector<int16_t> packet(160, 1);
    int64_t last = 0;
    for (int number = 0; number < 2000; ++number) {
        last = std::max<int64_t>(((number + 1) * 160) + (number >= 500 ? late(chance) : 0), last);
        side.append(packet, {.position = number * 160}, static_cast<size_t>(last), CallRecorder::max_frames);
    }
    const RecordedSides::Samples kept = side.take();
    EXPECT_EQ(std::ranges::count(kept, 0), 0);
    EXPECT_EQ(kept.size(), 2000 * 160);
}

TEST_F(Recording, WhatASaveThatNeverFinishedLeftGoesAtTheNextStartAndNothingElse) {
    EXPECT_EQ(must(remove_unfinished_recordings(folder)), 0);
    recorder.append(Remote, runs({{160, 7}}));
    must(save_recording(folder, recorder));
    const fs::path other = folder / fmt::format("{}.wav", Uuid::random());
    const std::string id = Uuid::random().to_string();
    std::string upper_id = id;
    std::ranges::transform(upper_id, upper_id.begin(), [](unsigned char letter) { return std::toupper(letter); });
    std::vector<fs::path> kept{file};
    // The user's own, named alike: without the id that a save adds, with another, or for another file than a call's.
    for (const std::string& name :
         {fmt::format(".{}.tmp", file.filename()), fmt::format(".{}.0.tmp", file.filename()),
          fmt::format(".{}.{}.tmp", file.filename(), upper_id), fmt::format(".{}..{}.tmp", file.filename(), id),
          fmt::format(".notes.{}.tmp", id), fmt::format(".{}.mp3.{}.tmp", recorder.call_id(), id),
          fmt::format("{}.{}.tmp", file.filename(), id)}) {
        kept.push_back(dir.write(folder / name, "mine"));
    }
    // A folder and a link in a save's own pattern are the user's too, and the rest still go.
    kept.push_back(AtomicFile::temporary_for(other));
    must(make_directories(kept.back()));
    kept.push_back(AtomicFile::temporary_for(file));
    fs::create_symlink(dir.write("mine", "mine"), kept.back());
    for (const fs::path& unfinished : {AtomicFile::temporary_for(file), AtomicFile::temporary_for(other)}) {
        dir.write(unfinished, "RIFF");
    }
    EXPECT_EQ(must(remove_unfinished_recordings(folder)), 2);
    std::ranges::sort(kept);
    EXPECT_EQ(listing(folder), kept);
    EXPECT_EQ(must(read_file(dir / "mine")), "mine");
}

} // namespace
} // namespace tarnvel::daemon
