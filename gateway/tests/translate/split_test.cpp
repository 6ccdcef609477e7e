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
        {"an emoji counts as two characters",
         "ab\U0001F600cd\U0001F600",
         4,
         LengthUnit::Chars,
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

// ------------------------------------------------------------ pieces for the chat model

TEST(SplitParagraphs, PiecesKeepEverySeparatorExactly)
{
    const struct
    {
        const char *name;
        std::string text;
        size_t piece_chars;
        // Each piece as text, then the gap after it.
        std::vector<std::pair<std::string, std::string>> pieces;
    } cases[] = {
        {"short text stays whole", "aa\n\nbb", 100, {{"aa\n\nbb", ""}}},
        {"one blank line", "aaaa\n\nbbbb", 6, {{"aaaa", "\n\n"}, {"bbbb", ""}}},
        {"several blank lines", "aaaa\n\n\n\nbbbb", 6, {{"aaaa", "\n\n\n\n"}, {"bbbb", ""}}},
        {"CRLF, blank line with spaces", "aaaa\r\n \r\nbbbb", 6, {{"aaaa", "\r\n \r\n"}, {"bbbb", ""}}},
        {"indentation of the next paragraph", "aaaa  \n\n  bbbb", 6, {{"aaaa", "  \n\n  "}, {"bbbb", ""}}},
        {"single line breaks stay inside", "aa\nbb\n\ncc\ndd", 6, {{"aa\nbb", "\n\n"}, {"cc\ndd", ""}}},
        {"leading and trailing blank lines",
         "\n\n  aaaa\n\nbbbb\n\n",
         6,
         {{"", "\n\n"}, {"  aaaa", "\n\n"}, {"bbbb", "\n\n"}}},
        {"paragraphs grouped up to the size", "aa\n\nbb\n\ncc\n\ndd", 6, {{"aa\n\nbb", "\n\n"}, {"cc\n\ndd", ""}}},
        {"the group's size counts its inner gap", "aaa\n\nbbb", 7, {{"aaa", "\n\n"}, {"bbb", ""}}},
        {"no paragraph break at all: sentence ends",
         "One two. Three four! Five six? Seven.",
         20,
         {{"One two. Three four!", " "}, {"Five six? Seven.", ""}}},
        {"one paragraph over the size among short ones",
         "aa\n\nFirst one. Second one. Third.\n\nbb",
         12,
         {{"aa", "\n\n"}, {"First one.", " "}, {"Second one.", " "}, {"Third.", "\n\n"}, {"bb", ""}}},
        {"Chinese sentence ends",
         "第一句。第二句！第三句？第四句",
         8,
         {{"第一句。第二句！", ""}, {"第三句？第四句", ""}}},
        {"Chinese paragraphs",
         "第一段。\n\n第二段。\n\n第三段。",
         10,
         {{"第一段。\n\n第二段。", "\n\n"}, {"第三段。", ""}}},
    };
    for (const auto &c : cases) {
        const auto parts = split_paragraphs(c.text, c.piece_chars);
        std::vector<std::pair<std::string, std::string>> got;
        std::string joined;
        for (const TextPart &p : parts) {
            got.emplace_back(p.text, p.gap);
            joined += p.text + p.gap;
            EXPECT_LE(utf8_chars(p.text), c.piece_chars) << c.name;
        }
        EXPECT_EQ(got, c.pieces) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
    }
}

} // namespace
} // namespace ondrel::gw::test
