#include "flow/hours.h"
#include "flow/reader.h"
#include "flow/validation.h"

#include <cstdlib>

// Whatever is read can be validated and written as JSON, and the hours of a valid flow can be evaluated.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using namespace tarnvel;
    const auto flow = flow::parse_flow_yaml({data, size});
    if (!flow) {
        return 0;
    }
    serialize_flow(*flow).dump();
    const bool valid = validate_flow(*flow).empty();
    for (const auto& [id, node] : flow->nodes) {
        const auto* hours = std::get_if<flow::node::Hours>(&node);
        if (hours && !flow::hours_open_at(*hours, Timestamp(1'735'120'800s)) && valid) {
            std::abort();
        }
    }
    return 0;
}
