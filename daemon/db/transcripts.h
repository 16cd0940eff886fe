#pragma once

#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// One final line of a transcript. Its times count that side's recognised audio.
struct TranscriptSegment {
    int64_t id = 0;
    CallId call_id;
    TranscriptChannel channel = TranscriptChannel::Local;
    int64_t ts_ms = 0;
    int64_t end_ms = 0;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(TranscriptSegment, (), (id, call_id, channel, ts_ms, end_ms, text))

} // namespace tarnvel::daemon
