// Finding a term list's sources in a text: longest first, whole ASCII words,
// each entry once in the order it first occurs.

#include "glossary/glossary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace ondrel::gw {
namespace {

// Gives each source a target made from it, "<clip>" for "clip", since these tests look at sources
// only.
std::vector<GlossaryEntry> entries_of(const std::vector<std::string> &sources)
{
    std::vector<GlossaryEntry> out;
    for (const auto &s : sources)
        out.push_back({s, "<" + s + ">"});
    return out;
}

// Gives the sources as the list spells them, not as the text does: "clip" found in "CLIP-art"
// comes back as "clip".
std::vector<std::string> found(const TermMatcher &m, std::string_view text)
{
    std::vector<std::string> out;
    for (const GlossaryEntry *e : m.find(text))
        out.push_back(e->source);
    return out;
}

using Sources = std::vector<std::string>;

// At each place the longest source that fits wins, and the scan goes on after its end. In 北京大学生活
// the match 北京大学 uses up 大学, so 大学生活 can't start there any more.
TEST(TermMatcher, FindsLongestLeftmostWholeWords)
{
    const struct
    {
        const char *what;
        Sources sources;
        std::string text;
        Sources expected;
    } cases[] = {
        {"longest at a place wins", {"星河", "星河计划"}, "星河计划书", {"星河计划"}},
        {"longest wins whichever comes first in the list", {"星河计划", "星河"}, "星河计划书", {"星河计划"}},
        {"the shorter one still counts elsewhere", {"星河", "星河计划"}, "星河计划书写到星河", {"星河计划", "星河"}},
        {"a source starting inside a match is skipped", {"星河计划", "计划书"}, "星河计划书", {"星河计划"}},
        {"the leftmost start wins over a longer later one", {"北京大学", "大学生活"}, "北京大学生活", {"北京大学"}},
        {"after a match the scan goes on", {"北京", "大学"}, "北京大学", {"北京", "大学"}},
        {"nested terms inside a longer one are not found",
         {"中华人民共和国", "人民", "共和国"},
         "中华人民共和国成立",
         {"中华人民共和国"}},
        {"nested terms on their own are", {"中华人民共和国", "人民", "共和国"}, "人民共和国", {"人民", "共和国"}},
        // The scan fails out of a deep partial match into another branch.
        {"partial match falls back to a suffix", {"甲乙丙丁", "乙丙戊"}, "甲乙丙戊", {"乙丙戊"}},
        {"a suffix ending with a partial longer one", {"甲乙丙丁", "乙丙"}, "甲乙丙", {"乙丙"}},
        {"each once, in order of first occurrence", {"甲", "乙", "丙"}, "乙丙乙甲丙甲", {"乙", "丙", "甲"}},
        {"nothing there", {"星河"}, "银河系", {}},
        {"empty text", {"星河"}, "", {}},
        {"no entries", {}, "星河", {}},
        // Whole ASCII words only.
        {"not inside a longer word", {"clip"}, "clipping paperclip clip2 2clip", {}},
        {"a word beside punctuation", {"clip"}, "(clip).", {"clip"}},
        {"a word beside Chinese", {"clip"}, "剪clip剪", {"clip"}},
        {"a word at both ends of the text", {"clip"}, "clip", {"clip"}},
        {"any case in the text", {"clip"}, "CLIP-art", {"clip"}},
        {"any case in the source", {"iPhone"}, "买了IPHONE", {"iPhone"}},
        {"only ASCII ends need a boundary", {"A股"}, "买A股票 BA股", {"A股"}},
        {"a source ending in Chinese may touch a letter", {"A股"}, "A股s", {"A股"}},
        {"an end that is not alphanumeric needs nothing", {"C++"}, "C++11", {"C++"}},
        {"a start that is not alphanumeric needs nothing", {".NET"}, "ASP.NET", {".NET"}},
        {"but an alphanumeric end still does", {".NET"}, ".NETwork", {}},
        {"the longest fitting source wins", {"New", "New York"}, "New Yorker", {"New"}},
        {"spaces inside a source", {"New", "New York"}, "in New York.", {"New York"}},
        // Bytes of Chinese characters never fold or match across characters.
        {"non-ASCII bytes as they are", {"Ä"}, "ä", {}},
    };
    // Word boundaries take part in choosing the longest. In "New Yorker" the bytes of "New York"
    // match, but an "e" follows its "k", so the shorter "New", with a space after it, is found
    // instead. Ä and ä end in bytes 84 and A4, as far apart as "A" and "a", yet they stay
    // different.
    for (const auto &c : cases) {
        const TermMatcher m(entries_of(c.sources));
        EXPECT_EQ(found(m, c.text), c.expected) << c.what;
    }
}

TEST(TermMatcher, ReportsTheEntriesAsGiven)
{
    const TermMatcher m({{"iPhone", "iPhone"}, {"星河", "Star River"}});
    const auto hits = m.find("星河 and IPHONE");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(*hits[0], (GlossaryEntry{"星河", "Star River"}));
    EXPECT_EQ(*hits[1], (GlossaryEntry{"iPhone", "iPhone"}));
    // The results point into the matcher's own entries, so they must not be used after it is gone.
    // 星河 is second in the list but first in the text, which is why hit 0 is entry 1.
    EXPECT_EQ(hits[0], &m.entries()[1]);
}

// Unlike find(), this reports a source again at each place where it occurs, with the text's own
// spelling to be had from the offset and length.
TEST(TermMatcher, FindAllGivesEveryOccurrenceWhereItIs)
{
    const TermMatcher m(entries_of({"星河", "星河计划", "clip"}));
    // Offsets and lengths are in bytes. 星河计划书 takes 15 and " and " five more, so Clip starts at
    // 20. "clipping" gives nothing, and the next clip starts at 36.
    const std::string text = "星河计划书 and Clip, clipping, clip 星河";
    std::vector<std::string> got;
    for (const TermMatcher::Match &o : m.find_all(text))
        got.push_back(std::to_string(o.offset) + "+" + std::to_string(o.length) + " " + o.entry->source + " \""
                      + text.substr(o.offset, o.length) + "\"");
    EXPECT_EQ(got,
              (std::vector<std::string>{"0+12 星河计划 \"星河计划\"", "20+4 clip \"Clip\"", "36+4 clip \"clip\"",
                                        "41+6 星河 \"星河\""}));
    EXPECT_TRUE(m.find_all("").empty());
    EXPECT_TRUE(TermMatcher().find_all("星河").empty());
}

// The matcher takes such a list as it is, and the place in the list decides, not which spelling is
// closer to the text.
TEST(TermMatcher, SourcesEqualButForCaseFindTheEarlier)
{
    const TermMatcher m({{"Apple", "first"}, {"apple", "second"}});
    const auto hits = m.find("an APPLE");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->target, "first");
}

TEST(TermMatcher, DefaultIsEmpty)
{
    const TermMatcher m;
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(m.find("anything").empty());
}

// Tries every source at every place: slow, but plainly what find() promises.
Sources naive_find(const Sources &sources, const std::string &text)
{
    // Compares plain ranges, so the bytes of a Chinese character are never letters, whether char
    // is signed or not and whatever the locale.
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    Sources out;
    // The body moves i itself: by one byte where nothing fits, by the whole match where something
    // does.
    for (size_t i = 0; i < text.size();) {
        const std::string *best = nullptr;
        for (const auto &s : sources) {
            // i is below text.size(), so the subtraction can't wrap, and a source that passes
            // keeps text[i + k] within the text. With >=, the earlier of two equally long sources
            // stays.
            if (s.size() > text.size() - i || (best && best->size() >= s.size()))
                continue;
            bool same = true;
            for (size_t k = 0; same && k < s.size(); ++k)
                same = lower(s[k]) == lower(text[i + k]);
            // A boundary is asked for only at an end that is itself alphanumeric: "clip" is
            // refused in "clip2", but "C++" is found in "C++11". This stands inside the loop over
            // the sources so that a longer one refused here leaves room for a shorter one. front()
            // and back() need sources that are not empty.
            if (!same || (alnum(s.front()) && i > 0 && alnum(text[i - 1]))
                || (alnum(s.back()) && i + s.size() < text.size() && alnum(text[i + s.size()])))
                continue;
            best = &s;
        }
        if (!best) {
            ++i;
            continue;
        }
        // A repeated source is not listed again, but the scan still skips past it below.
        if (std::find(out.begin(), out.end(), *best) == out.end())
            out.push_back(*best);
        i += best->size();
    }
    return out;
}

// Runs find() and naive_find() on the same random lists and texts and asks for the same sources in
// the same order.
TEST(TermMatcher, AgreesWithTryingEverySourceEverywhere)
{
    // Small alphabets make sources share prefixes and suffixes and overlap
    // in the text, which is where fail links go wrong. Many sources over
    // characters of one UTF-8 block give states with many children, which
    // are looked up another way.
    const struct
    {
        std::vector<std::string> pieces;
        // Upper limits, not fixed amounts: how many sources to try, then the longest source and
        // the longest text, both counted in pieces.
        size_t sources, word, text;
        int rounds;
    } configs[] = {
        {{"a", "b", "B", "中", "文", " ", "1"}, 12, 5, 40, 400},
        {{"一", "丁", "七", "万", "丈", "三", "上", "下", "不", "与", "丐", "丑", "专", "且",
          "丕", "世", "丘", "丙", "业", "丛", "东", "丝", "a",  "A",  "b",  "z",  " "},
         300,
         4,
         300,
         40},
        // Punctuation needs no word boundary, so a miss in a busy state's
        // table shows.
        {{"-", "+", ".", "#", "@", "/", "(", ")", "*", "&",  "%",
          "$", "!", "?", "=", "~", ":", ";", "<", ">", "中", "a"},
         1500,
         4,
         300,
         40},
    };
    // The seed is fixed and the standard lays down the sequence of mt19937, so a failing round
    // comes back on the next run. Plain % keeps that true across standard libraries, whose
    // distributions may differ.
    std::mt19937 rng(20240611);
    for (const auto &config : configs) {
        // Gives at least one piece, so no source is empty, and joins whole characters, so none is
        // cut.
        auto word = [&](size_t max) {
            std::string w;
            for (size_t n = 1 + rng() % max; n > 0; --n)
                w += config.pieces[rng() % config.pieces.size()];
            return w;
        };
        // Unique even with case folded, as a glossary's are.
        auto folded = [](std::string x) {
            for (char &c : x)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return x;
        };
        for (int round = 0; round < config.rounds; ++round) {
            Sources sources;
            std::set<std::string> seen;
            for (size_t n = 1 + rng() % config.sources; n > 0; --n) {
                std::string s = word(config.word);
                // Drops a source that equals an earlier one but for case, such as "aB" after "ab",
                // so a list can end up shorter than n.
                if (seen.insert(folded(s)).second)
                    sources.push_back(s);
            }
            const std::string text = word(config.text);
            const TermMatcher m(entries_of(sources));
            // Stops at the first difference, and the message has the text and the round to look
            // at.
            ASSERT_EQ(found(m, text), naive_find(sources, text)) << "text \"" << text << "\", round " << round;
        }
    }
}

} // namespace
} // namespace ondrel::gw
