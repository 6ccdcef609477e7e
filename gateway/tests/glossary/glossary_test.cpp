// Glossary files: what is accepted, what each mistake is told as, the
// bounds, both directions, a user's own over the team's, and the version.

#include "glossary/glossary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ondrel::gw {
namespace {

using Entries = std::vector<GlossaryEntry>;

// A directory of its own under $TMPDIR, removed with everything in it.
class TempDir
{
public:
    // The path is kept only once the directory exists. When this throws, the destructor doesn't
    // run, so nothing is removed for a directory that was never made.
    TempDir()
    {
        // An empty TMPDIR counts as unset. Taken as it is, it would put the directory straight
        // under the root, as "/ondrel-glossary-...".
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ondrel-glossary-XXXXXX";
        // mkdtemp() writes the name it chose over the six X's in the buffer it is given, so it
        // needs a string that can be changed, and pattern is the real path only after the call.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    // Takes subdirectories and FIFOs along too, so a test need not undo what it made in here.
    ~TempDir() { std::filesystem::remove_all(path_); }
    // A copy would hold the same path, and the first of the two to go would remove the directory
    // under the other.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The name may lead into a subdirectory, as "users/alice.tsv" does, but nothing here creates
    // one: a test calls create_directory() before it writes there.
    std::string path(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a caller can read it. Binary mode keeps CRLF and odd bytes as given,
        // and a file already there is replaced, which lets a test write one name twice.
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Gives the message for a text that is refused. One that is accepted gives "(accepted)", which
// holds none of the expected messages, so a mistake let through fails the check and shows up
// plainly in its output.
std::string parse_error(const std::string &text)
{
    std::string why;
    const auto g = Glossary::parse(text, "team.tsv", &why);
    return g ? "(accepted)" : why;
}

// Looks only at lead bytes and the continuation bytes after them, so overlong forms and surrogates
// pass. That is enough to tell whether a message was cut inside a character: 星 is E6 98 9F, and
// with only E6 98 left at the end three bytes are wanted and two are there.
bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The length comes from the top bits of the lead byte: 0xE6 >> 4 is 14, so three bytes. A
        // stray continuation byte such as 0x98 fits none of the patterns and gives 0, as does 0xF8
        // or above.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Comes before the loop below, which may then read s[i + k] without checking the end
        // again.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// Each text holds one mistake, with good lines, comments or blank ones before it in some, so that
// the line number is tested along with the reason. Numbers start at 1 and count each line of the
// file, not just entries.
TEST(GlossaryParse, TellsWhereAndWhatIsWrong)
{
    const struct
    {
        std::string text, expected; // a part of the message
    } cases[] = {
        {"星河\n", "team.tsv:1: no tab"},
        {"星河 Star River\n", "team.tsv:1: no tab"},
        {"# a comment\n\n星河\tStar\tRiver\n", "team.tsv:3: more than one tab"},
        {"星河\t\tStar River\n", "team.tsv:1: more than one tab"},
        {"\tStar River\n", "team.tsv:1: no term"},
        {"   \tStar River\n", "team.tsv:1: no term"},
        {"星河\t\n", "team.tsv:1: no rendering"},
        {"星河\t   \r\n", "team.tsv:1: no rendering"},
        // Lines counted with CRLF, blank lines and comments.
        {"a\tb\r\n\r\n# c\r\nd\r\n", "team.tsv:4: no tab"},
        {"ok\tfine\n\xFF\tx\n", "team.tsv:2: not valid UTF-8"},
        {"\xC0\xAF\tslash\n", "team.tsv:1: not valid UTF-8"},          // overlong
        {"\xE0\x80\xAF\tslash\n", "team.tsv:1: not valid UTF-8"},      // overlong
        {"\xF0\x8F\xBF\xBF\tmax\n", "team.tsv:1: not valid UTF-8"},    // overlong
        {"\xED\xA0\x80\tsurrogate\n", "team.tsv:1: not valid UTF-8"},  // UTF-16 surrogate
        {"\xF4\x90\x80\x80\tbeyond\n", "team.tsv:1: not valid UTF-8"}, // past U+10FFFF
        {"星河\tStar River\xE6\x98", "team.tsv:1: not valid UTF-8"},   // cut at the end of the file
        {"gb18030 \xD0\xC7\xBA\xD3\tStar River\n", "team.tsv:1: not valid UTF-8"},
        {"a\x01\tb\n", "team.tsv:1: a control character (0x01)"},
        {"a\tb\rc\n", "team.tsv:1: a control character (0x0D)"},
        {"星河\tStar River\n# a comment\n星河\tGalaxy\n",
         "team.tsv:3: \"星河\" already has another rendering on line 1"},
        {"  星河 \tStar River\n星河\t Galaxy\n", "team.tsv:2: \"星河\" already has another rendering on line 1"},
        // Matching ignores ASCII case, so these are one term.
        {"Apple\tA\napple\tB\n", "team.tsv:2: \"apple\" already has another rendering on line 1 (as \"Apple\""},
    };
    // The expected text may stand anywhere in the message, so wording after it can change without
    // breaking a case.
    for (const auto &c : cases)
        EXPECT_NE(parse_error(c.text).find(c.expected), std::string::npos)
            << "text: " << c.text << "\nmessage: " << parse_error(c.text);
}

// A message may quote a term but has to stay short and readable: under 160 bytes here, for terms
// of 900 bytes and lines of 10000 or more.
TEST(GlossaryParse, NeverQuotesMuchOfALine)
{
    // Three bytes to a character make 900 bytes. A cut at a byte count that is not a multiple of
    // three would leave a broken character, which valid_utf8() catches.
    std::string long_term;
    for (int i = 0; i < 300; ++i)
        long_term += "星";
    const std::string long_text(10000, 'x');
    const std::string cases[] = {
        long_term + "\tA\n" + long_term + "\tB\n", // quotes the term
        long_text + "\n",                          // no tab
        long_text + "\t\t" + long_text,            // two tabs
        long_text + "\xFF\tx",                     // not UTF-8
    };
    for (const auto &text : cases) {
        const std::string why = parse_error(text);
        // rfind() with position 0 can match only at the start, so this asks whether the message
        // begins with the name. The tests below use it the same way.
        EXPECT_EQ(why.rfind("team.tsv:", 0), 0u) << why;
        EXPECT_LT(why.size(), 160u) << why;
        EXPECT_TRUE(valid_utf8(why)) << why;
    }
    // The ellipsis sits between a whole character and the closing quote, which shows that the term
    // was shortened and the quote still closed.
    EXPECT_NE(parse_error(cases[0]).find("星…\""), std::string::npos) << parse_error(cases[0]);
}

// The entries are compared in full and in order. Of lines that repeat a term, the first keeps its
// place and spelling: WiFi followed by wifi leaves one entry, written WiFi.
TEST(GlossaryParse, AcceptsTheUsualForms)
{
    const struct
    {
        const char *what;
        std::string text;
        Entries expected;
    } cases[] = {
        {"plain", "林晓月\tLin Xiaoyue\n星河\tStar River\n", {{"林晓月", "Lin Xiaoyue"}, {"星河", "Star River"}}},
        {"a byte order mark", "\xEF\xBB\xBF星河\tStar River\n", {{"星河", "Star River"}}},
        {"CRLF, no final line end", "a\tb\r\nc\td", {{"a", "b"}, {"c", "d"}}},
        {"comments and blank lines",
         "# team terms\n\n   \n\t\n  # indented\n\t# after a tab\n星河\tStar River\n",
         {{"星河", "Star River"}}},
        {"spaces around each side, not inside",
         "  星河计划 \t  Star River Project  \n",
         {{"星河计划", "Star River Project"}}},
        {"a # after the start is part of the term", "C#\tC sharp\n", {{"C#", "C sharp"}}},
        {"the same line twice counts once",
         "星河\tStar River\n林\tLin\n星河\tStar River\n",
         {{"星河", "Star River"}, {"林", "Lin"}}},
        {"case variants with one rendering count once", "WiFi\tWi-Fi\nwifi\tWi-Fi\n", {{"WiFi", "Wi-Fi"}}},
        {"two terms may share a rendering",
         "星河\tStar River\n银河\tStar River\n",
         {{"星河", "Star River"}, {"银河", "Star River"}}},
        {"empty", "", {}},
        {"only comments", "# nothing yet\n", {}},
    };
    for (const auto &c : cases) {
        std::string why;
        const auto g = Glossary::parse(c.text, "team.tsv", &why);
        // Has to end the test on failure, since the next line reaches through g.
        ASSERT_TRUE(g) << c.what << ": " << why;
        EXPECT_EQ(g->entries(), c.expected) << c.what;
    }
}

// The terms differ, so none is dropped as a repeat, while the shared rendering is allowed. Every
// line ends in a newline, so a caller can append one more line directly.
std::string numbered_entries(size_t n)
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += "term" + std::to_string(i) + "\trendering\n";
    return text;
}

// Tries the bound from both sides: exactly full, full with a repeated line, and one entry too
// many.
TEST(GlossaryParse, BoundsTheNumberOfEntries)
{
    std::string why;
    const auto full = Glossary::parse(numbered_entries(kMaxGlossaryEntries), "team.tsv", &why);
    ASSERT_TRUE(full) << why;
    // Being accepted is not enough: a parser that dropped entries quietly would pass without this
    // count.
    EXPECT_EQ(full->size(), kMaxGlossaryEntries);
    // Repeated lines do not count against the bound.
    EXPECT_TRUE(Glossary::parse(numbered_entries(kMaxGlossaryEntries) + "term0\trendering\n", "team.tsv", &why));
    EXPECT_NE(parse_error(numbered_entries(kMaxGlossaryEntries + 1)).find("team.tsv:20001: more than 20000 entries"),
              std::string::npos)
        << parse_error(numbered_entries(kMaxGlossaryEntries + 1));
}

// Comment lines making up exactly `bytes`.
std::string filler(size_t bytes)
{
    // Full lines take 80 bytes: the #, 78 dashes and the line end. For 2097152 bytes (2 MiB),
    // 26214 of them make 2097120, and the last line fills the other 32 with a # and 31 dashes.
    // That line has no line end and needs at least one byte for its #.
    std::string text;
    while (text.size() + 80 <= bytes)
        text += "#" + std::string(78, '-') + "\n";
    text += "#" + std::string(bytes - text.size() - 1, '-');
    return text;
}

// The files hold nothing but comments, so neither a bad line nor too many entries can be the
// reason for a refusal, only the size.
TEST(GlossaryRead, RefusesAFileOverTheBound)
{
    const TempDir dir;
    const struct
    {
        size_t bytes;
        bool accepted;
    } cases[] = {{kMaxGlossaryBytes, true}, {kMaxGlossaryBytes + 1, false}};
    for (const auto &c : cases) {
        const std::string path = dir.write("team.tsv", filler(c.bytes));
        // Makes sure the bytes on disk are the number meant, as a file one byte off would test the
        // wrong side of the bound.
        ASSERT_EQ(std::filesystem::file_size(path), c.bytes);
        std::string why;
        EXPECT_EQ(Glossary::read(path, &why).has_value(), c.accepted) << c.bytes << ": " << why;
        if (!c.accepted) {
            EXPECT_EQ(why.rfind(path + ": larger than 2 MiB", 0), 0u) << why;
        }
    }
    std::string why;
    // Text handed over directly is held to the same bound as a file. The message has no line
    // number, since it is about the whole text.
    EXPECT_FALSE(Glossary::parse(filler(kMaxGlossaryBytes + 1), "team.tsv", &why));
    EXPECT_EQ(why.rfind("team.tsv: larger than 2 MiB", 0), 0u) << why;
}

TEST(GlossaryRead, ReadsARegularFile)
{
    const TempDir dir;
    const std::string path = dir.write("team.tsv", "\xEF\xBB\xBF# terms\r\n林晓月\tLin Xiaoyue\r\n");
    std::string why;
    const auto g = Glossary::read(path, &why);
    ASSERT_TRUE(g) << why;
    // The parentheses around the list keep the macro from taking the comma inside the braces for
    // the start of another argument.
    EXPECT_EQ(g->entries(), (Entries{{"林晓月", "Lin Xiaoyue"}}));

    // Mistakes in a file are told with its path.
    const std::string bad = dir.write("bad.tsv", "林晓月\tLin Xiaoyue\n星河\n");
    EXPECT_FALSE(Glossary::read(bad, &why));
    EXPECT_EQ(why.rfind(bad + ":2: no tab", 0), 0u) << why;
}

// Covers a directory, a FIFO and a path with nothing there. The first two are refused for what
// they are, the last with the system's own reason.
TEST(GlossaryRead, RefusesWhatIsNotARegularFile)
{
    const TempDir dir;
    // Nobody ever writes to the FIFO: reading it must not wait for a writer.
    const std::string fifo = dir.path("fifo.tsv");
    // Mode 0600 lets the owner read it, so a refusal can't be put down to permissions.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct
    {
        std::string path, expected;
    } cases[] = {
        {dir.path(), dir.path() + ": not a regular file"},
        {fifo, fifo + ": not a regular file"},
        {dir.path("missing.tsv"), dir.path("missing.tsv") + ": cannot read: " + std::strerror(ENOENT)},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(Glossary::read(c.path, &why)) << c.path;
        // Compared whole, not by its beginning: the path and the reason are all there is to the
        // message.
        EXPECT_EQ(why, c.expected);
    }
}

// Writes each entry found as "source -> target", in the order of the text. In a reversed list the
// two sides are swapped, so a line then reads "Lin Xiaoyue -> 林晓月".
std::vector<std::string> targets_found(const TermMatcher &m, std::string_view text)
{
    std::vector<std::string> out;
    for (const GlossaryEntry *e : m.find(text))
        out.push_back(e->source + " -> " + e->target);
    return out;
}

// 月 is a term by itself, but its only place in the Chinese text is inside 林晓月, where the longer
// term takes it, so Moon is not among the results. The English text has a moon of its own, and it
// is found there.
TEST(Glossary, AppliesAsWrittenIntoEnglishAndReversedIntoChinese)
{
    const Glossary g({{"林晓月", "Lin Xiaoyue"}, {"星河", "Star River"}, {"银河", "Star River"}, {"月", "Moon"}});
    EXPECT_EQ(targets_found(g.for_target("en"), "林晓月看着银河"),
              (std::vector<std::string>{"林晓月 -> Lin Xiaoyue", "银河 -> Star River"}));
    // Where two terms share a rendering, the earlier line's is read back.
    EXPECT_EQ(targets_found(g.for_target("zh-cn"), "lin xiaoyue watched the Star River and the moon."),
              (std::vector<std::string>{"Lin Xiaoyue -> 林晓月", "Star River -> 星河", "Moon -> 月"}));
    // Four entries, two of them with the rendering Star River, leave three to look for when
    // reversed.
    EXPECT_EQ(g.for_target("zh-cn").size(), 3u);
    EXPECT_TRUE(g.for_target("ja").empty());
    EXPECT_TRUE(Glossary().for_target("en").empty());
    EXPECT_TRUE(Glossary().for_target("zh-cn").empty());
}

// The user's entries come first, then those of the team's whose term the user doesn't have. Here
// that is 星河, 天河, 月, 林, 银河, so 天河 is the earlier of the two with Milky Way and is the one read
// back.
TEST(Glossary, MergedLetsTheUsersOwnWin)
{
    const Glossary team({{"星河", "Star River"}, {"林", "Lin"}, {"银河", "Milky Way"}});
    const Glossary own({{"星河", "Galaxy"}, {"天河", "Milky Way"}, {"月", "Moon"}});
    const Glossary both = Glossary::merged(team, own);
    EXPECT_EQ(targets_found(both.for_target("en"), "星河林月银河"),
              (std::vector<std::string>{"星河 -> Galaxy", "林 -> Lin", "月 -> Moon", "银河 -> Milky Way"}));
    // Theirs is also the one read back.
    EXPECT_EQ(targets_found(both.for_target("zh-cn"), "the Milky Way"),
              (std::vector<std::string>{"Milky Way -> 天河"}));
    // Three from each side, less the team's 星河, which the user's replaces.
    EXPECT_EQ(both.size(), 5u);
    // Case does not make another term.
    EXPECT_EQ(Glossary::merged(Glossary(Entries{{"Apple", "team's"}}), Glossary(Entries{{"apple", "mine"}})).entries(),
              (Entries{{"apple", "mine"}}));
    // An empty side changes nothing, not even the order.
    EXPECT_EQ(Glossary::merged(team, Glossary()).entries(), team.entries());
    EXPECT_EQ(Glossary::merged(Glossary(), own).entries(), own.entries());
}

// The version is 16 lower-case hex digits that follow from the entries alone: equal entries give
// equal versions, however the file that held them was laid out.
TEST(Glossary, VersionNamesTheEntries)
{
    const Entries entries = {{"林晓月", "Lin Xiaoyue"}, {"星河", "Star River"}};
    const Glossary g(entries);
    EXPECT_EQ(g.version().size(), 16u);
    EXPECT_EQ(g.version().find_first_not_of("0123456789abcdef"), std::string::npos) << g.version();
    EXPECT_EQ(g.version(), Glossary(entries).version());
    std::string why;
    // The comment, the spaces around the tab and the CRLF are gone once parsed, so they must not
    // show in the version.
    EXPECT_EQ(g.version(), Glossary::parse("林晓月\tLin Xiaoyue\n# x\n星河 \t Star River\r\n", "t", &why)->version());
    EXPECT_EQ(Glossary().version(), Glossary(Entries{}).version());
    EXPECT_EQ(Glossary().version().size(), 16u);

    // One entry dropped, one rendering changed, one entry added: each has to give another version.
    const Entries others[] = {
        {},
        {{"林晓月", "Lin Xiaoyue"}},
        {{"林晓月", "Lin Xiaoyue"}, {"星河", "Galaxy"}},
        {{"林晓月", "Lin Xiaoyue"}, {"星河", "Star River"}, {"月", "Moon"}},
        // The same bytes cut otherwise.
        {{"林晓月", "Lin Xiaoyue星"}, {"河", "Star River"}},
        {{"林晓月Lin", " Xiaoyue"}, {"星河", "Star River"}},
    };
    for (const auto &o : others)
        EXPECT_NE(Glossary(o).version(), g.version()) << o.size() << " entries";
    // Both pairs join to "abc", so the version has to depend on where the term ends and the
    // rendering begins.
    EXPECT_NE(Glossary(Entries{{"ab", "c"}}).version(), Glossary(Entries{{"a", "bc"}}).version());
}

// The list of users decides which files are looked for, and a user without a file, like bob,
// simply gets the team's. So does "-", which is not in the list.
TEST(GlossaryBook, GivesEachUserTheTeamsMergedWithTheirOwn)
{
    const TempDir dir;
    const std::string team = dir.write("team.tsv", "星河\tStar River\n林\tLin\n");
    std::filesystem::create_directory(dir.path("users"));
    dir.write("users/alice.tsv", "星河\tGalaxy\n");
    dir.write("users/carol.tsv", "月\tMoon\n");
    dir.write("users/dave.tsv", "# nothing yet\n");
    dir.write("users/zed.tsv", "not one of the users\n"); // not read: not a user

    std::string why;
    const auto book = GlossaryBook::load(team, dir.path("users"), {"alice", "bob", "carol", "dave"}, &why);
    ASSERT_TRUE(book) << why;
    EXPECT_EQ(book->team_entries(), 2u);
    // alice, carol and dave. A file counts even when it has no entries, as dave's does.
    EXPECT_EQ(book->user_glossaries(), 3u);
    const struct
    {
        std::string user;
        Entries expected;
    } cases[] = {
        {"alice", {{"星河", "Galaxy"}, {"林", "Lin"}}},
        {"bob", {{"星河", "Star River"}, {"林", "Lin"}}},
        {"carol", {{"月", "Moon"}, {"星河", "Star River"}, {"林", "Lin"}}},
        {"dave", {{"星河", "Star River"}, {"林", "Lin"}}},
        {"-", {{"星河", "Star River"}, {"林", "Lin"}}},
    };
    for (const auto &c : cases) {
        const auto g = book->for_user(c.user);
        ASSERT_TRUE(g) << c.user;
        EXPECT_EQ(g->entries(), c.expected) << c.user;
    }
}

// With no entries to apply, for_user() gives nullptr and not an empty glossary, so callers have to
// check before using it.
TEST(GlossaryBook, NothingAppliesWithoutEntries)
{
    const TempDir dir;
    dir.write("alice.tsv", "星河\tGalaxy\n");
    const std::string empty_team = dir.write("team.tsv", "# no terms yet\n");
    std::string why;

    // An empty team path means that there is no team file and is no error, unlike a path to a file
    // that is missing.
    const auto users_only = GlossaryBook::load("", dir.path(), {"alice", "bob"}, &why);
    ASSERT_TRUE(users_only) << why;
    EXPECT_EQ(users_only->team_entries(), 0u);
    EXPECT_EQ(users_only->user_glossaries(), 1u);
    ASSERT_TRUE(users_only->for_user("alice"));
    EXPECT_EQ(users_only->for_user("alice")->entries(), (Entries{{"星河", "Galaxy"}}));
    EXPECT_EQ(users_only->for_user("bob"), nullptr);
    EXPECT_EQ(users_only->for_user("-"), nullptr);

    // A team file with only comments loads and then counts for nothing, the same as having none.
    const auto empty = GlossaryBook::load(empty_team, "", {"alice"}, &why);
    ASSERT_TRUE(empty) << why;
    EXPECT_EQ(empty->user_glossaries(), 0u); // no directory: no user files
    EXPECT_EQ(empty->for_user("alice"), nullptr);
    EXPECT_EQ(empty->for_user("-"), nullptr);

    const auto none = GlossaryBook::load("", "", {"alice"}, &why);
    ASSERT_TRUE(none) << why;
    EXPECT_EQ(none->for_user("alice"), nullptr);
}

// A user's file may be missing, but one that is there has to be usable, or the whole load fails.
// The team file, once named, has to be there as well.
TEST(GlossaryBook, FailsOnAnyFileThatExistsButCannotBeUsed)
{
    const TempDir dir;
    const std::string team = dir.write("team.tsv", "星河\tStar River\n");
    std::filesystem::create_directory(dir.path("users"));
    dir.write("users/alice.tsv", "星河\tGalaxy\n");
    const std::string bad = dir.write("users/bob.tsv", "# bob's\n星河 Galaxy\n");
    // A directory under the name of a user's file is something that exists, so it must not pass
    // for a user without a file.
    std::filesystem::create_directory(dir.path("users/carol.tsv"));

    const struct
    {
        const char *what;
        std::string file;
        std::vector<std::string> users;
        std::string expected;
    } cases[] = {
        {"a user's file with a mistake", team, {"alice", "bob"}, bad + ":2: no tab"},
        {"a user's file that is a directory", team, {"carol"}, dir.path("users/carol.tsv") + ": not a regular file"},
        {"a team file that is not there", dir.path("missing.tsv"), {}, dir.path("missing.tsv") + ": cannot read: "},
    };
    for (const auto &c : cases) {
        std::string why;
        // alice's good file in the first case doesn't save the load from bob's bad one, and the
        // last case lists no users, so only the team file can be at fault.
        EXPECT_FALSE(GlossaryBook::load(c.file, dir.path("users"), c.users, &why)) << c.what;
        EXPECT_EQ(why.rfind(c.expected, 0), 0u) << c.what << ": " << why;
    }
}

} // namespace
} // namespace ondrel::gw
