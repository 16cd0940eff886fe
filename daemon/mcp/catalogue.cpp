/*
 * Builds the tool list as JSON out of small helpers: property makes a pair of name and schema,
 * with adds one more keyword to it, and tool wraps the pairs into an object schema next to the
 * tool's name and description. Nothing is cached, so each call of mcp_tool_list builds the list
 * anew. The MCP server returns it for tools/list and hands the tool name from a later tools/call
 * on to call_mcp_tool, so a tool renamed here has to be renamed there too.
 */
#include "daemon/mcp/catalogue.h"

#include "base/json/codec.h"
#include "daemon/client/share_controls.h"

namespace tarnvel::daemon {
namespace {

// The pair fits straight into the properties of tool. property("muted", "boolean", "true to mute,
// false to unmute.") gives the name muted with a schema of type and description; without a
// description that key is left out, not sent empty.
Json::Member property(std::string name, std::string_view type, std::string_view description = {}) {
    Json schema = Json::object({{"type", type}});
    if (!description.empty()) {
        schema.set("description", description);
    }
    return {std::move(name), std::move(schema)};
}

// Takes the pair by value and returns it changed, so calls can be nested around property. For
// invited_emails it adds items with type string to a schema that already has type array and a
// description.
Json::Member with(Json::Member property, std::string_view key, Json value) {
    property.second.set(key, std::move(value));
    return property;
}

// The name serves twice, as the argument's name and as the key for share_choices, which supplies
// the allowed values. A control must therefore go by the same name in both places.
Json::Member share_control(const std::string& name, std::string_view description) {
    return with(property(name, "string", description), "enum", share_choices(name));
}

// Shared by the tools that act on a single call, so that the argument is spelled and typed alike
// in all of them.
Json::Member call_id() {
    return property("call_id", "string");
}

// The names in required are not compared with properties. A misspelt one compiles, but since
// additionalProperties is false it makes a schema that no arguments can satisfy: the name is
// demanded and forbidden at once.
Json tool(std::string_view name, std::string_view description, Json::Object properties = {},
          Json::Array required = {}) {
    Json schema =
        Json::object({{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}});
    // With nothing required the key is left out. list_accounts passes neither list, so its schema
    // has empty properties and no required.
    if (!required.empty()) {
        schema.set("required", std::move(required));
    }
    return Json::object({{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}});
}

// Only call_id and visibility are required by the schema. The rules that tie one argument to
// another, such as confirm_public for a public link or invited_emails for a restricted one, stand
// in the descriptions alone. The defaults are told twice, once in the tool's text and once at each
// control, so a changed default has to be edited in both places.
Json share_recording_tool() {
    return tool(
        "share_recording",
        "Share a call's recording by link and return the link. Requires the user to be signed in to Tarnvel, cloud "
        "sync on, and the recording uploaded — there is no local sharing. visibility 'restricted' = only signed-in "
        "invited people (pass invited_emails); 'public' = anyone with the link, no sign-in. Making a recording public "
        "exposes whatever it contains (phone numbers, addresses, payment details) to anyone with the link, so 'public' "
        "is REFUSED unless confirm_public is true — do not set confirm_public on a vague instruction; confirm with the "
        "user first. Optional controls choose what a viewer sees: identity (the other party — hidden/masked/shown), "
        "transcript (show/hide), audio (show/hide), download (allow/deny the audio file), plays (which side(s) play by "
        "default — both/you/them). Omit them for the privacy-forward defaults (identity masked, transcript hidden, "
        "audio shown, download denied, both sides play). Note: each share write replaces all of them — to change one "
        "while keeping the others, pass their current values too.",
        {call_id(), with(property("visibility", "string"), "enum", Json::array({"restricted", "public"})),
         with(property("invited_emails", "array", "Emails to invite for a 'restricted' share."), "items",
              Json::object({{"type", "string"}})),
         share_control(
             "identity",
             "What the viewer sees for the other party. 'hidden' = a neutral 'Inbound/Outbound call' label; 'masked' "
             "(default) = redacted but stable (e.g. a phone's last digits); 'shown' = the real caller."),
         share_control("transcript", "Whether the viewer can read the transcript. Default 'hide' — a transcript reads "
                                     "back spoken names, numbers, addresses."),
         share_control(
             "audio",
             "Whether the viewer can play the audio. Default 'show' — the audio is usually the point of the share."),
         share_control("download", "Whether the viewer can download the audio file. Default 'deny'. Only applies when "
                                   "audio is shown; ignored (forced off) when audio is hidden."),
         share_control("plays", "Which side(s) play by default in the viewer's player. 'both' (default) plays "
                                "everyone; 'you' starts with only the user's side audible; 'them' starts with only the "
                                "other party. The viewer can still un-mute the muted side — this is only the player's "
                                "starting state, the audio is unchanged. Only applies when audio is shown."),
         property("expires_at", "string", "Optional RFC 3339 time after which the link stops working."),
         property("confirm_public", "boolean",
                  "Must be true to create a 'public' link. A safety gate so a recording isn't made public on a vague "
                  "instruction.")},
        {"call_id", "visibility"});
}

} // namespace

// The descriptions refer to other tools, arguments and result fields by name: list_history
// mentions list_live_calls and next_before, and place_call explains when account_id may be left
// out. A rename has to reach these texts too, as the compiler does not check them.
Json mcp_tool_list() {
    // Arguments called optional in their text are left out of required, the last list of a tool.
    // place_call demands to but not account_id, while send_dtmf demands both call_id and digits.
    return Json::array({
        tool("list_accounts", "List the configured SIP accounts and their connection state. Use this to find an "
                              "account_id and confirm one is 'registered' before placing a call."),
        tool("place_call",
             "Place an outbound call. 'to' is a phone number (E.164 like +14155550123, or local digits) or a SIP "
             "address (sip:alice@example.com). 'account_id' is optional when exactly one account is connected.",
             {property("to", "string", "Phone number or SIP address to call."),
              property("account_id", "string", "SIP account id to call from (optional if only one is connected).")},
             {"to"}),
        tool("list_live_calls",
             "List the calls in progress right now — ringing or connected. Use this to find a call_id to hang up, "
             "answer, or send DTMF to, especially for an inbound call or one you didn't place yourself. Returns an "
             "empty list when nothing is live.",
             {property("account_id", "string", "Only list calls on this SIP account (optional).")}),
        tool("list_history",
             "List finished calls, most recent first. A call moves from list_live_calls to here once it ends. Page "
             "further back with 'before' (the next_before cursor a previous result returned).",
             {property("account_id", "string", "Only calls on this SIP account (optional)."),
              property("limit", "integer", "Most rows to return (optional; the app caps it)."),
              property("before", "string", "RFC 3339 time — only calls that ended before it (optional).")}),
        tool("hangup_call", "End a call by id. Idempotent — a no-op on an unknown or already-ended call.", {call_id()},
             {"call_id"}),
        tool("send_dtmf",
             "Send touch-tone digits on a live call, in order (e.g. to navigate a phone menu). Each digit is one of "
             "0-9, *, #, A-D.",
             {call_id(), property("digits", "string", R"(Digits to send, e.g. "1234#".)")}, {"call_id", "digits"}),
        tool("mute_call",
             "Mute or unmute your microphone on a live call. Set 'muted' true to mute (the other side hears silence), "
             "false to unmute. Idempotent — a no-op on an unknown or already-ended call.",
             {call_id(), property("muted", "boolean", "true to mute, false to unmute.")}, {"call_id", "muted"}),
        tool("get_transcript", "Get the saved transcript for a call (empty if live transcription was off for it).",
             {call_id()}, {"call_id"}),
        share_recording_tool(),
        tool("revoke_recording_share",
             "Stop sharing a call's recording (revert it to private). Any outstanding link stops working. Idempotent.",
             {call_id()}, {"call_id"}),
    });
}

} // namespace tarnvel::daemon
