/*
 * Feeds a request reader its input in pieces, and aborts if it holds more than a request head may
 * have while it waits for the next piece.
 */
#include "base/http/request_reader.h"

#include <cstdlib>

// The first byte says in what pieces the rest arrives.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel::http;
    const std::string_view input(data, size);
    // Unsigned, so that pieces have 1 to 256 bytes.
    const size_t piece_size = input.empty() ? 1 : static_cast<unsigned char>(input[0]) + 1;
    RequestReader reader;
    for (size_t at = 1; at < input.size(); at += piece_size) {
        reader.feed(input.substr(at, piece_size));
        auto next = reader.next();
        while (next && *next && (*next)->request.body) {
            next = reader.next();
        }
        if (!next || *next) {
            break;
        }
        if (reader.buffered() > max_request_head) {
            std::abort();
        }
    }
    return 0;
}
