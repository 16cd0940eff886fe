/*
 * Parses arbitrary bytes as a SIP message and aborts if a message built from it does not parse
 * once printed. A response only has its transaction key and status text computed. A request goes
 * on to a response, to a refusal if it deserves one, and to a BYE if a dialog can be made from it.
 */
#include "sip/request_check.h"
#include "sip/stack/builders.h"
#include "sip/stack/transaction.h"

#include <cstdlib>

using namespace tarnvel::sip;

namespace {

void must_parse(const Message& message) {
    if (!parse_message(print_message(message))) {
        std::abort();
    }
}

} // namespace

// Whatever we would build from a peer's request, a refusal among them, must print as a message.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    const auto message = parse_message({data, size});
    if (!message) {
        return 0;
    }
    if (const auto* response = std::get_if<Response>(&*message)) {
        TransactionKey::from_response(*response);
        response->status_text();
        return 0;
    }
    const auto& request = std::get<Request>(*message);
    TransactionKey::from_request(request);
    must_parse(build_response(request, status::ok, "tag").value_or(build_bad_request(request)));
    if (const auto refusal = refusal_of(request, "tag")) {
        must_parse(*refusal);
    }
    if (const auto dialog = dialog_from_uas_request(request, "tag", request.uri)) {
        must_parse(build_in_dialog_request(*dialog, method::bye, 1));
    }
    return 0;
}
