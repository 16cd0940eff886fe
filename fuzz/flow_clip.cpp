#include "daemon/call_audio/frame_cutter.h"
#include "daemon/flow_audio/clips.h"
#include "media-core/pcm_wav.h"

#include <cstdlib>

// Whatever is read can be sent on a call, and reads back the same from its download. A clip below one sample a
// frame is never sent: it is over as it begins.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel;
    const auto clip = daemon::decode_flow_clip({data, size});
    const bool sounds = clip && clip->sample_rate >= media::frames_per_second;
    if (clip && ((sounds && !daemon::FrameCutter(8000).add(*clip)) ||
                 daemon::decode_flow_clip(media::to_float_wav(*clip)).value().samples != clip->samples)) {
        std::abort();
    }
    return 0;
}
