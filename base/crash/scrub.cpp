/*
 * Strips a Sentry event of what should not leave the machine before it is sent. `scrub_event`
 * walks the event's known sections and applies one of two means to each: dropping members by key,
 * or rewriting strings through `scrub_text`. The helpers pass over a section that is missing or
 * has another JSON type, so events of differing shape can go through the same steps.
 */
#include "base/crash/scrub.h"

#include "base/environment.h"

namespace tarnvel {
namespace {

constexpr size_t max_chars = 200;

template <class Drop>
void drop_members(Json& json, Drop drop) {
    if (auto* members = json.as_object()) {
        std::erase_if(*members, [&](const Json::Member& member) { return drop(member.first); });
    }
}

// Edits a copy and sets it back, since `find` gives read-only access. A missing key stays missing
// instead of being created.
template <class Edit>
void edit_member(Json& json, std::string_view key, Edit edit) {
    if (const Json* member = json.find(key)) {
        Json edited = *member;
        edit(edited);
        json.set(key, std::move(edited));
    }
}

/// Exceptions and breadcrumbs are both lists under "values".
template <class Edit>
void edit_values(Json& event, std::string_view key, Edit edit) {
    edit_member(event, key, [&](Json& list) {
        edit_member(list, "values", [&](Json& values) {
            if (auto* elements = values.as_array()) {
                std::ranges::for_each(*elements, edit);
            }
        });
    });
}

void scrub_if_text(Json& json) {
    if (const auto text = json.as_string()) {
        json = scrub_text(*text);
    }
}

void scrub_text_members(Json& json) {
    if (auto* members = json.as_object()) {
        std::ranges::for_each(*members, scrub_if_text, &Json::Member::second);
    }
}

void scrub_data(Json& data) {
    drop_members(data, is_sensitive_key);
    scrub_text_members(data);
}

void scrub_request(Json& request) {
    // This is a list of what may stay, so headers, cookies, bodies and members added later are
    // dropped by default.
    drop_members(request, [](std::string_view key) { return key != "url" && key != "method"; });
    if (const auto url = request["url"].as_string()) {
        request.set("url", url->substr(0, url->find_first_of("?#")));
    }
}

} // namespace

bool is_sensitive_key(std::string_view key) {
    constexpr std::array words{"token",  "cookie",  "authorization", "bearer", "password",
                               "secret", "api_key", "apikey",        "digest", "nonce"};
    // A word may stand anywhere in the key and in either case: `X-Auth-Token` folds to
    // `x-auth-token`, which contains `token`.
    return std::ranges::any_of(words, [folded = to_lower(key)](const char* word) { return folded.contains(word); });
}

std::string scrub_text(std::string_view text) {
    const std::string home = to_valid_utf8(home_dir().value_or("").native());
    // The home directory is replaced before the text is cut. The other way round, a cut in the
    // middle of the path would leave a piece that no longer matches.
    const std::string scrubbed = replace_all(to_valid_utf8(text), home, "~");
    return count_chars(scrubbed) > max_chars ? std::string(first_chars(scrubbed, max_chars)) + "…" : scrubbed;
}

Json scrub_event(Json event) {
    edit_member(event, "user",
                [](Json& user) { drop_members(user, [](std::string_view key) { return key != "id"; }); });
    drop_members(event, [](std::string_view key) { return key == "server_name" || key == "dist"; });
    edit_member(event, "request", scrub_request);
    edit_member(event, "message", scrub_if_text);
    edit_member(event, "logentry", scrub_data);
    edit_values(event, "exception", [](Json& exception) { edit_member(exception, "value", scrub_if_text); });
    edit_member(event, "extra", scrub_data);
    edit_member(event, "tags", scrub_text_members);
    edit_values(event, "breadcrumbs", [](Json& breadcrumb) {
        edit_member(breadcrumb, "message", scrub_if_text);
        edit_member(breadcrumb, "data", scrub_data);
    });
    return event;
}

} // namespace tarnvel
