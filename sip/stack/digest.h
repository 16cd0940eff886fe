#pragma once

#include "base/crypto.h"
#include "sip/message/message.h"

/// Digest access authentication (RFC 3261 section 22, RFC 7616, RFC 8760).
namespace tarnvel::sip {

struct DigestCredentials {
    std::string username;
    std::string password;
};

struct DigestAlgorithm {
    std::string_view name;
    HashAlgorithm hash;
    bool session;
};

struct DigestChallenge {
    /// Nothing unless it is a challenge that we can answer.
    static std::optional<DigestChallenge> parse(std::string_view text);

    /// The value of the Authorization header for that request. The `cnonce` is used only with a qop.
    std::string answer(const Request& request, const DigestCredentials& credentials, std::string_view cnonce) const;

    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    DigestAlgorithm algorithm;
    bool has_qop = false;
};

/// The request again, with a new branch, the next CSeq and an answer to the first usable challenge of a 401 or 407.
std::optional<Request> add_digest_auth(Request request, const Response& response, const DigestCredentials& credentials);

} // namespace tarnvel::sip
