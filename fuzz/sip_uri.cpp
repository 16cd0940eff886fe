#include "sip/message/header_values.h"

#include <cstdlib>

// A URI prints as it was read, and comes out of a header as it went in.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel::sip;
    const std::string_view text(data, size);
    if (const auto uri = Uri::parse(text)) {
        const auto again = NameAddr::parse(NameAddr{*uri, {{"tag", "1"}}, std::string(text)}.to_string());
        if (uri->to_string() != text || !again || again->tag() != "1" || again->uri != *uri) {
            std::abort();
        }
    }
    return 0;
}
