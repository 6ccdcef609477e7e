// Texts over a vendor's per-request limit: split where a reader would, joined
// back exactly.

#include "common/text.h"
#include "translate/split.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// ------------------------------------------------------------ splitting

// Length as Java's String.length() counts it.
size_t utf16_units(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    return n;
}

TEST(SplitText, PartsStayWithinTheLimitAndJoinBackToTheInput)
{
    const struct
    {
        const char *name;
        std::string text;
        size_t limit;
        LengthUnit unit;
        std::vector<std::string> parts;
    } cases[] = {
        {"fits", "one. two.", 100, LengthUnit::Chars, {"one. two."}},
        {"paragraphs first", "aaaa. bbbb.\n\ncccc.", 14, LengthUnit::Chars, {"aaaa. bbbb.", "cccc."}},
        {"then sentences", "aaaa. bbbb. cccc.", 12, LengthUnit::Chars, {"aaaa. bbbb.", "cccc."}},
        {"full-width sentence ends", "第一句。第二句！第三句", 8, LengthUnit::Chars, {"第一句。第二句！", "第三句"}},
        {"bytes count for byte limits", "第一句。第二句。", 12, LengthUnit::Bytes, {"第一句。", "第二句。"}},
        {"no boundary: cut between characters", "一二三四五", 2, LengthUnit::Chars, {"一二", "三四", "五"}},
        {"no boundary, bytes: never inside a character", "一二三", 7, LengthUnit::Bytes, {"一二", "三"}},
        {"a dot without a space is no sentence end", "v1.2.3 abc", 7, LengthUnit::Chars, {"v1.2.3 ", "abc"}},
        // Read as code points or as UTF-16 units, each part is within the limit.
        {"an emoji counts as two characters", "ab\U0001F600cd\U0001F600", 4, LengthUnit::Chars,
         {"ab\U0001F600", "cd\U0001F600"}},
        {"an emoji at the limit goes to the next part", "abc\U0001F600", 4, LengthUnit::Chars, {"abc", "\U0001F600"}},
    };
    for (const auto &c : cases) {
        const auto parts = split_text(c.text, c.limit, c.unit);
        std::vector<std::string> texts;
        std::string joined;
        for (const TextPart &p : parts) {
            texts.push_back(p.text);
            joined += p.text + p.gap;
            if (c.unit == LengthUnit::Bytes) {
                EXPECT_LE(p.text.size(), c.limit) << c.name;
            } else {
                EXPECT_LE(utf8_chars(p.text), c.limit) << c.name;
                EXPECT_LE(utf16_units(p.text), c.limit) << c.name;
            }
        }
        EXPECT_EQ(texts, c.parts) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

} // namespace
} // namespace ondrel::gw::test
