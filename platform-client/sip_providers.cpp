#include "platform-client/sip_providers.h"

#include "base/http/url.h"

namespace tarnvel::platform {

Task<PlatformResult<Json>> list_sip_providers(PlatformClient client, std::string country, StopToken stop) {
    const std::string query = country.empty() ? "" : "?" + http::encode_query({{"country", country}});
    co_return co_await client.fetch<Json>(PlatformRequest::get("/api/voice/sip-providers" + query), stop);
}

} // namespace tarnvel::platform
