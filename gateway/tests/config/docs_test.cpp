// The documents made from the settings table: --help, the man page's lists and
// the example settings file give each default as the gateway ships it, list
// every setting once, and the generated regions go between their markers.

#include "config/docs.h"
#include "config/settings.h"
#include "translate/vendor.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace ondrel::gw {
namespace {

// Lines joined by single spaces, roff's minus signs read as hyphens: a phrase
// is found wherever the text was wrapped.
std::string flat(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // At the last character compare() sees only one character and finds no match, so the loop
        // does not run past the end. On a match the backslash is skipped and the hyphen after it
        // is copied.
        if (text.compare(i, 2, "\\-") == 0)
            ++i;
        plain += text[i];
    }
    std::istringstream in(plain);
    std::string out, word;
    // Reading by words splits at blanks and newlines alike, so indentation, wrapping and runs of
    // blanks all shrink to one space.
    while (in >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

// From the line that starts with `first` up to the next line starting with `next`.
std::string block(const std::string &text, const std::string &first, const std::string &next)
{
    // The newline in front ties the match to the start of a line. The very first line of a text
    // can be found only if the text itself begins with a newline, which is why callers put one in
    // front.
    const size_t start = text.find("\n" + first);
    if (start == std::string::npos)
        return {};
    const size_t end = text.find("\n" + next, start + 1);
    // Leaves out the newline at both ends: in "\nA x\nB", from "A" to "B", start is 0 and end is
    // 4, which gives "A x". Without a following line the block runs to the end of the text.
    return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Fetches one generated region by name. An unknown name is recorded as a failure and gives an
// empty text; ADD_FAILURE is used because ASSERT cannot be used in a function that returns a
// value.
std::string man_region(const std::string &name)
{
    for (const auto &[region, body] : man_regions())
        if (region == name)
            return body;
    ADD_FAILURE() << "no region " << name;
    return {};
}

std::string man_settings()
{
    // The leading newline lets block() find a row at the very start of the first region.
    return "\n" + man_region("options") + man_region("secrets");
}

// Writes a flag as the man page does, so "--llm-url" becomes "\-\-llm\-url". It is the reverse of
// what flat() does to minus signs.
std::string roff_flag(std::string flag)
{
    // The step of 2 passes both the inserted backslash and the hyphen that moved behind it. A
    // smaller step would find the same hyphen again and never end.
    for (size_t at = 0; (at = flag.find('-', at)) != std::string::npos; at += 2)
        flag.insert(at, "\\");
    return flag;
}

// Looks up each setting in three generated texts and compares them with one table. A changed
// default must be changed here too, so it cannot slip into the documents unnoticed.
TEST(Docs, EachDefaultIsTheOneTheGatewayShipsWith)
{
    const struct
    {
        const char *flag;
        // The text is matched after flat(), so it is written here on one line with plain hyphens,
        // however the documents wrap it. Even with nullptr the row itself must exist in both
        // places.
        const char *help; // in --help and the man page; nullptr: nothing said
        const char *line; // in the example settings file
    } cases[] = {
        {"--listen", "(default 127.0.0.1:8787;", "#ONDREL_GATEWAY_LISTEN=127.0.0.1:8787"},
        {"--llm-url", "(default http://127.0.0.1:11434/v1, Ollama)", "#ONDREL_LLM_URL=http://127.0.0.1:11434/v1"},
        {"--llm-model", "(default qwen2.5:7b)", "#ONDREL_LLM_MODEL=qwen2.5:7b"},
        {"--translator", "llm (default), libretranslate", "#ONDREL_TRANSLATOR=llm"},
        {"--cache-mb", "(default 64; 0 keeps none)", "#ONDREL_CACHE_MB=64"},
        {"--cache-ttl", "(default 86400, one day)", "#ONDREL_CACHE_TTL=86400"},
        {"--max-content-chars", "in characters (default 10000);", "#ONDREL_MAX_CONTENT_CHARS=10000"},
        {"--max-question-chars", "in characters (default 5000);", "#ONDREL_MAX_QUESTION_CHARS=5000"},
        {"--user-rpm", "(default 0: no limit)", "#ONDREL_USER_RPM=0"},
        {"--user-daily-chars", "(default 0: no limit)", "#ONDREL_USER_DAILY_CHARS=0"},
        {"--drain-seconds", "(default 120)", "#ONDREL_DRAIN_SECONDS=120"},
        {"--max-connections", "(default 1024)", "#ONDREL_MAX_CONNECTIONS=1024"},
        {"--max-connections-per-client", "(default 512; 0: no cap", "#ONDREL_MAX_CONNECTIONS_PER_CLIENT=512"},
        {"--time-scale", nullptr, "#ONDREL_TIME_SCALE=1"},
        {"--llm-parallel", "(default 4; 1 sends them one after another)", "#ONDREL_LLM_PARALLEL=4"},
        {"--llm-terms-first", "(default 1; 0 saves that call", "#ONDREL_LLM_TERMS_FIRST=1"},
        {"--llm-max-calls", "(default 16)", "#ONDREL_LLM_MAX_CALLS=16"},
        {"--first-byte-seconds", "(default 120)", "#ONDREL_FIRST_BYTE_SECONDS=120"},
        {"--max-call-seconds", "(default 600)", "#ONDREL_MAX_CALL_SECONDS=600"},
        {"--libretranslate-url", "e.g. http://127.0.0.1:5000", "#ONDREL_LIBRETRANSLATE_URL=http://127.0.0.1:5000"},
        {"--deepl-url", "Default: https://api-free.deepl.com for keys ending in :fx", "#ONDREL_DEEPL_URL="},
        {"--google-url", "(default https://translation.googleapis.com)",
         "#ONDREL_GOOGLE_URL=https://translation.googleapis.com"},
        {"--google-qps", "(default 0, not paced", "#ONDREL_GOOGLE_QPS=0"},
        {"--azure-url", "(default https://api.cognitive.microsofttranslator.com)",
         "#ONDREL_AZURE_URL=https://api.cognitive.microsofttranslator.com"},
        {"--azure-qps", "(default 0, not paced", "#ONDREL_AZURE_QPS=0"},
        {"--azure-region", "(e.g. eastasia)", "#ONDREL_AZURE_REGION=eastasia"},
        {"--baidu-url", "(default https://fanyi-api.baidu.com)", "#ONDREL_BAIDU_URL=https://fanyi-api.baidu.com"},
        {"--baidu-qps", "(default 1, the standard plan", "#ONDREL_BAIDU_QPS=1"},
        {"--tencent-url", "(default https://tmt.tencentcloudapi.com)",
         "#ONDREL_TENCENT_URL=https://tmt.tencentcloudapi.com"},
        {"--tencent-qps", "(default 5, the documented limit", "#ONDREL_TENCENT_QPS=5"},
        {"--tencent-region", "(default ap-beijing)", "#ONDREL_TENCENT_REGION=ap-beijing"},
        {"--youdao-url", "(default https://openapi.youdao.com)", "#ONDREL_YOUDAO_URL=https://openapi.youdao.com"},
        {"--youdao-qps", "(default 0, not paced", "#ONDREL_YOUDAO_QPS=0"},
        {"--llm-api-key-file", nullptr, "#ONDREL_LLM_API_KEY="},
        {"--service-token-file", nullptr, "#ONDREL_SERVICE_TOKEN="},
        {"--redis-url", nullptr, "#ONDREL_REDIS_URL=redis://127.0.0.1:6379/0"},
    };
    const std::string help = "\n" + help_text();
    const std::string man = man_settings();
    const std::string example = "\n" + env_example();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        // The blank after the flag keeps "--max-connections" from matching the row of
        // "--max-connections-per-client". The block ends at the next line that starts with two
        // blanks and a dash, the next flag.
        const std::string in_help = flat(block(help, std::string("  ") + c.flag + " ", "  -"));
        const std::string in_man = flat(block(man, ".BI " + roff_flag(c.flag) + " ", ".TP"));
        ASSERT_FALSE(in_help.empty());
        ASSERT_FALSE(in_man.empty());
        if (c.help) {
            EXPECT_NE(in_help.find(c.help), std::string::npos) << in_help;
            EXPECT_NE(in_man.find(c.help), std::string::npos) << in_man;
        }
        // Newlines on both sides make this a match of the whole line, so "#ONDREL_CACHE_MB=64" is
        // not satisfied by a line that ends in 640.
        EXPECT_NE(example.find(std::string("\n") + c.line + "\n"), std::string::npos);
    }
    // The ranges the example states are those the settings take.
    for (const char *range : {"keeps writing (1-86400 s).\n#ONDREL_MAX_CALL_SECONDS=",
                              "kept alive meanwhile (1-3600 s).\n#ONDREL_FIRST_BYTE_SECONDS="})
        EXPECT_NE(example.find(range), std::string::npos) << range;
}

TEST(Docs, EverySettingIsListedOnceInEachAndNoPlaceholderIsLeft)
{
    // The help text is the reference: its variable names are collected from the lines that start
    // with six blanks and "env ", ten characters in all, each name running up to the next blank.
    // The man page and the example are then held against that set.
    const std::string help = help_text();
    std::set<std::string> variables;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("      env ", 0) == 0)
            variables.insert(line.substr(10, line.find(' ', 10) - 10));
    // Read as --help lays them out: a variable of each table is there.
    ASSERT_TRUE(variables.count("ONDREL_GATEWAY_LISTEN"));
    ASSERT_TRUE(variables.count("ONDREL_SERVICE_TOKEN"));

    const std::string man = man_settings();
    const std::string example = "\n" + env_example();
    std::set<std::string> in_example;
    std::istringstream example_lines(example);
    for (std::string line; std::getline(example_lines, line);) {
        if (line.rfind("#ONDREL_", 0) == 0) {
            // insert() reports false for a name already in the set, which is how a second line for
            // the same variable is caught. From "#ONDREL_CACHE_MB=64" the cut takes what lies
            // between the "#" and the "=".
            EXPECT_TRUE(in_example.insert(line.substr(1, line.find('=') - 1)).second) << line;
        }
    }
    // Comparing whole sets fails in both directions: for a setting missing from the example and
    // for one that only the example knows.
    EXPECT_EQ(in_example, variables);
    for (const std::string &v : variables) {
        // The blanks around the name are part of the match, so a variable whose name begins
        // another one's is not counted twice.
        const std::string row = ".RB ( " + v + " )\n";
        const size_t at = man.find(row);
        EXPECT_NE(at, std::string::npos) << v;
        // Searches again just behind the first hit. If there was no first hit, at + 1 wraps round
        // to 0 and the search finds nothing again, so only the check above fails.
        EXPECT_EQ(man.find(row, at + 1), std::string::npos) << v;
    }
    for (const std::string *text : {&help, &man, &example})
        for (const char *placeholder : {"{default}", "{min}", "{max}"})
            EXPECT_EQ(text->find(placeholder), std::string::npos) << placeholder << " in:\n" << *text;
}

TEST(Docs, TheManPageRowsAreRoffThatManReads)
{
    const std::string man = man_settings();
    // Flags with minus signs, so that they copy as typed, and each row a tag, the
    // variable and its text.
    EXPECT_NE(man.find(".TP\n.BI \\-\\-max\\-connections\\-per\\-client \" N\"\n"
                       ".RB ( ONDREL_MAX_CONNECTIONS_PER_CLIENT )\nConnections one address may hold open"),
              std::string::npos);
    EXPECT_NE(man.find(".TP\n.BI \\-\\-baidu\\-secret\\-file \" PATH\"\n.RB ( ONDREL_BAIDU_SECRET )\n"
                       "Baidu Translate secret key.\n"),
              std::string::npos);
    // A default inserted into the text needs its hyphens escaped just like a flag, or the URL
    // would not copy as typed.
    EXPECT_NE(man.find("(default https://fanyi\\-api.baidu.com)"), std::string::npos);
    std::istringstream lines(man_region("vendors") + man);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 95u) << line;
        // roff takes a line that starts with a dot as a request, so a sentence wrapped just before
        // a word such as ".env" would be lost from the page. The lines that do start so must
        // therefore be among the few macros used on purpose.
        if (line.empty() || line[0] != '.')
            continue;
        const std::string request = line.substr(0, line.find(' '));
        const std::set<std::string> known{".TP", ".BI", ".RB", ".B", ".BR", ".I", ".IR"};
        EXPECT_TRUE(known.count(request)) << "text read as a request: " << line;
    }
}

TEST(Docs, TheManPageNamesEveryHostedVendorInItsDescription)
{
    // The vendors with a base URL of their own, by label, in the registry's order
    // ("LibreTranslate, DeepL, ... or Youdao."); the chat model is named in the
    // prose around them.
    std::vector<std::string> labels;
    for (const Vendor *v : vendors())
        if (v->url_setting)
            labels.push_back(v->label);
    // With fewer than two labels neither the comma nor the "or" would be tested.
    ASSERT_GT(labels.size(), 1u);
    std::string expected;
    // The first label gets no separator, the last gets " or " and those between get a comma: A, B,
    // C becomes "A, B or C".
    for (size_t i = 0; i < labels.size(); ++i)
        expected += (i == 0 ? "" : i + 1 == labels.size() ? " or " : ", ") + labels[i];
    EXPECT_EQ(flat(man_region("vendors")), expected + ".");
}

TEST(Docs, GeneratedRegionsReplaceOnlyTheLinesBetweenTheirMarkers)
{
    // Lines that begin with a dot, a backslash and a quote are roff comments, so the markers do
    // not appear in the rendered page.
    const std::string a = ".\\\" BEGIN GENERATED a\n", a_end = ".\\\" END GENERATED a\n";
    const std::string b = ".\\\" BEGIN GENERATED b\n", b_end = ".\\\" END GENERATED b\n";
    const struct
    {
        const char *name;
        std::string text;
        // On success the markers themselves stay, so the same text can be generated again; the row
        // that is already current shows that a second run changes nothing.
        std::string expected; // empty: refused
    } cases[] = {
        {"both replaced", "top\n" + a + "old\n" + a_end + "mid\n" + b + b_end + "end\n",
         "top\n" + a + "new a\n" + a_end + "mid\n" + b + "new b\n" + b_end + "end\n"},
        {"already current", "top\n" + a + "new a\n" + a_end + b + "new b\n" + b_end,
         "top\n" + a + "new a\n" + a_end + b + "new b\n" + b_end},
        {"at the very start", a + a_end + b + "x\ny\n" + b_end, a + "new a\n" + a_end + b + "new b\n" + b_end},
        {"an end missing", a + "old\n" + b + b_end, ""},
        {"a region missing", a + a_end, ""},
        {"out of order", b + b_end + a + a_end, ""},
        {"marked twice", a + a_end + b + b_end + a + a_end, ""},
        {"a marker inside a line", "x" + a + a_end + b + b_end, ""},
    };
    for (const auto &c : cases) {
        std::string text = c.text, why;
        // Works on a copy, since the text is changed in place. The regions are passed as a then b,
        // and the file must hold them in that order, each marked once and with its markers on
        // lines of their own.
        const bool ok = replace_regions(text, {{"a", "new a\n"}, {"b", "new b\n"}}, &why);
        EXPECT_EQ(ok, !c.expected.empty()) << c.name << ": " << why;
        if (ok) {
            EXPECT_EQ(text, c.expected) << c.name;
        } else {
            // A refusal has to speak of the markers, because those are what the user must repair
            // in the file.
            EXPECT_NE(why.find("GENERATED"), std::string::npos) << c.name << ": " << why;
        }
    }
}

TEST(Docs, TheUserGuideMayExplainMoreButStatesNoOtherDefault)
{
    // The first and third rows agree with the gateway and must stay silent. In "`0` (no limit)"
    // only the value in backticks counts, so a guide may add words of its own.
    const std::string guide =
        "| Variable | Flag | Default | Meaning |\n"
        "|---|---|---|---|\n"
        "| `ONDREL_LLM_PARALLEL` | `--llm-parallel N` | `4` | Pieces at once. |\n"
        "| `ONDREL_LLM_MAX_CALLS` | `--llm-max-calls N` | `8` | Calls at once. |\n"
        "| `ONDREL_USER_RPM` | `--user-rpm N` | `0` (no limit) | Requests per minute. |\n"
        "| `ONDREL_MAX_CONTENT_CHARS` | `--max-content-chars N` | `50000` | Longest content. |\n"
        // Not one variable, or no value in backticks: nothing to compare.
        "| `ONDREL_BAIDU_QPS`, `ONDREL_TENCENT_QPS` | `--baidu-qps N`, ... | Baidu 1 | Pacing. |\n"
        "| `ONDREL_LLM_API_KEY` | `--llm-api-key-file PATH` | none | The key. |\n"
        "A sentence that names `ONDREL_LLM_PARALLEL` as `9` is prose, not a row.\n";
    // The two mismatches come in the order of the table, and each names the variable, the value in
    // the guide and the real default. Nothing is reported for the rows without a single comparable
    // value, nor for the 9 in the closing sentence.
    EXPECT_EQ(
        readme_default_mismatches(guide),
        (std::vector<std::string>{"ONDREL_LLM_MAX_CALLS: README says 8, the gateway's default is 16",
                                  "ONDREL_MAX_CONTENT_CHARS: README says 50000, the gateway's default is 10000"}));
}

} // namespace
} // namespace ondrel::gw
