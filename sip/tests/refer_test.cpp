/*
 * Checks how a `Refer-To` value carries an escaped `Replaces` header, and when a sipfrag body
 * yields a status.
 */
#include "base/testing/expect.h"
#include "sip/refer.h"

#include <gtest/gtest.h>

namespace tarnvel::sip {
namespace {

// The tags change sides: our remote tag `R>2` is the target's own, so it goes out as `to-tag`.
TEST(ReferTo, NamesTheDialogAsItsTargetSeesIt) {
    EXPECT_EQ(refer_to_with_replaces(testing::must(Uri::parse("sip:c@192.0.2.3")), {"a b@host", "L.1~", "R>2"}).value,
              "<sip:c@192.0.2.3?Replaces=a%20b%40host%3Bto-tag%3DR%3E2%3Bfrom-tag%3DL.1~>");
}

TEST(Sipfrag, OnlyAStatusLineGivesAStatus) {
    EXPECT_EQ(sipfrag_status("SIP/2.0 200 OK\r\nContact: <sip:c@host>\r\n"), 200);
    EXPECT_EQ(sipfrag_status("  SIP/2.0 100"), 100);
    // A stray byte in the phrase spoils the line even though its 200 is readable.
    for (const auto* body : {"", "HTTP/1.1 200 OK", "SIP/2.0\r\n200", "SIP/2.0 65536 X", "SIP/2.0 200 \xff"}) {
        EXPECT_EQ(sipfrag_status(body), std::nullopt) << body;
    }
}

} // namespace
} // namespace tarnvel::sip
