// Text helpers: escaping for the app's reference decoder, token comparison,
// message and log-field clean-up.

#include "common/text.h"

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
    // Keys as back-ends echo them: in other case, URL-encoded, cut short.
    const std::string key = "AIzaSyA-key/0001+xyz";
    const struct
    {
        std::string text, masked;
    } echoes[] = {
        {"bad key AIZASYA-KEY/0001+XYZ.", "bad key ***."},
        {"bad key aizasya-key/0001+xyz.", "bad key ***."},
        {"GET /v2?key=AIzaSyA-key%2F0001%2Bxyz&q=1", "GET /v2?key=***&q=1"},
        {"GET /v2?key=AIzaSyA-key%2f0001%2bxyz&q=1", "GET /v2?key=***&q=1"},
        {"key AIzaSyA-ke... is invalid", "key ***... is invalid"},
        {"key AIzaSyA-key/00 is invalid", "key *** is invalid"},
        {"AIzaSy alone is no key", "AIzaSy alone is no key"},
    };
    for (const auto &e : echoes)
        EXPECT_EQ(redact(e.text, {key}), e.masked) << e.text;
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
