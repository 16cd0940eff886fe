/*
 * Parses Digest challenges and compares the credentials that come back, first for single header
 * values and then for a whole 407 with several headers. The account, nonces and request are fixed,
 * so each hash is reproducible. The second test also checks the request rebuilt with that answer.
 */
#include "base/testing/expect.h"
#include "sip/stack/builders.h"
#include "sip/stack/digest.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using tarnvel::testing::must;
using ::testing::HasSubstr;

Request a_register() {
    const Uri alice = must(Uri::parse("sip:alice@h"));
    return build_register({must(Uri::parse("sip:h")), alice, alice, "tag", "id", 60}, 4, {});
}

TEST(Digest, ComputesTheResponseOfEachAlgorithm) {
    // The left side is appended to the challenge and the right side ends the answer. With no
    // algorithm given the answer still names MD5; md5-sess comes back as MD5-sess, while SHA256
    // keeps its spelling and has the hash of SHA-256.
    const std::pair<std::string, std::string> cases[] = {
        {R"()", R"(response="bcddc19f2267824892302a6337d1e1a6", algorithm=MD5)"},
        {R"(,qop="auth,auth-int",opaque="o")",
         R"(response="c42918161d2b5bb3036f19b421cb91b6", algorithm=MD5, opaque="o", qop="auth", nc=00000001, cnonce="c")"},
        {R"(, algorithm=md5-sess, qop=auth)",
         R"(response="e415aa24898029b78fad4108828626d7", algorithm=MD5-sess, qop="auth", nc=00000001, cnonce="c")"},
        {R"(, algorithm=SHA-256)",
         R"(response="817abd689086f808e127e7c4b2b9217b178ecde1a4034590aab7a79585809560", algorithm=SHA-256)"},
        {R"(, algorithm="SHA256")",
         R"(response="817abd689086f808e127e7c4b2b9217b178ecde1a4034590aab7a79585809560", algorithm=SHA256)"},
        {R"(, algorithm=SHA-512-256)",
         R"(response="450676a39b75006e43c94bbc53688928bf04216134372003d739593c395ba473", algorithm=SHA-512-256)"},
    };
    for (const auto& [parameters, answer] : cases) {
        // The comma inside the quoted realm must not split the parameter list.
        const auto challenge = must(DigestChallenge::parse(R"(Digest realm="r, s", nonce="n")" + parameters));
        EXPECT_EQ(challenge.answer(a_register(), {"alice", "secret"}, "c"),
                  R"(Digest username="alice", realm="r, s", nonce="n", uri="sip:h", )" + answer);
    }
}

TEST(Digest, AnswersTheFirstUsableChallengeInANewTransaction) {
    const Request request = a_register();
    // The sixth header wins: a 407 is answered from Proxy-Authenticate, and the four before it
    // fail for Basic, no nonce, an unknown algorithm and a qop without auth.
    const Response challenge{407,
                             "",
                             {{"WWW-Authenticate", "Digest realm=other, nonce=n"},
                              {"Proxy-Authenticate", "Basic realm=r, nonce=n"},
                              {"Proxy-Authenticate", "Digest realm=r"},
                              {"Proxy-Authenticate", "Digest realm=r, nonce=n, algorithm=AKAv1-MD5"},
                              {"Proxy-Authenticate", "Digest realm=r, nonce=n, qop=auth-conf"},
                              {"Proxy-Authenticate", R"(digest realm="a\", x=\"\\", nonce=usable)"},
                              {"Proxy-Authenticate", "Digest realm=r, nonce=later"}}};
    // The quote is escaped, and CR and LF each become a space, so they cannot end the header line.
    const Request again = must(add_digest_auth(request, challenge, {"al\"ice\r\n", "secret"}));
    EXPECT_THAT(std::string(must(again.headers.get("Proxy-Authorization"))),
                HasSubstr(R"(username="al\"ice  ", realm="a\", x=\"\\", nonce="usable")"));
    // a_register() used CSeq 4, and the new attempt takes 4 + 1.
    EXPECT_EQ(again.headers.get("CSeq"), "5 REGISTER");
    EXPECT_NE(again.headers.get("Via"), request.headers.get("Via"));
    EXPECT_FALSE(add_digest_auth(request, {403, "", challenge.headers}, {}));
    EXPECT_FALSE(add_digest_auth(request, {401}, {}));
}

} // namespace
} // namespace tarnvel::sip
