/*
 * Feeds each stream to an SseParser in pieces of every size from one byte to the whole, and
 * expects the same events each time. A cut inside a line ending, a field name or a UTF-8 character
 * must change nothing.
 */
#include "daemon/client/event_stream.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

using Events = std::vector<std::string>;

Events read_in_chunks(std::string_view stream, size_t size) {
    SseParser parser;
    Events events;
    for (size_t start = 0; start < stream.size(); start += size) {
        parser.feed(stream.substr(start, size));
        // One piece can complete several events, so the parser is drained before it gets the next
        // piece.
        while (auto event = parser.next()) {
            events.push_back(std::move(*event));
        }
    }
    return events;
}

TEST(SseParser, GivesTheSameEventsWhereverTheStreamIsCut) {
    for (const auto& [stream, events] : std::initializer_list<std::pair<std::string_view, Events>>{
             {"data: a\r\ndata:  b\n\r\n", {"a\n b"}},
             {"data:a: b\n\ndata: 你好\n\n", {"a: b", "你好"}},
             {": keep-alive\n\nevent: x\nid: 1\ndata\ndatum: x\ndata: a\n\n", {"a"}},
             {"data:\n\ndata:\ndata: a\ndata:\n\n", {"a\n"}},
             {"data: a\rb\xff\n\n", {"a\rb\uFFFD"}},
             {"data: whole\n\ndata: unfinished\n", {"whole"}},
         }) {
        for (size_t size = 1; size <= stream.size(); ++size) {
            EXPECT_EQ(read_in_chunks(stream, size), events) << stream << " in chunks of " << size;
        }
    }
}

} // namespace
} // namespace tarnvel::daemon
