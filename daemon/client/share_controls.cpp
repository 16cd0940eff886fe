/*
 * Translates the user's words for sharing controls into API members by way of one table,
 * `controls`. Both the lists of accepted words and the translation read that table, so a new
 * control or word needs adding only there. The table is rebuilt at each call, and its words are
 * views of string literals, which stay valid after it is gone.
 */
#include "daemon/client/share_controls.h"

namespace tarnvel::daemon {
namespace {

struct Choice {
    std::string_view word;
    Json::Object members;
};

struct Control {
    std::string_view name;
    std::vector<Choice> choices;
};

std::vector<Control> controls() {
    const auto sets = [](const char* key, Json value) { return Json::Object{{key, std::move(value)}}; };
    // One word may set several members: "you" leaves the local side audible and mutes the remote
    // one.
    const auto mutes = [](bool local, bool remote) {
        return Json::Object{{"default_mute_local", local}, {"default_mute_remote", remote}};
    };
    return {
        {"identity",
         {{"hidden", sets("party_masking", "full")},
          {"masked", sets("party_masking", "partial")},
          {"shown", sets("party_masking", "none")}}},
        {"transcript", {{"show", sets("show_transcript", true)}, {"hide", sets("show_transcript", false)}}},
        {"audio", {{"show", sets("show_audio", true)}, {"hide", sets("show_audio", false)}}},
        {"download", {{"allow", sets("allow_download", true)}, {"deny", sets("allow_download", false)}}},
        {"plays", {{"both", mutes(false, false)}, {"you", mutes(false, true)}, {"them", mutes(true, false)}}},
    };
}

/// "'a' or 'b'", "'a', 'b', or 'c'"
std::string alternatives(std::span<const std::string_view> words) {
    // Needs at least two words, as every control in the table has: the first part takes all but
    // the last.
    return fmt::format("'{}'{} or '{}'", fmt::join(words.first(words.size() - 1), "', '"), words.size() > 2 ? "," : "",
                       words.back());
}

} // namespace

// A name that is not in the table gives an empty list.
std::vector<std::string_view> share_choices(std::string_view control) {
    std::vector<std::string_view> words;
    for (const auto& [name, choices] : controls()) {
        if (name == control) {
            std::ranges::transform(choices, std::back_inserter(words), &Choice::word);
        }
    }
    return words;
}

Result<Json> share_control_members(const Json& arguments) {
    Json::Object members;
    // Goes through the table and not the arguments, so members come out in table order and other
    // arguments are passed over.
    for (const auto& [name, choices] : controls()) {
        const Json& given = arguments[name];
        if (given.is_null()) {
            continue;
        }
        // A value that is not a string is looked up as an empty text, which matches no word, so
        // `false` is refused like a misspelt word.
        const auto choice = std::ranges::find(choices, given.as_string().value_or(""), &Choice::word);
        if (choice == choices.end()) {
            return fail("{} must be {}, got '{}'", name, alternatives(share_choices(name)),
                        given.as_string().value_or(given.dump()));
        }
        members.insert(members.end(), choice->members.begin(), choice->members.end());
    }
    return Json(std::move(members));
}

} // namespace tarnvel::daemon
