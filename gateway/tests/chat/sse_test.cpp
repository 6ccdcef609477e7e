// Server-sent events as chat servers write them: every way a line may end, events split
// anywhere between reads, and the bound on one event.

#include "chat/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::gw::test {
namespace {

struct Parsed
{
    std::vector<std::string> events;
    bool ok = true;
    std::string why;
};

// Feeds `stream` in the given pieces, then finishes it.
Parsed parse(const std::vector<std::string> &pieces, size_t max_event_bytes = 1024)
{
    SseParser parser(max_event_bytes);
    Parsed out;
    const auto collect = [&out](std::string_view data) {
        out.events.emplace_back(data);
        return true;
    };
    for (const std::string &piece : pieces)
        if (!parser.feed(piece, collect, &out.why)) {
            out.ok = false;
            return out;
        }
    out.ok = parser.finish(collect, &out.why);
    return out;
}

struct Case
{
    const char *name;
    std::string stream;
    std::vector<std::string> events;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"one event", "data: {\"a\":1}\n\n", {"{\"a\":1}"}},
        {"CRLF lines", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}},
        {"CR lines", "data: x\r\rdata: y\r\r", {"x", "y"}},
        {"mixed line ends", "data: a\r\n\ndata: b\r\rdata: c\n\r\n", {"a", "b", "c"}},
        {"data lines of one event join with LF", "data: one\ndata: two\ndata:\n\n", {"one\ntwo\n"}},
        {"only one space after the colon is dropped", "data:no space\n\ndata:  two\n\n", {"no space", " two"}},
        {"comments and other fields are skipped", ": keep-alive\nevent: delta\nid: 7\nretry: 10\ndata: x\n\n", {"x"}},
        {"an event with no data is none", "event: ping\n\n: hi\n\n\n\ndata: x\n\n", {"x"}},
        {"a field without a colon is a name without a value", "data\n\n", {""}},
        {"an unknown field named like data is not data", "database: x\ndata: y\n\n", {"y"}},
        {"the last event without its blank line still counts", "data: a\n\ndata: [DONE]\n", {"a", "[DONE]"}},
        {"nor its line end", "data: a\n\ndata: [DONE]", {"a", "[DONE]"}},
        {"a byte order mark before the first field",
         "\xEF\xBB\xBF"
         "data: x\n\n",
         {"x"}},
        {"UTF-8 passes untouched", "data: 你好\n\n", {"你好"}},
    };
    return all;
}

TEST(Sse, EventsAreTheSameHoweverTheStreamIsCut)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Parsed whole = parse({c.stream});
        ASSERT_TRUE(whole.ok) << whole.why;
        EXPECT_EQ(whole.events, c.events);
        // Two reads, cut at every byte: CR LF split between them, a field name split.
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            const Parsed two = parse({c.stream.substr(0, cut), c.stream.substr(cut)});
            ASSERT_TRUE(two.ok) << two.why;
            EXPECT_EQ(two.events, c.events) << "cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char ch : c.stream)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(parse(bytes).events, c.events) << "a byte at a time";
    }
}

TEST(Sse, AnEventOverTheBoundIsRefusedWhereverItGrows)
{
    // Over the bound on one line, and over it across several data lines.
    const std::string long_line = "data: " + std::string(2048, 'x') + "\n\n";
    std::string many_lines;
    for (int i = 0; i < 40; ++i)
        many_lines += "data: " + std::string(60, 'y') + "\n";
    many_lines += "\n";
    for (const std::string &stream : {long_line, many_lines}) {
        const Parsed p = parse({stream}, 1024);
        EXPECT_FALSE(p.ok);
        EXPECT_TRUE(p.events.empty());
        EXPECT_EQ(p.why, "stream event larger than 1 KiB");
    }
    // At the bound it passes.
    const Parsed at = parse({"data: " + std::string(1000, 'z') + "\n\n"}, 1024);
    ASSERT_TRUE(at.ok) << at.why;
    ASSERT_EQ(at.events.size(), 1u);
    EXPECT_EQ(at.events[0].size(), 1000u);
}

TEST(Sse, TheReceiverMayStopTheStream)
{
    SseParser parser(1024);
    std::vector<std::string> seen;
    std::string why;
    const bool go_on = parser.feed(
        "data: a\n\ndata: b\n\ndata: c\n\n",
        [&](std::string_view d) {
            seen.emplace_back(d);
            return d != "b";
        },
        &why);
    EXPECT_FALSE(go_on);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(why.empty()) << why;
}

} // namespace
} // namespace ondrel::gw::test
