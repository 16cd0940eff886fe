#include "daemon/serve/data_folder.h"

#include "base/text.h"

#include <unistd.h>

namespace tarnvel::daemon {

Result<File> hold_data_folder(const fs::path& directory) {
    TRY(with_context(make_private_directories(directory), "creating data dir {}", directory));
    const fs::path path = directory / "daemon.lock";
    TRY_ASSIGN(std::optional<File> hold, with_context(File::lock(path), "locking {}", path));
    if (!hold) {
        // The holder may not have written its id yet.
        const auto holder = read_file(path);
        const auto pid = holder ? parse_integer<uint32_t>(trim(*holder)) : std::nullopt;
        return fail("another daemon holds the data folder {}{}; stop it, or give this one a folder of its own with "
                    "TARNVEL_DATA_DIR",
                    directory, pid ? fmt::format(" (pid {})", *pid) : "");
    }
    // Only for the message above: the lock, not the id, is the hold.
    TRY(with_context(hold->replace_content(fmt::format("{}\n", ::getpid())), "writing {}", path));
    return std::move(*hold);
}

} // namespace tarnvel::daemon
