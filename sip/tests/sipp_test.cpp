/*
 * Runs SIPp as the far end of real calls over loopback, each scenario once over a sound network
 * and once over a lossy one. A Rig joins our endpoint and the SIPp process through a Relay, so
 * neither sends to the other directly. perform starts the rig, lets one coroutine play our side of
 * the call and then has finish check how SIPp ended. The exit of SIPp becomes a stop token, which
 * the waits of our side share.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/process.h"
#include "base/testing/sandbox.h"
#include "sip/callee.h"
#include "sip/caller.h"
#include "sip/endpoint.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using asio::ip::udp;

// Port 0 has the system choose a free port; address() then reports the one it chose.
const SocketAddress any_loopback_port(asio::ip::address_v4::loopback(), 0);

enum class Network { Sound, Lossy };

/// The network between our endpoint and SIPp. A lossy one loses the first copy of every message, either way.
class Relay {
public:
    Relay(const Executor& executor, Network network) : socket_(executor, any_loopback_port), network_(network) {}

    SocketAddress address() const { return socket_.local_endpoint(); }
    // A datagram enters the set only when its first copy is dropped, so the size counts the drops.
    // On a sound network nothing is inserted and it stays 0.
    size_t lost() const { return seen_.size(); }

    Task<> run(SocketAddress ours, SocketAddress theirs, StopToken stop) {
        // Cancelling the socket completes a pending receive with an error. Without that, the loop
        // would not look at the stop token until another datagram came.
        const OnStop interrupt(stop, socket_.get_executor(), [this] { socket_.cancel(); });
        std::string buffer(UINT16_MAX, '\0');
        SocketAddress source;
        while (!stop.requested()) {
            const auto [error, size] = co_await socket_.async_receive_from(asio::buffer(buffer), source, use_task);
            const std::string datagram = buffer.substr(0, size);
            // On a lossy network insert reports true for a new datagram, which is dropped, and
            // false for its repeat, which passes. The key is all the bytes, so a retransmission
            // that differs anywhere counts as new and is lost once too.
            if (!error && (network_ == Network::Sound || !seen_.insert(datagram).second)) {
                // Whatever does not come from our endpoint is taken to come from SIPp.
                socket_.send_to(asio::buffer(datagram), source == ours ? theirs : ours);
                if (datagram.starts_with("ACK ")) {
                    ack_delivered.set();
                }
            }
        }
    }

    Flag ack_delivered;

private:
    udp::socket socket_;
    Network network_;
    std::set<std::string> seen_;
};

/// An endpoint of ours, and SIPp playing one call of a scenario.
class Rig {
public:
    Rig(const Executor& executor, Network network) : network_(network), relay_(executor, network), tasks_(executor) {}

    Task<> start(std::string scenario) {
        endpoint = must(co_await SipEndpoint::create(
            {.username = "alice", .domain = "127.0.0.1", .port = relay_.address().port()}, "tests"));
        const SocketAddress theirs(asio::ip::address_v4::loopback(), sipp_port_.port());
        tasks_.spawn("relay", relay_.run(endpoint->local_address(), theirs, tasks_.stop_token()));
        // Told to abort on the unexpected, SIPp would do so at a repeated CANCEL. It now and then sleeps through a
        // pause of 0 ms until its time-out, and not through one of 100 ms.
        const std::string options = fmt::format("-i 127.0.0.1 -ci 127.0.0.1 -p {} -m 1 -d {} -nostdin -timeout 60 "
                                                "-timeout_error -default_behaviors all,-abortunexp -trace_msg",
                                                theirs.port(), network_ == Network::Lossy ? 5000 : 100);
        const std::string file = fmt::format("{}/sipp/{}.xml", TESTS_DIR, scenario);
        // The address and the paths go in as whole arguments, so a blank in a path does no harm.
        // Only the options, which hold no blanks of their own, are split.
        std::vector<std::string> command{"sipp", to_string(relay_.address()), "-sf", file, "-message_file", trace()};
        for (const std::string_view option : split(options, ' ')) {
            command.emplace_back(option);
        }
        sipp_.emplace(command, dir_ / "log");
        tasks_.spawn("SIPp", watch_sipp(tasks_.stop_token()));
    }

    /// SIPp must have seen its scenario through.
    Task<> finish() {
        co_await wait_any(sipp_ended_);
        EXPECT_EQ(sipp_->wait(), 0) << sipp_output();
        // A lossy run in which nothing was lost would prove nothing, so it fails as well.
        EXPECT_EQ(relay_.lost() > 0, network_ == Network::Lossy);
        // The relay is stopped only after the endpoint, so what the endpoint sends while shutting
        // down still finds it running.
        co_await endpoint->shut_down();
        co_await tasks_.stop_and_join();
    }

    Task<Result<std::shared_ptr<SipCall>, DialError>> call_sipp() const { return call_sipp(sipp_ended()); }
    Task<Result<std::shared_ptr<SipCall>, DialError>> call_sipp(StopToken cancel) const {
        return dial(endpoint, must(Uri::parse("sip:bob@127.0.0.1")), tasks_.executor(), std::move(cancel));
    }

    const Flag& ack_delivered() const { return relay_.ack_delivered; }
    /// A wait for SIPp must end with it: one that never started its scenario fails the test rather than hanging it.
    const StopToken& sipp_ended() const { return sipp_ended_.token(); }
    std::string sipp_output() const { return read_file(trace()).value_or("") + read_file(dir_ / "log").value_or(""); }

    std::shared_ptr<SipEndpoint> endpoint;

private:
    fs::path trace() const { return dir_ / "messages"; }

    Task<> watch_sipp(StopToken stop) {
        co_await sipp_->exited(stop);
        sipp_ended_.request();
    }

    Network network_;
    TempDir dir_;
    Relay relay_;
    PortClaim sipp_port_;
    std::optional<Process> sipp_;
    StopSource sipp_ended_;
    // Declared last and so destroyed first: its tasks use the relay, the process and the stop
    // source above.
    TaskGroup tasks_;
};

Task<> completes_a_call(Rig& rig) {
    const auto call = must(co_await rig.call_sipp());
    EXPECT_EQ(call->remote_sdp().codec, NegotiatedCodec::pcma());
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.1:4000");
    // SIPp gives up at a BYE that overtakes the ACK.
    co_await wait_any(rig.ack_delivered(), rig.sipp_ended());
    EXPECT_EQ(error_of(co_await call->hang_up()), "(no error)");
}

Task<> cancels_a_call(Rig& rig) {
    // The token is already requested when dialling begins. The 487 expected is SIPp's answer to an
    // INVITE, so the call must still go out and be cancelled on the wire, not given up locally.
    const StopSource cancel;
    cancel.request();
    EXPECT_EQ(error_of(co_await rig.call_sipp(cancel.token())), "call rejected: 487 RequestTerminated");
}

Task<> meets_a_busy_line(Rig& rig) {
    EXPECT_EQ(error_of(co_await rig.call_sipp()), "call rejected: 486 BusyHere");
}

// Throws rather than records a failure, because without a call there is nothing to return to the
// caller.
Task<IncomingCall> ringing_call(Rig& rig) {
    std::optional<IncomingCall> incoming = co_await rig.endpoint->next_incoming_call(rig.sipp_ended());
    if (!incoming) {
        throw std::runtime_error("SIPp ended before its call reached us\n" + rig.sipp_output());
    }
    must(ring(*incoming));
    co_return std::move(*incoming);
}

Task<> answers_a_call(Rig& rig) {
    const auto call = must(accept_invite(co_await ringing_call(rig), rig.endpoint->executor()));
    co_await wait_any(call->end_token(), rig.sipp_ended());
    // The wait also ends when SIPp exits; the reason tells a BYE received from that.
    EXPECT_EQ(call->end_reason(), DialogEnd::PeerBye);
}

Task<> rejects_a_call(Rig& rig) {
    must(reject_invite(co_await ringing_call(rig), status::busy_here));
}

Task<> misses_a_call(Rig& rig) {
    IncomingCall incoming = co_await ringing_call(rig);
    co_await wait_any(incoming.cancelled(), rig.sipp_ended());
    // Once the caller has cancelled, accepting must fail.
    EXPECT_FALSE(accept_invite(std::move(incoming), rig.endpoint->executor()));
}

struct Play {
    // GoogleTest finds this by argument-dependent lookup and prints the scenario's name instead of
    // the raw bytes.
    friend void PrintTo(const Play& play, std::ostream* out) { *out << play.scenario; }

    std::string scenario;
    Task<> (*our_part)(Rig&);
};

using Sipp = ::testing::TestWithParam<std::tuple<Play, Network>>;

// Takes its arguments by value, so that they live in the coroutine's frame across its suspensions.
Task<> perform(Play play, Network network) {
    Rig rig(co_await asio::this_coro::executor, network);
    co_await rig.start(play.scenario);
    co_await play.our_part(rig);
    co_await rig.finish();
}

TEST_P(Sipp, PlaysItsScenarioToTheEnd) {
    run([] { return std::apply(perform, GetParam()); });
}

// Gives "callee_rings" and "callee_rings_with_loss", for example. GoogleTest needs the names to be
// unique and made of letters, digits and underscores.
std::string name_of(const ::testing::TestParamInfo<Sipp::ParamType>& info) {
    const auto& [play, network] = info.param;
    return play.scenario + (network == Network::Lossy ? "_with_loss" : "");
}

INSTANTIATE_TEST_SUITE_P(Calls, Sipp,
                         ::testing::Combine(::testing::Values(Play{"callee_answers", completes_a_call},
                                                              Play{"callee_rings", cancels_a_call},
                                                              Play{"callee_is_busy", meets_a_busy_line},
                                                              Play{"caller_talks", answers_a_call},
                                                              Play{"caller_is_refused", rejects_a_call},
                                                              Play{"caller_gives_up", misses_a_call}),
                                            ::testing::Values(Network::Sound, Network::Lossy)),
                         name_of);

} // namespace
} // namespace tarnvel::sip
