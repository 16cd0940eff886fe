#include "sip/stack/dialog.h"

#include <algorithm>

namespace tarnvel::sip {
namespace {

std::optional<Party> tagged_party(const Headers& headers, std::string_view name) {
    const auto address = headers.read<NameAddr>(name);
    const auto tag = address ? address->tag() : std::nullopt;
    return tag ? std::optional(Party{address->uri, *tag, address->display_name}) : std::nullopt;
}

std::vector<RouteEntry> collect_record_route(const Headers& headers) {
    std::vector<RouteEntry> routes;
    for (const std::string_view element : headers.get_list("Record-Route")) {
        if (auto route = NameAddr::parse(element)) {
            routes.push_back({std::move(route->uri), std::move(route->parameters)});
        }
    }
    return routes;
}

} // namespace

std::optional<Dialog> dialog_from_uac_response(const Request& invite, const Response& response, Uri local_contact) {
    const auto local = tagged_party(invite.headers, "From");
    const auto to = response.headers.read<NameAddr>("To");
    const auto remote = to ? std::optional(Party{to->uri, to->tag().value_or(""), to->display_name}) : std::nullopt;
    const auto cseq = invite.headers.read<CSeq>("CSeq");
    const auto call_id = invite.headers.get("Call-ID");
    const auto contact = response.headers.read<NameAddr>("Contact");
    if (!local || !remote || !cseq || !call_id) {
        return std::nullopt;
    }
    // RFC 3261 section 12.1.2.
    auto route_set = collect_record_route(response.headers);
    std::ranges::reverse(route_set);
    return Dialog{.call_id = std::string(*call_id),
                  .local = *local,
                  .remote = *remote,
                  .local_contact = std::move(local_contact),
                  .remote_target = contact ? contact->uri : invite.uri,
                  .route_set = std::move(route_set),
                  .local_cseq = cseq->number,
                  .confirmed = !response.is_provisional()};
}

std::optional<Dialog> dialog_from_uas_request(const Request& invite, std::string local_tag, Uri local_contact) {
    const auto to = invite.headers.read<NameAddr>("To");
    const auto remote = tagged_party(invite.headers, "From");
    const auto call_id = invite.headers.get("Call-ID");
    const auto contact = invite.headers.read<NameAddr>("Contact");
    const auto cseq = invite.headers.read<CSeq>("CSeq");
    if (!to || !remote || !call_id || !contact) {
        return std::nullopt;
    }
    return Dialog{.call_id = std::string(*call_id),
                  .local = {to->uri, std::move(local_tag), to->display_name},
                  .remote = *remote,
                  .local_contact = std::move(local_contact),
                  .remote_target = contact->uri,
                  .route_set = collect_record_route(invite.headers),
                  .remote_cseq = cseq ? std::optional(cseq->number) : std::nullopt,
                  .confirmed = true};
}

std::optional<DialogId> dialog_id_of(const Headers& headers) {
    const auto local = tagged_party(headers, "To");
    const auto remote = tagged_party(headers, "From");
    const auto call_id = headers.get("Call-ID");
    if (!local || !remote || !call_id) {
        return std::nullopt;
    }
    return DialogId{std::string(*call_id), local->tag, remote->tag};
}

} // namespace tarnvel::sip
