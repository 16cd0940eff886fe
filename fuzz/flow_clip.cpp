#include "daemon/call_audio/frame_cutter.h"
#include "daemon/flow_audio/clips.h"
#include "media-core/pcm_wav.h"

#include <cstdlib>

// Whatever is read can be sent on a call, and reads back the same from its download.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel;
    const auto clip = daemon::decode_flow_clip({data, size});
    if (clip && (!daemon::FrameCutter(8000).add(*clip) ||
                 daemon::decode_flow_clip(media::to_float_wav(*clip)).value().samples != clip->samples)) {
        std::abort();
    }
    return 0;
}
