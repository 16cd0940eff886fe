#include "sip/srv_query.h"

#include "base/c_handle.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarnvel::sip {
namespace {

using Answer = Result<std::vector<SrvTarget>>;

Answer failure(int status) {
    if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
        return {};
    }
    return fail("{}", ares_strerror(status));
}

Answer read_answer(const unsigned char* bytes, int size) {
    ares_srv_reply* first = nullptr;
    const int status = ares_parse_srv_reply(bytes, size, &first);
    const CHandle<ares_srv_reply, ares_free_data> owner(first);
    if (status != ARES_SUCCESS) {
        return failure(status);
    }
    std::vector<SrvTarget> targets;
    for (const ares_srv_reply* record = first; record; record = record->next) {
        std::string target = record->host;
        target.erase(target.find_last_not_of('.') + 1);
        targets.push_back({std::move(target), record->priority, record->weight, record->port});
    }
    return targets;
}

void store_answer(void* slot, int status, int, unsigned char* bytes, int size) {
    *static_cast<std::optional<Answer>*>(slot) = status == ARES_SUCCESS ? read_answer(bytes, size) : failure(status);
}

/// Lets a stop interrupt `poll`.
struct Interrupt {
    Interrupt() = default;
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;
    ~Interrupt() { close(descriptor); }

    const int descriptor = eventfd(0, EFD_CLOEXEC);
};

std::vector<pollfd> sockets_of(ares_channel channel) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const auto wanted = static_cast<unsigned>(ares_getsock(channel, sockets.data(), sockets.size()));
    std::vector<pollfd> polled;
    for (size_t i = 0; i < sockets.size(); ++i) {
        const bool read = (wanted >> i & 1) != 0;
        const bool write = (wanted >> (i + sockets.size()) & 1) != 0;
        if (read || write) {
            polled.push_back({sockets[i], static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0))});
        }
    }
    return polled;
}

void wait_and_process(ares_channel channel, const Interrupt& interrupt) {
    timeval storage{};
    const timeval* limit = ares_timeout(channel, nullptr, &storage);
    std::vector<pollfd> polled = sockets_of(channel);
    polled.push_back({interrupt.descriptor, POLLIN});
    poll(polled.data(), polled.size(), limit ? static_cast<int>(limit->tv_sec * 1000 + limit->tv_usec / 1000 + 1) : -1);
    polled.pop_back();
    for (const pollfd& socket : polled) {
        ares_process_fd(channel, (socket.revents & ~POLLOUT) != 0 ? socket.fd : ARES_SOCKET_BAD,
                        (socket.revents & POLLOUT) != 0 ? socket.fd : ARES_SOCKET_BAD);
    }
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

} // namespace

Answer query_srv(const std::string& name, const StopToken& stop) {
    const auto interrupt = std::make_shared<Interrupt>();
    if (interrupt->descriptor < 0) {
        return fail(os_error());
    }
    const auto on_stop = stop.ready().listen([interrupt] { eventfd_write(interrupt->descriptor, 1); });

    // Outlives the channel, whose end answers a query that is still open.
    std::optional<Answer> answer;
    ares_channel created = nullptr;
    if (const int status = ares_init(&created); status != ARES_SUCCESS) {
        return failure(status);
    }
    const CHandle<ares_channeldata, ares_destroy> channel(created);
    ares_search(channel.get(), name.c_str(), ns_c_in, ns_t_srv, store_answer, &answer);
    while (!answer && !stop.requested()) {
        wait_and_process(channel.get(), *interrupt);
    }
    return answer.value_or(failure(ARES_ECANCELLED));
}

} // namespace tarnvel::sip
