#include "daemon/serve/dev_secrets.h"

#include "base/environment.h"
#include "base/files.h"
#include "base/json/codec.h"
#include "daemon/secrets/secret_store.h"

namespace tarnvel::daemon {

Result<bool> load_dev_secrets() {
    const auto path = env_text("TARNVEL_DEV_SECRETS_FILE");
    if (!path) {
        return false;
    }
    const auto text = with_context(read_text_file(*path), "reading dev secrets file {}", *path);
    if (text ? trim(*text).empty() : is_not_found(text.error())) {
        return true;
    }
    TRY(text);
    TRY_ASSIGN(Secrets secrets,
               with_context(parse_json<Secrets>(*text, Quoting::Withheld), "parsing dev secrets file {}", *path));
    put_secrets(std::move(secrets));
    return true;
}

} // namespace tarnvel::daemon
