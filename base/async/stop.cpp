/*
 * Passes stop signals from parents to a source, and from a token to an action on an executor,
 * through flag listeners.
 */
#include "base/async/stop.h"

#include <boost/asio/post.hpp>

namespace tarnvel {

StopSource::StopSource(std::initializer_list<StopToken> parents)
    : links_(std::make_shared<std::vector<Flag::Listener>>()) {
    for (const StopToken& parent : parents) {
        // Captures the flag, not this source, which may go while the call runs. A parent already
        // stopped sets it at once.
        links_->push_back(parent.ready().listen([flag = token_.flag_] { flag.set(); }));
    }
}

OnStop::OnStop(const StopToken& stop, Executor executor, std::function<void()> action)
    : action_(std::make_shared<std::function<void()>>(std::move(action))),
      listener_(stop.ready().listen([executor = std::move(executor), weak = std::weak_ptr(action_)] {
          asio::post(executor, [weak] {
              // Locked on the executor, so an object destroyed there before this runs leaves
              // nothing to call.
              if (const auto wanted = weak.lock()) {
                  (*wanted)();
              }
          });
      })) {}

} // namespace tarnvel
