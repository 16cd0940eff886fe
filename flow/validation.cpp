/*
 * Checks a parsed flow and gathers its problems in one list instead of stopping at the first.
 * validate_flow looks at the whole flow, then at the exits and fields of each node, and last walks
 * the graph in both directions. The helpers share one Problems, so the order of calls is the order
 * of the report. load_flow_document puts the YAML reader in front and keeps only the texts. The
 * name sets and edge maps hold views, so the flow must outlive them unchanged.
 */
#include "flow/validation.h"

#include "flow/hours.h"
#include "flow/quoting.h"
#include "flow/reader.h"

#include <algorithm>
#include <set>

namespace tarnvel::flow {
namespace {

using enum FlowValidationError::Kind;
using Names = std::set<std::string_view>;
using Edges = std::map<std::string_view, std::vector<std::string_view>>;

constexpr int64_t supported_schema_version = 1;
constexpr size_t max_prompt_chars = 2000;

struct Problems {
    template <class... Args>
    void add(FlowValidationError::Kind kind, fmt::format_string<Args...> format, Args&&... args) {
        found.push_back({kind, fmt::format(format, std::forward<Args>(args)...)});
    }

    std::vector<FlowValidationError> found;
};

// A menu with options 1 and 2 requires the exits 1, 2, invalid and no_input. The option keys are
// views into the node. Kinds without a case of their own require nothing, so any exit they have is
// surplus.
Names required_exits(const Node& node) {
    return std::visit(Overloaded{
                          [](const node::Greeting&) { return Names{"next"}; },
                          [](const node::Hours&) { return Names({"open", "closed"}); },
                          [](const node::Menu& menu) {
                              Names names({"no_input", "invalid"});
                              for (const auto& [key, label] : menu.options) {
                                  names.insert(key);
                              }
                              return names;
                          },
                          [](const node::Ring&) { return Names{"no_answer"}; },
                          [](const auto&) { return Names(); },
                      },
                      node);
}

// A ring counts as an end although it also requires the exit no_answer, so the graph walk still
// goes on past it.
bool can_end_the_call(const Node& node) {
    return std::holds_alternative<node::Ring>(node) || std::holds_alternative<node::Message>(node) ||
           std::holds_alternative<node::Transfer>(node) || std::holds_alternative<node::Hangup>(node);
}

/// The names that `others` lacks, each in quotes.
std::vector<std::string> quoted_difference(const Names& names, const Names& others) {
    std::vector<std::string> difference;
    for (const std::string_view name : names) {
        if (!others.contains(name)) {
            difference.push_back(in_quotes(name));
        }
    }
    return difference;
}

// Compares the names both ways. A menu whose only option is 1, with the exits 1 and 2, lacks
// invalid and no_input and has 2 as surplus. Each comparison gives at most one problem per node, a
// bad target one per exit.
void check_exits(const Flow& flow, const std::string& id, const Node& node, Problems& problems) {
    const Names required = required_exits(node);
    Names defined;
    for (const auto& [name, target] : exits_of(node)) {
        defined.insert(name);
    }
    if (const auto missing = quoted_difference(required, defined); !missing.empty()) {
        problems.add(MissingExits, "node {} ({}) is missing required exits [{}]", in_quotes(id), kind_name(node),
                     fmt::join(missing, ", "));
    }
    if (const auto surplus = quoted_difference(defined, required); !surplus.empty()) {
        problems.add(UndefinedExits, "node {} ({}) has exits [{}] it does not define", in_quotes(id), kind_name(node),
                     fmt::join(surplus, ", "));
    }
    // Surplus exits have their targets checked too.
    for (const auto& [name, target] : exits_of(node)) {
        if (!flow.nodes.contains(target)) {
            problems.add(DanglingExit, "node {} exit {} points at {}, which is not a node", in_quotes(id),
                         in_quotes(name), in_quotes(target));
        }
    }
}

void check_prompt_length(const std::string& id, const Node& node, Problems& problems) {
    // A node without a text prompt gives a null pointer here and passes. Exactly 2000 chars are
    // allowed.
    if (const auto* text = std::get_if<TextPrompt>(prompt_of(node)); text && count_chars(*text) > max_prompt_chars) {
        problems.add(PromptTooLong, "node {} prompt is {} chars (max {})", in_quotes(id), count_chars(*text),
                     max_prompt_chars);
    }
}

void check_options(const std::string& id, const node::Menu& menu, Problems& problems) {
    if (menu.options.empty()) {
        problems.add(MenuWithoutOptions, "menu node {} offers no options", in_quotes(id));
    }
    for (const auto& [key, label] : menu.options) {
        // The size must be tested as well, since contains looks for a substring: "12" and the
        // empty key would both be found.
        if (key.size() != 1 || !std::string_view("0123456789*#").contains(key)) {
            problems.add(OptionKeyNotDtmf, "menu node {} option key {} is not a DTMF digit (0-9, *, #)", in_quotes(id),
                         in_quotes(key));
        }
    }
}

void check_fields(const std::string& id, const Node& node, Problems& problems) {
    check_prompt_length(id, node, problems);
    if (const auto* hours = std::get_if<node::Hours>(&node)) {
        if (const auto checked = check_hours(*hours); !checked) {
            problems.add(BadHours, "hours node {}: {}", in_quotes(id), checked.error().message());
        }
    } else if (const auto* menu = std::get_if<node::Menu>(&node)) {
        check_options(id, *menu, problems);
    } else if (const auto* transfer = std::get_if<node::Transfer>(&node); transfer && trim(transfer->target).empty()) {
        problems.add(EmptyTransferTarget, "transfer node {} has an empty target", in_quotes(id));
    }
}

/// The names, and all that the edges lead to from them.
Names closure(Names names, const Edges& edges) {
    // A worklist: each name in it is in `names` already but has not had its edges followed.
    std::vector<std::string_view> unvisited(names.begin(), names.end());
    while (!unvisited.empty()) {
        const auto from = edges.find(unvisited.back());
        unvisited.pop_back();
        // A name that no edge starts from has no entry, such as a hangup without exits.
        if (from != edges.end()) {
            // insert reports true only for a new name, so each is queued once and a cycle in the
            // flow cannot keep the loop going.
            std::ranges::copy_if(from->second, std::back_inserter(unvisited),
                                 [&](std::string_view name) { return names.insert(name).second; });
        }
    }
    return names;
}

// Take an entry that leads to a menu whose exits all lead back to itself, and a hangup that
// nothing points at. The hangup is unreachable, and the entry and the menu are both trapped.
void check_flow_graph(const Flow& flow, Problems& problems) {
    Names ids;
    Names ends;
    Edges forward;
    Edges backward;
    for (const auto& [id, node] : flow.nodes) {
        ids.insert(id);
        if (can_end_the_call(node)) {
            ends.insert(id);
        }
        for (const auto& [name, target] : exits_of(node)) {
            forward[id].push_back(target);
            // The same edge turned round, so that a walk from the ends finds what can get to them.
            backward[target].push_back(id);
        }
    }
    const Names reached = closure({flow.entry}, forward);
    for (const std::string& name : quoted_difference(ids, reached)) {
        problems.add(Unreachable, "node {} is unreachable from entry", name);
    }
    // Starts from what was reached, so an unreachable node is not reported as trapped as well.
    for (const std::string& name : quoted_difference(reached, closure(ends, backward))) {
        problems.add(CallerTrapped, "node {} can never reach a way to end the call (caller trapped)", name);
    }
}

} // namespace

// An unsupported version or a missing entry does not stop the later checks of the nodes.
std::vector<FlowValidationError> validate_flow(const Flow& flow) {
    Problems problems;
    if (flow.schema_version != supported_schema_version) {
        problems.add(UnsupportedSchemaVersion, "schema_version {} is not supported by this app", flow.schema_version);
    }
    if (flow.nodes.empty()) {
        problems.add(NoNodes, "flow has no nodes");
        // With no nodes, the entry would only be reported as a second problem. The move is needed
        // because a member, unlike a local variable, would be copied on return.
        return std::move(problems.found);
    }
    const bool has_entry = flow.nodes.contains(flow.entry);
    if (!has_entry) {
        problems.add(EntryNotANode, "entry {} is not a node", in_quotes(flow.entry));
    }
    for (const auto& [id, node] : flow.nodes) {
        check_exits(flow, id, node, problems);
        check_fields(id, node, problems);
    }
    // From an entry that is not a node the walk would get nowhere, and every node would be called
    // unreachable.
    if (has_entry) {
        check_flow_graph(flow, problems);
    }
    return std::move(problems.found);
}

std::string FlowDocError::message() const {
    // front() needs at least one problem, so whoever makes a NotYaml error must put its message in
    // the list.
    return kind == Kind::NotYaml ? fmt::format("flow document is not valid YAML: {}", problems.front())
                                 : fmt::format("flow failed validation ({} problem(s))", problems.size());
}

Result<Flow, FlowDocError> load_flow_document(std::string_view yaml) {
    auto flow = parse_flow_yaml(yaml);
    if (!flow) {
        // Whatever makes parse_flow_yaml fail is reported under this kind.
        return fail(FlowDocError{FlowDocError::Kind::NotYaml, {flow.error().message()}});
    }
    std::vector<std::string> problems;
    for (FlowValidationError& problem : validate_flow(*flow)) {
        problems.push_back(std::move(problem.text));
    }
    if (!problems.empty()) {
        return fail(FlowDocError{FlowDocError::Kind::Invalid, std::move(problems)});
    }
    return std::move(*flow);
}

} // namespace tarnvel::flow
