#pragma once

#include "base/testing/expect.h"
#include "flow/reader.h"

namespace tarnvel::flow {

/// A document with these nodes, written in flow style, that begins at the node `a`.
inline std::string document_of(std::string_view nodes) {
    return fmt::format("{{entry: a, id: f, name: F, schema_version: 1, nodes: {{{}}}}}", nodes);
}

inline Flow flow_of(std::string_view nodes) {
    return testing::must(parse_flow_yaml(document_of(nodes)));
}

} // namespace tarnvel::flow
