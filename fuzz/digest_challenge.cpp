#include "sip/message/syntax.h"
#include "sip/stack/digest.h"

#include <cstdlib>

// No challenge can add a parameter to our answer, or take one away.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel::sip;
    if (const auto challenge = DigestChallenge::parse({data, size})) {
        const std::string answer = challenge->answer({method::invite}, {"alice", "secret"}, "cnonce");
        const size_t expected = 6 + (challenge->opaque ? 1 : 0) + (challenge->has_qop ? 3 : 0);
        if (split_list(answer).size() != expected || std::ranges::any_of(answer, is_control)) {
            std::abort();
        }
    }
    return 0;
}
