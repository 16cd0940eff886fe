/*
 * Drives `LineWriter` against a pipe whose reader is stalled or gone. `push` tells whether a line
 * was kept, the callback words the report on dropped lines, and `flush` tells whether the writer
 * was done within the given time. `Pipe` starts full, so nothing gets through until a test reads.
 */
#include "base/line_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

namespace tarnvel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

constexpr size_t line_size = 100;

// Each line is exactly 100 bytes with its newline, so a limit of `10 * line_size` means ten lines.
std::string numbered(size_t number) {
    std::string line = fmt::format("line {}", number);
    line.resize(line_size - 1, '.');
    return line + '\n';
}

/// A pipe that is full, with nobody reading it yet.
struct Pipe {
    Pipe() {
        EXPECT_EQ(::pipe(ends), 0);
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        // The kernel may round the requested size, so the real one is read back. Writing exactly
        // that many bytes fills the pipe without blocking here.
        const int size = ::fcntl(ends[1], F_GETPIPE_SZ);
        filler.assign(size, '-');
        EXPECT_EQ(::write(ends[1], filler.data(), filler.size()), size);
    }
    ~Pipe() {
        for (const int end : ends) {
            ::close(end);
        }
    }

    /// Reads until the text has come.
    std::string read_through(std::string_view last) const {
        std::string taken;
        std::array<char, 4096> piece{};
        // `last` must be the very end of what was written: with bytes after it in the same piece
        // the loop would go on to a read that blocks.
        while (!taken.ends_with(last)) {
            const ssize_t size = ::read(ends[0], piece.data(), piece.size());
            if (size <= 0) {
                break;
            }
            taken.append(piece.data(), size);
        }
        return taken;
    }

    int ends[2] = {-1, -1};
    std::string filler;
};

TEST(LineWriter, AReaderThatStopsHoldsUpNobodyAndLearnsWhatItMissed) {
    // Declared before the writer, so that the descriptors are closed only after the writer is
    // destroyed.
    const Pipe pipe;
    LineWriter writer(pipe.ends[1], 10 * line_size,
                      [](uint64_t dropped) { return fmt::format("{} dropped\n", dropped); });
    std::vector<std::string> kept;
    uint64_t dropped = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t number = 0; number < 500; ++number) {
        if (writer.push(numbered(number))) {
            kept.push_back(numbered(number));
        } else {
            ++dropped;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(kept.size() + dropped, 500);
    EXPECT_LE(kept.size(), 20);
    EXPECT_FALSE(writer.flush(50ms));

    const std::string report = fmt::format("{} dropped\n", dropped);
    const std::string written = pipe.read_through(report);
    // The report comes after the kept lines, which stay in the order they were pushed.
    EXPECT_EQ(written, pipe.filler + fmt::to_string(fmt::join(kept, "")) + report);
    EXPECT_TRUE(writer.flush(1s));

    // Once caught up, nothing is dropped and nothing is said of it.
    EXPECT_TRUE(writer.push(numbered(500)));
    EXPECT_TRUE(writer.flush(1s));
    EXPECT_EQ(pipe.read_through(numbered(500)), numbered(500));
}

TEST(LineWriter, AReaderThatHasGoneLosesTheLinesButStopsNothing) {
    // The end is set to -1 so that the destructor does not close a number that may since belong to
    // another descriptor.
    Pipe pipe;
    ::close(std::exchange(pipe.ends[0], -1));
    LineWriter writer(pipe.ends[1], 10 * line_size, [](uint64_t) { return std::string("dropped\n"); });
    for (size_t number = 0; number < 100; ++number) {
        writer.push(numbered(number));
    }
    // True even though the lines are lost: a write to a pipe without a reader fails instead of
    // waiting, so nothing is left pending.
    EXPECT_TRUE(writer.flush(1s));
}

} // namespace
} // namespace tarnvel
