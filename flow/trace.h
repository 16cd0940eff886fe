/*
 * Defines the activities, outcomes and step details in which a run is told. Each detail is a small
 * struct described to Boost.Describe, so that generic code can go through its members by name, and
 * it carries the rules for its JSON. `StepDetail` holds one of them at a time.
 */
#pragma once

#include "base/json/codec.h"

#include <variant>

/// The words in which a run is told. Their texts and JSON are stored and sent as they are.
namespace tarnvel::flow {

// The macro defines the enum and describes its enumerators, so their names can be read at run time
// and a renamed one can change stored texts.
BOOST_DEFINE_ENUM_CLASS(FlowActivity, Speaking, Menu, Ringing, TakingMessage, Transferring, Ending)
BOOST_DEFINE_ENUM_CLASS(FlowOutcome, Answered, MessageLeft, Transferred, HungUp, Aborted, Defect)

namespace step {

// Shared by all the details below, so a change here alters the JSON of each of them.
inline constexpr JsonRules rules{.tag = "detail"};

struct Spoke {
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Spoke, (), ())

struct Hours {
    bool open;
    static constexpr JsonRules json_rules = rules;
};
// The first parentheses list the bases and the second the members. A new member has to be added
// here too, or code that goes through the description will not see it.
BOOST_DESCRIBE_STRUCT(Hours, (), (open))

struct MenuChoice {
    // Kept as text, since `*` and `#` are keys as well.
    std::string digit;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(MenuChoice, (), (digit))

struct MenuNoInput {
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(MenuNoInput, (), ())

struct MenuInvalid {
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(MenuInvalid, (), ())

struct Ring {
    bool answered;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Ring, (), (answered))

struct MessageRecorded {
    uint32_t secs;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(MessageRecorded, (), (secs))

struct Transferred {
    std::string target;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(Transferred, (), (target))

struct HungUp {
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(HungUp, (), ())

} // namespace step

using StepDetail = std::variant<step::Spoke, step::Hours, step::MenuChoice, step::MenuNoInput, step::MenuInvalid,
                                step::Ring, step::MessageRecorded, step::Transferred, step::HungUp>;

} // namespace tarnvel::flow
