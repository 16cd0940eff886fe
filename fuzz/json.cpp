#include "base/json/value.h"

#include <cstdlib>

// Whatever is read must print as a text that reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    using tarnvel::Json;
    if (const auto json = Json::parse({data, size}); json && Json::parse(json->dump()).value() != *json) {
        std::abort();
    }
    return 0;
}
