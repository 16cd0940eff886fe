#pragma once

#include "flow/document.h"

namespace tarnvel::flow {

/// One problem of a flow, worded for its author.
struct FlowValidationError {
    enum class Kind {
        UnsupportedSchemaVersion,
        NoNodes,
        EntryNotANode,
        DanglingExit,
        MissingExits,
        UndefinedExits,
        MenuWithoutOptions,
        OptionKeyNotDtmf,
        BadHours,
        EmptyTransferTarget,
        PromptTooLong,
        Unreachable,
        CallerTrapped,
    };

    const std::string& message() const { return text; }

    Kind kind;
    std::string text;
};

/// Every problem: those of the whole flow, then each node's, then the graph's. None for a valid flow.
std::vector<FlowValidationError> validate_flow(const Flow& flow);

struct FlowDocError {
    enum class Kind { NotYaml, Invalid };

    std::string message() const;

    Kind kind;
    /// The reader's one message, or the text of each validation problem.
    std::vector<std::string> problems;
};

/// Reads and validates. It may read the time-zone database, so it belongs on the blocking pool.
Result<Flow, FlowDocError> load_flow_document(std::string_view yaml);

} // namespace tarnvel::flow
