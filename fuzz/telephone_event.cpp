#include "sip/rtp/dtmf.h"

#include <cstdlib>

// The input is a run of datagrams, each after one byte with its size. Only the key that began last may end, once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnvel::sip;
    TelephoneEventDetector detector(101);
    std::optional<DtmfDigit> down;
    for (std::span input(data, size); !input.empty();) {
        const auto taken = input.subspan(1, std::min<size_t>(input[0], input.size() - 1));
        input = input.subspan(1 + taken.size());
        // A copy of its own lets the sanitizer see a read beyond the datagram.
        const std::vector datagram(taken.begin(), taken.end());
        const auto packet = parse_rtp(datagram);
        const auto event = packet ? detector.detect_telephone_event(*packet) : std::nullopt;
        if (event && event->kind == TelephoneEvent::Kind::Begin) {
            down = event->digit;
        } else if (event && std::exchange(down, std::nullopt) != event->digit) {
            std::abort();
        }
    }
    return 0;
}
