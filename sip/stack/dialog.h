#pragma once

#include "base/describe.h"
#include "sip/message/header_values.h"
#include "sip/message/message.h"

#include <compare>

namespace tarnvel::sip {

struct DialogId {
    std::string call_id;
    std::string local_tag;
    std::string remote_tag;

    auto operator<=>(const DialogId&) const = default;
};
BOOST_DESCRIBE_STRUCT(DialogId, (), (call_id, local_tag, remote_tag))

struct Party {
    Uri uri;
    std::string tag;
    std::optional<std::string> display_name;
};

using RouteEntry = NameAddr;

/// What the requests inside a dialog are made from (RFC 3261 section 12).
struct Dialog {
    DialogId id() const { return {call_id, local.tag, remote.tag}; }

    std::string call_id;
    Party local;
    Party remote;
    Uri local_contact;
    Uri remote_target;
    std::vector<RouteEntry> route_set;
    /// Of the last request that we sent.
    uint32_t local_cseq = 0;
    /// Of the last request that the peer sent in the dialog; none before its first (RFC 3261 section 12.2.2).
    std::optional<uint32_t> remote_cseq;
    bool confirmed = false;
};

/// Each gives nothing when a header that it needs is missing or does not parse. A 2xx whose To lacks its tag gives a
/// dialog with an empty remote tag, and one without a usable Contact a dialog that targets the INVITE's request URI:
/// both are good only to acknowledge that 2xx and end it (RFC 3261 section 13.2.2.4).
std::optional<Dialog> dialog_from_uac_response(const Request& invite, const Response& response, Uri local_contact);
std::optional<Dialog> dialog_from_uas_request(const Request& invite, std::string local_tag, Uri local_contact);
/// From the headers of a request that we received, or of our response to it.
std::optional<DialogId> dialog_id_of(const Headers& headers);

} // namespace tarnvel::sip
