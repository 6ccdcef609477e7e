// Pure helpers: escaping for the app's reference decoder, reasoning removal,
// token comparison, message clean-up, URL and address parsing.

#include "common/json.h"
#include "chat/reasoning.h"
#include "common/text.h"
#include "transport/backend.h"
#include "transport/url.h"

#include <gtest/gtest.h>

namespace ondrel::gw {
namespace {

TEST(EscapeAmp, EveryAmpersandBecomesAReference)
{
    const struct
    {
        const char *in, *out;
    } cases[] = {
        {"", ""},
        {"no refs here", "no refs here"},
        {"a & b &amp; &copy", "a &amp; b &amp;amp; &amp;copy"},
        {"&&", "&amp;&amp;"},
        {"&#39;&#x27;&quot;", "&amp;#39;&amp;#x27;&amp;quot;"},
        {"<b>\"x\"</b>", "<b>\"x\"</b>"}, // only "&" starts a reference
        {"中文 & English", "中文 &amp; English"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape_amp(c.in), c.out) << c.in;
}

TEST(StripReasoning, DropsThinkingKeepsAnswer)
{
    const struct
    {
        const char *in, *out;
    } cases[] = {
        {"plain answer", "plain answer"},
        {"<think>hmm</think>\n\nanswer", "answer"},
        {"<think>a</think>one<think>b</think> two", "one two"},
        {"reasoning only</think>\nanswer", "answer"}, // template opened the block
        {"<think>cut off while thinking", ""},
        {"<think></think>", ""},
        {"answer <think>aside</think> more", "answer  more"},
        {"  keep leading space", "  keep leading space"}, // nothing removed, nothing trimmed
        {"x </think> y", "y"},                            // lone close: everything before it is reasoning
    };
    for (const auto &c : cases)
        EXPECT_EQ(strip_reasoning(c.in), c.out) << c.in;
}

TEST(ConstantTimeEqual, MatchesOnlyIdenticalStrings)
{
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("s3cret-token", "s3cret-token"));
    EXPECT_FALSE(constant_time_equal("s3cret-token", "s3cret-toke"));
    EXPECT_FALSE(constant_time_equal("s3cret-toke", "s3cret-token"));
    EXPECT_FALSE(constant_time_equal("s3cret-token", "S3cret-token"));
    EXPECT_FALSE(constant_time_equal("", "x"));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(constant_time_equal(std::string("ab\0", 3), "ab"));
}

TEST(OneLine, CollapsesControlsAndCutsOnUtf8Boundary)
{
    EXPECT_EQ(one_line("  line one\r\n\tline two  "), "line one line two");
    EXPECT_EQ(one_line(std::string(300, 'x'), 10), "xxxxxxxxxx...");
    // "中" is 3 bytes; a cut at 4 must not split the second one.
    EXPECT_EQ(one_line("中中中", 4), "中...");
}

TEST(Redact, ReplacesEverySecret)
{
    EXPECT_EQ(redact("key sk-123 and sk-123 again, tok", {"sk-123", "tok", ""}), "key *** and *** again, ***");
    EXPECT_EQ(redact("nothing", {}), "nothing");
}

TEST(ParseUrl, AcceptsBackendBasesRejectsTheRest)
{
    const struct
    {
        const char *in;
        bool ok;
        const char *origin, *path;
    } cases[] = {
        {"http://127.0.0.1:11434/v1", true, "http://127.0.0.1:11434", "/v1"},
        {"http://localhost:8080/v1/", true, "http://localhost:8080", "/v1"},
        {"https://api.deepseek.com", true, "https://api.deepseek.com:443", ""},
        {"HTTP://example.org", true, "http://example.org:80", ""},
        {"http://[::1]:5000", true, "http://[::1]:5000", ""},
        {"https://dashscope.aliyuncs.com/compatible-mode/v1", true, "https://dashscope.aliyuncs.com:443",
         "/compatible-mode/v1"},
        {"127.0.0.1:11434", false, "", ""},
        {"ftp://host", false, "", ""},
        {"http://user:pw@host/v1", false, "", ""},
        {"http://host:99999", false, "", ""},
        {"http://host:0", false, "", ""},
        {"http://host/v1?x=1", false, "", ""},
        {"http://:80", false, "", ""},
        {"http://::1:80", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string why;
        const auto u = parse_url(c.in, &why);
        ASSERT_EQ(u.has_value(), c.ok) << c.in << " " << why;
        if (!u) {
            EXPECT_FALSE(why.empty()) << c.in;
            continue;
        }
        EXPECT_EQ(u->origin(), c.origin) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
    }
}

TEST(ParseHostPort, ListenAddresses)
{
    const struct
    {
        const char *in;
        bool ok;
        const char *host;
        int port;
    } cases[] = {
        {"127.0.0.1:8787", true, "127.0.0.1", 8787},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:1", true, "localhost", 1},
        {"127.0.0.1", false, "", 0},
        {":8787", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"::1:8787", false, "", 0},
    };
    for (const auto &c : cases) {
        const auto hp = parse_host_port(c.in);
        ASSERT_EQ(hp.has_value(), c.ok) << c.in;
        if (hp) {
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

TEST(IsLoopbackHost, OnlyLoopbackCounts)
{
    for (const char *h : {"127.0.0.1", "127.1.2.3", "::1", "localhost", "LOCALHOST"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char *h : {"0.0.0.0", "::", "192.168.1.2", "10.0.0.1", "example.org", "128.0.0.1", "::ffff:8.8.8.8"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(RetryAfter, DeltaSecondsOnly)
{
    EXPECT_EQ(retry_after_seconds("0"), 0);
    EXPECT_EQ(retry_after_seconds("120"), 120);
    EXPECT_EQ(retry_after_seconds(""), -1);
    EXPECT_EQ(retry_after_seconds("1.5"), -1);
    EXPECT_EQ(retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), -1);
}

TEST(ParseJson, NestingIsBoundedAndOnlyOneValueIsAccepted)
{
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct
    {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"escaped quote keeps the string open", R"(["\"[[[[", 1])", true},
        {"white space around the value", " \r\n{\"a\":1}\t\n", true},
        {"NUL after the value", std::string("{\"a\":1}") + '\0' + "junk", false},
        {"NUL inside a string", std::string("[\"a") + '\0' + "b\"]", false},
        {"trailing bytes", "{\"a\":1} x", false},
        {"two values", "{}{}", false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!parse_json(c.text).is_discarded(), c.accepted) << c.name;
}

TEST(LogField, NothingInAFieldCanEndTheLineOrSplitIt)
{
    const struct
    {
        std::string in;
        std::string out;
    } cases[] = {
        {"/gcloud/gpt", "/gcloud/gpt"},
        {"/a b", "/a\\x20b"},
        {"/a\r\nb", "/a\\x0d\\x0ab"},
        {"/a\\x0a", "/a\\x5cx0a"},
        {"/\xE2\x80\xA8x\xE2\x80\xA9y\xC2\x85", "/\\u2028x\\u2029y\\u0085"},
        {"/\x7f", "/\\x7f"},
        {"/译文", "/译文"},
        {"/\xE0\x1D\x5D", "/\\xe0\\x1d]"}, // a lead byte whose sequence is broken
        {"/\xA5", "/\\xa5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(log_field(c.in), c.out) << c.in;
    // Cut on a character boundary.
    const std::string cut = log_field(std::string(10, 'a') + "译文", 12);
    EXPECT_EQ(cut, std::string(10, 'a') + "...");
}

} // namespace
} // namespace ondrel::gw
