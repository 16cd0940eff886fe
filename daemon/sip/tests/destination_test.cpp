/*
 * Runs typed destinations through normalize_destination and compares the URI's text or, when there
 * is none, the error's message, so a reworded message fails the test as surely as a wrong URI.
 */
#include "daemon/sip/destination.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

std::string outcome(std::string_view typed, std::string_view domain = "example.test") {
    const auto uri = normalize_destination(typed, domain);
    return uri ? uri->to_string() : uri.error().message();
}

TEST(Destination, WhatPeopleTypeBecomesAUriOrASentence) {
    const auto* malformed = "malformed SIP URI";
    const auto* neither = "type a phone number or a SIP address (sip:...)";
    for (const auto& [typed, expected] : {
             // Blanks at the ends go, the no-break space among them, while letter case and URI
             // parameters stay; inside the user part the same space is malformed. A number gains
             // the default domain.
             std::pair{" sip:Ann@Other.test;user=phone\u00A0", "sip:Ann@Other.test;user=phone"},
             {"+1 (415)\u2009555-01.00", "sip:+14155550100@example.test"},
             {"030 12", "sip:03012@example.test"},
             {" \t", "destination is empty"},
             {"sip:other.test", malformed},
             {"sip:@other.test", malformed},
             {"sip:a\u00A0b@other.test", malformed},
             {"sip:a@other.test>;x", malformed},
             {"SIP:ann@other.test", neither},
             {"()-.", neither},
             {"*67", neither},
             {"1", "phone number must have 2-15 digits"},
             {"1234567890123456", "phone number must have 2-15 digits"},
             {"+12ab", "E.164 number must have 7-15 digits"},
             {"++1234567", "E.164 number must be digits after the leading +"},
             {"+0123456789", "E.164 country code cannot start with 0"},
         }) {
        EXPECT_EQ(outcome(typed), expected) << typed;
    }
    // 112 is a valid number, so the failure comes from the line break in the domain, which must
    // not reach a URI.
    EXPECT_EQ(outcome("112", "bad\r\ndomain"), "could not build SIP URI from number");
}

} // namespace
} // namespace tarnvel::daemon
