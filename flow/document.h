#pragma once

#include "base/json/codec.h"

#include <map>
#include <variant>

/// The flow document, as docs/flows.md describes it. Fields are declared in alphabetical order, which both the JSON
/// form and the positional YAML forms follow. Those that `json_rules` lists as defaulted may be left out of the YAML.
namespace tarnvel::flow {

/// Words without a recording. Nothing here can speak them.
using TextPrompt = std::string;

struct AudioPrompt {
    /// The reference of a recording in the flow's assets.
    std::string audio;
    std::optional<std::string> transcript;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(AudioPrompt, (), (audio, transcript))

using Prompt = std::variant<TextPrompt, AudioPrompt>;

BOOST_DEFINE_ENUM_CLASS(Tone, Beep, None)

/// From `open` up to, but not including, `close`. Both stay as they were written until they are checked or used.
struct TimeRange {
    std::string close;
    std::string open;
};
BOOST_DESCRIBE_STRUCT(TimeRange, (), (close, open))

struct WeeklySchedule {
    std::vector<TimeRange> fri, mon, sat, sun, thu, tue, wed;
    static constexpr JsonRules json_rules{.defaulted = "fri mon sat sun thu tue wed",
                                          .omit_empty = "fri mon sat sun thu tue wed"};
};
BOOST_DESCRIBE_STRUCT(WeeklySchedule, (), (fri, mon, sat, sun, thu, tue, wed))

struct HoursException {
    bool closed = false;
    std::string date;
    std::vector<TimeRange> ranges;
    static constexpr JsonRules json_rules{.defaulted = "closed ranges", .omit_empty = "ranges"};
};
BOOST_DESCRIBE_STRUCT(HoursException, (), (closed, date, ranges))

/// The id of the node that each named exit leads to.
using Exits = std::map<std::string, std::string>;

namespace node {

inline constexpr JsonRules rules{.omit_absent = true, .tag = "kind"};

struct Greeting {
    std::optional<Exits> exits;
    Prompt prompt;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Greeting, (), (exits, prompt))

struct Hours {
    std::vector<HoursException> exceptions;
    std::optional<Exits> exits;
    WeeklySchedule schedule;
    std::string timezone;
    static constexpr JsonRules json_rules{
        .omit_absent = true, .tag = "kind", .defaulted = "exceptions", .omit_empty = "exceptions"};
};
BOOST_DESCRIBE_STRUCT(Hours, (), (exceptions, exits, schedule, timezone))

struct Menu {
    std::optional<Exits> exits;
    /// The keys that a caller may press, each with a label for clients.
    std::map<std::string, std::string> options;
    Prompt prompt;
    /// Attempts after the first.
    uint64_t retries = 1;
    uint64_t timeout_secs = 5;
    static constexpr JsonRules json_rules{.omit_absent = true, .tag = "kind", .defaulted = "retries timeout_secs"};
};
BOOST_DESCRIBE_STRUCT(Menu, (), (exits, options, prompt, retries, timeout_secs))

struct Ring {
    std::optional<Exits> exits;
    uint64_t timeout_secs = 0;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Ring, (), (exits, timeout_secs))

struct Message {
    std::optional<Exits> exits;
    uint64_t max_secs = 120;
    Prompt prompt;
    Tone tone = Tone::Beep;
    static constexpr JsonRules json_rules{.omit_absent = true, .tag = "kind", .defaulted = "max_secs tone"};
};
BOOST_DESCRIBE_STRUCT(Message, (), (exits, max_secs, prompt, tone))

struct Transfer {
    std::optional<Exits> exits;
    std::string target;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Transfer, (), (exits, target))

struct Hangup {
    std::optional<Exits> exits;
    std::optional<Prompt> prompt;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Hangup, (), (exits, prompt))

} // namespace node

using Node =
    std::variant<node::Greeting, node::Hours, node::Menu, node::Ring, node::Message, node::Transfer, node::Hangup>;
using Nodes = std::map<std::string, Node>;

struct Flow {
    std::string entry;
    std::string id;
    std::string name;
    Nodes nodes;
    int64_t schema_version = 0;
    /// Carried along for editors, and never looked into.
    std::optional<Json> ui;
    uint64_t version = 1;
    static constexpr JsonRules json_rules{.omit_absent = true, .defaulted = "version"};
};
BOOST_DESCRIBE_STRUCT(Flow, (), (entry, id, name, nodes, schema_version, ui, version))

/// "greeting" to "hangup".
std::string kind_name(const Node& node);
/// Empty when the document gave none.
const Exits& exits_of(const Node& node);
/// Null for a node that plays nothing.
const Prompt* prompt_of(const Node& node);

/// The ids of the nodes whose prompt has no recording. A flow with any cannot answer a call.
std::vector<std::string> text_only_prompt_nodes(const Flow& flow);
/// The references of all recordings, sorted and without repeats.
std::vector<std::string> flow_asset_refs(const Flow& flow);

/// The same as `Json(flow)`, compiled once.
Json serialize_flow(const Flow& flow);

} // namespace tarnvel::flow
