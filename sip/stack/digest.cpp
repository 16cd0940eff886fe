/*
 * Turns a 401 or 407 into a repeat of the request that carries credentials. A challenge is parsed
 * into the few fields that the reply needs, with its algorithm looked up in a fixed table, and one
 * that cannot be used is skipped in favour of the next. The reply is then computed over the
 * rebuilt request, so building the retry has to come before hashing.
 */
#include "sip/stack/digest.h"

#include "sip/message/header_values.h"
#include "sip/stack/builders.h"
#include "sip/stack/identifiers.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

/// No nonce is answered twice.
constexpr std::string_view nonce_count = "00000001";

using enum HashAlgorithm;
constexpr DigestAlgorithm algorithms[] = {
    {"MD5", Md5, false},
    {"MD5-sess", Md5, true},
    {"SHA-256", Sha256, false},
    {"SHA-256-sess", Sha256, true},
    {"SHA-512-256", Sha512_256, false},
    {"SHA-512-256-sess", Sha512_256, true},
    // In no RFC, but met in the field.
    {"SHA256", Sha256, false},
    {"SHA256-sess", Sha256, true},
    {"SHA512", Sha512, false},
    {"SHA512-sess", Sha512, true},
};

// Gives the table's own entry, whose spelling of the name is the one that goes into our reply: a
// challenge with "md5" is answered with "MD5".
std::optional<DigestAlgorithm> find_algorithm(std::string_view name) {
    for (const DigestAlgorithm& algorithm : algorithms) {
        if (equals_ignoring_case(algorithm.name, name)) {
            return algorithm;
        }
    }
    return std::nullopt;
}

bool lists_known_qop(std::string_view list) {
    return std::ranges::any_of(split_list(list), [](std::string_view qop) {
        return equals_ignoring_case(qop, "auth") || equals_ignoring_case(qop, "auth-int");
    });
}

std::optional<DigestChallenge> first_usable_challenge(const Headers& headers, std::string_view name) {
    for (const std::string_view value : headers.get_all(name)) {
        if (auto challenge = DigestChallenge::parse(value)) {
            return challenge;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<DigestChallenge> DigestChallenge::parse(std::string_view text) {
    // Without a blank the search gives npos; the clamp to the text's size keeps the second substr
    // in range. A bare "Digest" thus has no parameters and fails for want of a realm.
    const size_t scheme_end = std::min(text.find_first_of(" \t"), text.size());
    if (!equals_ignoring_case(text.substr(0, scheme_end), "Digest")) {
        return std::nullopt;
    }
    const Parameters parameters = parse_parameters(text.substr(scheme_end), ',');
    const auto field = [&](std::string_view name) {
        const auto value = find_parameter(parameters, name);
        return value ? std::optional(unquote(*value)) : std::nullopt;
    };
    const auto realm = field("realm");
    const auto nonce = field("nonce");
    const auto qop = field("qop");
    // A challenge that names no algorithm means MD5, while one that names an unknown algorithm is
    // refused below.
    const auto algorithm = find_algorithm(field("algorithm").value_or("MD5"));
    if (!realm || !nonce || !algorithm || (qop && !lists_known_qop(*qop))) {
        return std::nullopt;
    }
    return DigestChallenge{*realm, *nonce, field("opaque"), *algorithm, qop.has_value()};
}

std::string DigestChallenge::answer(const Request& request, const DigestCredentials& credentials,
                                    std::string_view cnonce) const {
    // Joins its parts with colons before hashing: hash("a", "b", "c") is the hex digest of
    // "a:b:c".
    const auto hash = [this](const auto&... parts) {
        return hash_hex(algorithm.hash, fmt::to_string(fmt::join(std::array{std::string_view(parts)...}, ":")));
    };
    // The same text is hashed into `ha2` and sent as the uri parameter. The two must agree, since
    // the server computes its own digest from what we send.
    const std::string& uri = request.uri.to_string();
    std::string ha1 = hash(credentials.username, realm, credentials.password);
    if (algorithm.session && has_qop) {
        ha1 = hash(ha1, nonce, cnonce);
    }
    const std::string ha2 = hash(request.method, uri);
    // A challenge without a qop gets the older three-part form, which has no nonce count and no
    // cnonce; the parameters added at the end follow the same choice.
    const std::string response = has_qop ? hash(ha1, nonce, nonce_count, cnonce, "auth", ha2) : hash(ha1, nonce, ha2);

    std::string value = fmt::format("Digest username={}, realm={}, nonce={}, uri={}, response={}, algorithm={}",
                                    quote(credentials.username), quote(realm), quote(nonce), quote(uri),
                                    quote(response), algorithm.name);
    if (opaque) {
        value += ", opaque=" + quote(*opaque);
    }
    if (has_qop) {
        value += fmt::format(", qop=\"auth\", nc={}, cnonce={}", nonce_count, quote(cnonce));
    }
    return value;
}

std::optional<Request> add_digest_auth(Request request, const Response& response,
                                       const DigestCredentials& credentials) {
    // The status picks both header names, so that a proxy's challenge is not answered in the
    // header meant for the far end.
    const bool by_proxy = response.status == status::proxy_authentication_required;
    const auto challenge =
        first_usable_challenge(response.headers, by_proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    auto retry = response.is_challenge() && challenge ? build_retry(std::move(request)) : std::nullopt;
    if (retry) {
        // Replaces the header, so that a request which already carried an answer to an earlier
        // nonce does not go out with two.
        retry->headers.replace(by_proxy ? "Proxy-Authorization" : "Authorization",
                               challenge->answer(*retry, credentials, new_cnonce()));
    }
    return retry;
}

} // namespace tarnvel::sip
