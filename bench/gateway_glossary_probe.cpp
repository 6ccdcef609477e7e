// What a large glossary costs: building one of 20,000 entries (both
// directions and the version), reading one from its text as a reload does,
// and finding its terms in a
// 5,000-character Chinese text, as every translation into English does.
// Entries and text are pseudo-random from a fixed seed, so runs compare.
//
//   gateway_glossary_probe [RUNS]   (default 200 for finding, a tenth of that for building)
//
// Prints one line per figure and "RESULT glossary: PASS|FAIL" last (finding
// must take under a millisecond).

#include "glossary/glossary.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using namespace ondrel::gw;

namespace {

constexpr size_t kEntries = 20000;
constexpr size_t kTextChars = 5000;

std::string utf8(uint32_t cp)
{
    std::string out;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    return out;
}

// Terms draw on a few thousand common characters, as real ones do, so many
// share a first character or two.
struct Source
{
    std::mt19937 rng{20240611};
    std::vector<std::string> chars;
    Source()
    {
        for (uint32_t cp = 0x4E00; chars.size() < 3500; cp += 1 + rng() % 5)
            chars.push_back(utf8(cp));
    }
    size_t below(size_t n) { return rng() % n; }
    std::string chinese(size_t n)
    {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += chars[below(chars.size())];
        return out;
    }
    std::string word()
    {
        std::string out(1, static_cast<char>('A' + below(26)));
        for (size_t n = 2 + below(8); n > 0; --n)
            out += static_cast<char>('a' + below(26));
        return out;
    }
    std::string english(size_t words)
    {
        std::string out = word();
        for (size_t i = 1; i < words; ++i)
            out += " " + word();
        return out;
    }
};

struct Figures
{
    double median, min, max;
};

template <typename F>
Figures time_runs(int runs, F &&f)
{
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us.front(), us.back()};
}

void print(const char *name, const Figures &f)
{
    std::printf("%s: %.0f\n%s_min: %.0f\n%s_max: %.0f\n", name, f.median, name, f.min, name, f.max);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    Source src;
    std::vector<GlossaryEntry> entries;
    std::unordered_set<std::string> sources;
    while (entries.size() < kEntries) {
        // One in eight is an English name or brand kept in Chinese text.
        GlossaryEntry e = src.below(8) == 0
            ? GlossaryEntry{src.english(1 + src.below(2)), src.chinese(2 + src.below(3))}
            : GlossaryEntry{src.chinese(2 + src.below(7)), src.english(1 + src.below(3))};
        if (sources.insert(e.source).second)
            entries.push_back(std::move(e));
    }

    // 5,000 characters with a term about every 60 characters.
    std::string text;
    size_t chars = 0;
    while (chars < kTextChars) {
        if (src.below(60) == 0) {
            const GlossaryEntry &e = entries[src.below(entries.size())];
            if ((e.source[0] & 0x80) && chars + e.source.size() / 3 <= kTextChars) {
                text += e.source;
                chars += e.source.size() / 3;
                continue;
            }
        }
        text += src.chinese(1);
        ++chars;
    }

    // Copies made beforehand, so only building is timed.
    const int build_runs = std::max(1, runs / 10);
    std::vector<std::vector<GlossaryEntry>> copies(static_cast<size_t>(build_runs), entries);
    size_t next_copy = 0;
    const Figures build = time_runs(build_runs, [&] { const Glossary g(std::move(copies[next_copy++])); });
    // A reload: the file's text read line by line, then built.
    std::string file;
    for (const auto &e : entries)
        file += e.source + "\t" + e.target + "\n";
    bool parsed = true;
    const Figures parse = time_runs(build_runs, [&] {
        std::string why;
        parsed = parsed && Glossary::parse(file, "probe.tsv", &why).has_value();
    });

    size_t found = 0;
    const Glossary g(entries);
    const TermMatcher &terms = g.for_target("en");
    const Figures match = time_runs(runs, [&] { found = terms.find(text).size(); });

    print("glossary_build_20000_entries_us", build);
    print("glossary_parse_20000_entries_us", parse);
    print("glossary_match_5000_chars_20000_entries_us", match);
    std::printf("glossary_match_terms_found: %zu\n", found);
    const bool pass = parsed && found > 0 && match.median < 1000;
    std::printf("RESULT glossary: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
