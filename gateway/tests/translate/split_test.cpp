// Texts over a vendor's per-request limit: split where a reader would, joined
// back exactly.

#include "common/text.h"
#include "translate/split.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

// ------------------------------------------------------------ splitting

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
    };
    for (const auto &c : cases) {
        const auto parts = split_text(c.text, c.limit, c.unit);
        std::vector<std::string> texts;
        std::string joined;
        for (const TextPart &p : parts) {
            texts.push_back(p.text);
            joined += p.text + p.gap;
            EXPECT_LE(c.unit == LengthUnit::Bytes ? p.text.size() : utf8_chars(p.text), c.limit) << c.name;
        }
        EXPECT_EQ(texts, c.parts) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

} // namespace
} // namespace ondrel::gw::test
