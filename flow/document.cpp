/*
 * Answers questions about a flow's nodes by visiting the variant of node kinds. Both scans over
 * the nodes go through `prompt_of`, which reduces a node of whatever kind to a prompt or null.
 */
#include "flow/document.h"

#include <set>

namespace tarnvel::flow {

std::string kind_name(const Node& node) {
    return std::visit([]<class Kind>(const Kind&) { return to_lower(type_name<Kind>()); }, node);
}

const Exits& exits_of(const Node& node) {
    // Static, because the function hands out a reference that has to outlive the call.
    static const Exits none;
    return std::visit([](const auto& kind) -> const Exits& { return kind.exits ? *kind.exits : none; }, node);
}

const Prompt* prompt_of(const Node& node) {
    return std::visit(Overloaded{
                          [](const node::Hangup& hangup) { return hangup.prompt ? &*hangup.prompt : nullptr; },
                          [](const auto& kind) -> const Prompt* {
                              // Decided at compile time, so a kind without a `prompt` member falls
                              // through to null.
                              if constexpr (requires { kind.prompt; }) {
                                  return &kind.prompt;
                              }
                              return nullptr;
                          },
                      },
                      node);
}

std::vector<std::string> text_only_prompt_nodes(const Flow& flow) {
    std::vector<std::string> ids;
    for (const auto& [id, node] : flow.nodes) {
        // `std::get_if` gives null for a null pointer, so nodes that play nothing drop out without
        // a test of their own.
        if (std::get_if<TextPrompt>(prompt_of(node))) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::vector<std::string> flow_asset_refs(const Flow& flow) {
    std::set<std::string> refs;
    for (const auto& [id, node] : flow.nodes) {
        if (const auto* prompt = std::get_if<AudioPrompt>(prompt_of(node))) {
            refs.insert(prompt->audio);
        }
    }
    return {refs.begin(), refs.end()};
}

Json serialize_flow(const Flow& flow) {
    return flow;
}

} // namespace tarnvel::flow
