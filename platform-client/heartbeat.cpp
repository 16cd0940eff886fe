/*
 * Posts two kinds of heartbeat. One goes through the caller's client, with its token if it has
 * one. The other carries no token and is signed with the release's Ed25519 key, which `sign` does
 * after the body is final and before the request is handed to a client.
 */
#include "platform-client/heartbeat.h"

#include "base/crypto.h"

namespace tarnvel::platform {
namespace {

constexpr const char* signature_version = "2";
constexpr size_t nonce_bytes = 16;

// Signs six lines: version, time in Unix seconds, nonce, method, path and the body's SHA-256.
// Changing the path or body afterwards would break the signature. The body must be text, as
// `std::get` throws for any other kind.
PlatformResult<> sign(PlatformRequest& request, const ReleaseCredential& credential) {
    const std::string timestamp =
        std::to_string(std::chrono::floor<std::chrono::seconds>(utc_now()).time_since_epoch().count());
    // 16 random bytes give 32 hexadecimal characters, so equal heartbeats within one second still
    // sign different texts.
    const std::string nonce = to_hex(random_bytes(nonce_bytes));
    const std::string signed_text =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}", signature_version, timestamp, nonce, request.method, request.path,
                    hash_hex(HashAlgorithm::Sha256, std::get<std::string>(request.body)));

    const std::string seed = from_hex(credential.private_key).value_or("");
    const auto public_key = ed25519_public_key(seed);
    const auto signature = ed25519_sign(seed, signed_text);
    // The 64 characters are the 32 bytes of an Ed25519 seed. The message is fixed, so it shows
    // nothing of the key.
    if (!public_key || !signature) {
        return fail(PlatformClientError{PlatformClientError::Kind::BadRequest,
                                        "decoding release private key: expected 64 hexadecimal characters"});
    }
    // Headers are added only once signing has worked, so a failure leaves the request as it was.
    // Time and nonce must be the very strings that were signed.
    request.headers.add("X-TV-Sig-Ver", signature_version);
    request.headers.add("X-TV-Sig-Ts", timestamp);
    request.headers.add("X-TV-Sig-Nonce", nonce);
    request.headers.add("X-TV-Build-Version", credential.build_version);
    request.headers.add("X-TV-Pub", to_hex(*public_key));
    request.headers.add("X-TV-Cert", credential.certificate);
    request.headers.add("X-TV-Sig", to_hex(*signature));
    return {};
}

} // namespace

Task<PlatformResult<HeartbeatResponse>> post_client_heartbeat(PlatformClient client, ClientHeartbeat heartbeat,
                                                              StopToken stop) {
    co_return co_await client.fetch<HeartbeatResponse>(PlatformRequest::post("/api/voice/clients/heartbeat", heartbeat),
                                                       stop);
}

Task<PlatformResult<InstallHeartbeatResponse>> post_signed_install_heartbeat(std::string base_url,
                                                                             ReleaseCredential credential,
                                                                             InstallHeartbeat heartbeat,
                                                                             StopToken stop) {
    auto request = PlatformRequest::post("/api/voice/installs/heartbeat", heartbeat);
    CO_TRY(sign(request, credential));
    // Built without a token, so no Authorization header goes out. It lives in this coroutine's
    // frame until the awaited fetch is done.
    const PlatformClient client(base_url);
    co_return co_await client.fetch<InstallHeartbeatResponse>(std::move(request), stop);
}

} // namespace tarnvel::platform
