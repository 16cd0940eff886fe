/*
 * Mints the API token and hands it over, either in a private file or as a line of JSON on standard
 * output.
 */
#include "daemon/serve/token.h"

#include "base/crypto.h"
#include "base/json/value.h"

#include <unistd.h>

namespace tarnvel::daemon {

std::string mint_api_token() {
    return to_base64url(random_bytes(32));
}

Result<> write_token_file(const fs::path& path, std::string_view token) {
    // The directory comes first, since the file cannot be created without it.
    TRY(with_context(make_private_directories(path.parent_path()), "creating token dir {}", path.parent_path()));
    return write_private_file(path, token);
}

Result<> write_ready_line(std::string_view bind, std::string_view token) {
    return write_all(STDOUT_FILENO, Json::object({{"bind", bind}, {"kind", "ready"}, {"token", token}}).dump() + '\n');
}

} // namespace tarnvel::daemon
