#include "sip/sdp.h"

#include <cstdlib>

// Our answer to any offer must read back with the codec and the direction that it chose.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel::sip;
    const auto offer = parse_sdp({data, size});
    const auto media = offer ? answer_media_for(*offer) : std::nullopt;
    if (!media) {
        return 0;
    }
    const RemoteSdp answer = parse_sdp(build_sdp(offer->connection_address, 1, media, offer->direction, 0)).value();
    if (answer.codec != media->codec || answer.direction != offer->direction) {
        std::abort();
    }
    return 0;
}
