#pragma once

#include "base/async/flag.h"

namespace tarnvel {

/// Wakes one task to look for work. A wake-up given while the task is busy is kept; several count as one.
/// Copies share one wake-up.
class Notify {
public:
    void notify() const { pending_.set(); }

    /// Uses up the wake-up, if there is one. Call it before looking for the work.
    bool consume() const {
        const bool pending = pending_.is_set();
        if (pending) {
            pending_.clear();
        }
        return pending;
    }

    const Flag& ready() const { return pending_; }

private:
    Flag pending_;
};

} // namespace tarnvel
