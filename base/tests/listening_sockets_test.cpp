/*
 * Checks who listens on a port and when a process began, as Linux tells it. The parsing functions
 * and `only_owned_sockets_listen` run on fixed samples, while `process_listens_at`,
 * `process_start` and `process_began_before` ask the running kernel about this process, its parent
 * and forked children. Sockets are tied to their owner by inode, and processes are told apart by
 * boot id and start ticks. `LaterChild` supplies a process whose start is clearly later than a
 * moment taken before it.
 */
#include "base/listening_sockets.h"
#include "base/testing/expect.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvel {
namespace {

using testing::must;

ListeningSocket at(std::string_view address, uint16_t port, uint64_t inode) {
    return {.address = asio::ip::make_address(address), .port = port, .inode = inode};
}

// As the kernel of a little-endian machine writes them: a header, then one socket a line.
TEST(ListeningSockets, AreReadFromBothTablesWithMappedAddressesUnmapped) {
    const std::string_view tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1CFD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:1CFD 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 112 1 0 20 4 30 "
        "10 -1\n"
        "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 113 1 0 100 0 0 "
        "10 0\n"
        "   3: 0100007G:1CFD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 114\n"
        "   4: 0100007F:1CFD 00000000:0000 0A\n";
    const std::string_view tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:1CFD 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 121 1 0 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:1CFE 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 122 1 0 100 0 0 10 0\n"
        "   2: 000080FE00000000FF005452120000FE:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 123 1 0 100 0 0 10 0\n";

    std::vector<std::tuple<std::string, uint16_t, uint64_t>> read;
    for (const std::string_view table : {tcp, tcp6}) {
        for (const ListeningSocket& socket : parse_listening_sockets(table)) {
            read.emplace_back(socket.address.to_string(), socket.port, socket.inode);
        }
    }
    EXPECT_EQ(read, (decltype(read){{"127.0.0.1", 7421, 111},
                                    {"0.0.0.0", 22, 113},
                                    {"::1", 7421, 121},
                                    {"127.0.0.1", 7422, 122},
                                    {"fe80::5254:ff:fe00:12", 80, 123}}));
    EXPECT_TRUE(parse_listening_sockets("").empty());
}

TEST(ListeningSockets, OnlyTheOwnerMayBeWhereAConnectionCouldLand) {
    // Inodes 1 and 2 are the owner's, 9 is somebody else's. The answer is true only if one of ours
    // listens where the address points and no foreign socket could take the connection.
    const std::set<uint64_t> ours = {1, 2};
    const struct {
        std::vector<ListeningSocket> listening;
        std::string_view address;
        bool only_ours;
    } cases[] = {
        {{at("127.0.0.1", 7421, 1)}, "127.0.0.1:7421", true},
        {{}, "127.0.0.1:7421", false},
        {{at("127.0.0.1", 7421, 9)}, "127.0.0.1:7421", false},
        {{at("127.0.0.1", 7422, 1)}, "127.0.0.1:7421", false},
        {{at("127.0.0.2", 7421, 1)}, "127.0.0.1:7421", false},
        {{at("127.0.0.1", 7421, 1), at("127.0.0.2", 7421, 9), at("::1", 7421, 9)}, "127.0.0.1:7421", true},
        {{at("127.0.0.1", 7421, 1), at("0.0.0.0", 7421, 9)}, "127.0.0.1:7421", false},
        {{at("127.0.0.1", 7421, 1), at("::", 7421, 9)}, "127.0.0.1:7421", false},
        {{at("::1", 7421, 1), at("0.0.0.0", 7421, 9)}, "[::1]:7421", true},
        {{at("::1", 7421, 1), at("::", 7421, 9)}, "[::1]:7421", false},
        {{at("127.0.0.1", 7421, 1)}, "[::ffff:127.0.0.1]:7421", true},
        {{at("0.0.0.0", 7421, 1)}, "0.0.0.0:7421", true},
        {{at("0.0.0.0", 7421, 1), at("::1", 7421, 9)}, "0.0.0.0:7421", false},
        // A name may resolve to any address, so nobody else may listen on the port at all.
        {{at("127.0.0.1", 7421, 1), at("::1", 7421, 2)}, "localhost:7421", true},
        {{at("127.0.0.1", 7421, 1), at("::1", 7421, 9)}, "localhost:7421", false},
        {{at("127.0.0.1", 7421, 1)}, "127.0.0.1", false},
        {{at("127.0.0.1", 7421, 1)}, "127.0.0.1:", false},
        {{at("127.0.0.1", 7421, 1)}, "127.0.0.1:74210", false},
    };
    for (const auto& [listening, address, only_ours] : cases) {
        EXPECT_EQ(only_owned_sockets_listen(listening, ours, address), only_ours)
            << address << " with " << listening.size() << " listening";
    }
}

TEST(ListeningSockets, AreFoundAmongTheProcessesOwnDescriptors) {
    asio::io_context context;
    // Port 0 lets the kernel choose a free port, so the test does not collide with anything
    // already listening.
    asio::ip::tcp::acceptor listener(context, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = fmt::format("127.0.0.1:{}", listener.local_endpoint().port());
    EXPECT_TRUE(process_listens_at(::getpid(), address));
    EXPECT_FALSE(process_listens_at(::getppid(), address));

    // The child is reaped before the question is asked, so its pid has no descriptors left to look
    // through. `_exit` keeps it from running the exit handlers and flushing the buffers it copied
    // from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(process_listens_at(child, address));

    // The process is still there, so this false comes from the closed socket alone.
    listener.close();
    EXPECT_FALSE(process_listens_at(::getpid(), address));
}

TEST(ProcessStart, IsReadAfterTheLastParenthesisOfTheName) {
    // The start time is the 20th field after the name, counting `S` as the first. A name may
    // itself hold spaces and parentheses: in the second case, counting from the first `)` would
    // give 1 instead of 4242.
    const std::string_view fields = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20\n";
    for (const auto& [stat, ticks] : std::initializer_list<std::pair<std::string, std::optional<uint64_t>>>{
             {fmt::format("7 (tarnvel-voice) {}", fields), 4242},
             {fmt::format("7 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 1) {}", fields), 4242},
             {fmt::format("7 (a)  {}", fields), 4242},
             {"7 (a) S 1 2 3", std::nullopt},
             {"7 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -1", std::nullopt},
             {fmt::format("7 {}", fields), std::nullopt},
         }) {
        EXPECT_EQ(parse_start_ticks(stat), ticks) << stat;
    }
}

/// A process that begins further than the kernel's tick, to which it rounds a start, after the call, and lives until
/// it is ended.
class LaterChild {
public:
    LaterChild() {
        if (::pipe(pipe_ends_) != 0) {
            throw std::runtime_error("no pipe");
        }
        ::usleep(50'000);
        // At the usual 100 ticks a second a tick is 10 ms, so the 50 ms sleep puts about five
        // ticks between the caller's last timestamp and the child's start.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_ends_[1]);
            // The child has to close its own copy of the write end first, or its read would never
            // see the end of the pipe. The read then blocks until the parent closes the other
            // copy.
            char byte = 0;
            ::_exit(static_cast<int>(::read(pipe_ends_[0], &byte, 1)));
        }
    }
    // A copy would close the same descriptors and wait for the same child a second time.
    LaterChild(const LaterChild&) = delete;
    LaterChild& operator=(const LaterChild&) = delete;
    ~LaterChild() {
        end();
        ::close(pipe_ends_[0]);
    }

    pid_t pid() const { return pid_; }
    // Closing the write end makes the child's read return, and the wait then reaps it; unreaped,
    // it would remain a zombie with its pid still listed. The destructor calls this again, which
    // does nothing once the end is -1.
    void end() {
        if (pipe_ends_[1] >= 0) {
            ::close(std::exchange(pipe_ends_[1], -1));
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    int pipe_ends_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST(ProcessStart, APidTakenAfterAFileWasWrittenDidNotWriteIt) {
    // Has to be taken before `LaterChild` is built, since the sleep in its constructor is what
    // sets the two moments apart.
    const Timestamp before_the_child = utc_now();
    LaterChild later;
    const pid_t child = later.pid();
    const Timestamp after_the_child = utc_now();
    for (const auto& [pid, moment, began_before] : std::initializer_list<std::tuple<pid_t, Timestamp, bool>>{
             {::getpid(), before_the_child, true},
             {::getpid(), Timestamp(), false},
             {child, after_the_child, true},
             {child, before_the_child, false},
             {0, after_the_child, false},
         }) {
        EXPECT_EQ(process_began_before(pid, moment), began_before) << pid << " at " << to_rfc3339(moment);
    }
    later.end();
    // The same question was true above while the child lived; a pid without a process began before
    // nothing.
    EXPECT_FALSE(process_began_before(child, after_the_child));
}

TEST(ProcessStart, TellsTwoProcessesApartAndIsGoneWithItsProcess) {
    LaterChild later;
    const pid_t child = later.pid();
    const ProcessStart ours = must(process_start(::getpid()));
    const ProcessStart childs = must(process_start(child));
    EXPECT_EQ(process_start(::getpid()), ours);
    EXPECT_FALSE(ours.boot_id.empty());
    EXPECT_EQ(childs.boot_id, ours.boot_id);
    // Ticks count from boot, so they compare only under the same boot id, which is why that is
    // checked first.
    EXPECT_GT(childs.ticks, ours.ticks);
    later.end();
    EXPECT_EQ(process_start(child), std::nullopt);
}

} // namespace
} // namespace tarnvel
