#pragma once

#include "base/error.h"

namespace tarnvel::media {

/// A failure under a call's media, as its logs name it: `Io(...)` with the operating-system error beneath it, when
/// that is what failed, or else `Audio("...")` with the whole text.
struct AudioError {
    Error error;

    std::string diagnostic() const;
};

} // namespace tarnvel::media
