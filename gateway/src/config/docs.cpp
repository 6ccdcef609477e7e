/*
 * Builds reference text from the setting rows and the vendor table, so that the documents follow
 * the code. One path renders rows as roff for the man page: man_regions names each piece, and
 * replace_regions puts the pieces between marker lines in a given text. Another renders the same
 * rows as a commented environment file, grouped by topic and then by vendor. The README is not
 * generated: its table is only compared with the rows' defaults.
 */
#include "config/docs.h"

#include "config/setting_rows.h"
#include "translate/vendor.h"

#include <sstream>

namespace ondrel::gw {

namespace {

// The widths the hand-written parts keep to.
constexpr size_t kManWidth = 95;
constexpr size_t kEnvWidth = 93;

// Code points, so that a line of Chinese is not wrapped early.
size_t columns(const std::string &s)
{
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte character
    // counts once.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Words filled into lines of at most `width` columns, each after `prefix`.
std::string fill(const std::vector<std::string> &words, const std::string &prefix, size_t width)
{
    std::string out, line;
    for (const std::string &word : words) {
        // The prefix counts towards the width: with "# " and width 10, "one two three" becomes "#
        // one two" and "# three". A word wider than the line is not split but gets a line of its
        // own.
        if (!line.empty() && columns(prefix + line) + 1 + columns(word) > width) {
            out += prefix + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return line.empty() ? out : out + prefix + line + "\n";
}

// Splits at any white space, so line breaks in the source text are lost and fill sets new ones.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// A word of plain text in roff: backslashes shown as such, and the hyphens of
// flags and URLs made minus signs, so that they copy as typed.
std::string roff_word(const std::string &word)
{
    // Only a word that starts with a hyphen or holds a URL: "--check" becomes "\-\-check", while
    // "back-end" keeps its plain hyphen.
    const bool literal = word.rfind('-', 0) == 0 || word.find("://") != std::string::npos;
    std::string out;
    for (char c : word) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-' && literal)
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// Plain text as filled roff lines; a line must not start with a request's dot or quote.
std::string roff_text(const std::string &text)
{
    std::vector<std::string> ws = words(text);
    for (std::string &w : ws)
        w = roff_word(w);
    std::string out = fill(ws, "", kManWidth);
    // Steps from line start to line start. The text from fill ends in a newline whenever it is not
    // empty, so find succeeds each time and the loop ends at out.size().
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        if (out[at] == '.' || out[at] == '\'')
            out.insert(at, "\\&");
    return out;
}

// Escapes every hyphen without looking at the word, as the argument is known to be a flag.
std::string roff_flag(const std::string &flag)
{
    std::string out;
    for (char c : flag)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

std::string man_rows(const std::vector<Setting> &rows)
{
    std::string out;
    for (const Setting &s : rows) {
        // .BI sets its arguments bold and italic in turn and joins them without a gap, so the
        // quoted argument carries its own leading space. .RB joins the same way, giving "(NAME)".
        out += ".TP\n.BI " + roff_flag(s.flag) + " \" " + (s.arg ? s.arg : "PATH") + "\"\n";
        out += ".RB ( " + s.env + " )\n";
        // Help is plain text and needs escaping and wrapping; a row's man text is taken as roff
        // already and only gets its newline.
        out += s.man.empty() ? roff_text(filled(s.help, s)) : filled(s.man, s) + "\n";
    }
    return out;
}

// The vendors of their own, not the chat model: "LibreTranslate, DeepL, ... or Youdao."
std::string hosted_vendors()
{
    std::vector<const Vendor *> hosted;
    for (const Vendor *v : vendors())
        if (v->url_setting)
            hosted.push_back(v);
    std::string out;
    // Three labels come out as "A, B or C", a single one without any separator.
    for (size_t i = 0; i < hosted.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == hosted.size() ? " or " : ", ") + hosted[i]->label;
    return roff_text(out + ".");
}

const char kEnvIntro[] =
    "# Settings of ondrel-gateway, the service the Ondrel app talks to.\n"
    "#\n"
    "# The gateway runs as the systemd user unit ondrel-gateway.service, which reads this file\n"
    "# from ~/.config/ondrel/gateway.env when it starts (the file is optional). To use it:\n"
    "#\n"
    "#   install -D -m 600 /usr/share/doc/ondrel/gateway.env.example ~/.config/ondrel/gateway.env\n"
    "#   $EDITOR ~/.config/ondrel/gateway.env          # remove the \"#\" before what you set\n"
    "#   systemctl --user restart ondrel-gateway        # read again after every change\n"
    "#   ondrel-gateway --check                         # what works, what to change\n"
    "#   journalctl --user -u ondrel-gateway            # the log\n"
    "#\n"
    "# One VARIABLE=value per line, no \"export\", no spaces around \"=\"; lines starting with \"#\"\n"
    "# are comments. Empty values count as unset. Keep the file private (mode 600) once it\n"
    "# holds a key. Every setting also has a flag of the same meaning: ondrel-gateway --help.\n";

// The order here is the order of sections in the example file. A row that belongs to no vendor and
// whose topic is not listed would not be printed.
const struct
{
    Topic topic;
    const char *title;
} kTopics[] = {
    {Topic::Listening, "Where the gateway listens"},
    {Topic::Chat, "Chat model (the improve button, and translation by default)"},
    {Topic::Translation, "Translation"},
    {Topic::Limits, "Cache and time limits"},
    {Topic::Glossary, "Glossary"},
    {Topic::Users, "Many users"},
    {Topic::Tests, "For tests only"},
};

std::string env_line(const Setting &s)
{
    std::string out = s.note.empty() ? std::string() : fill(words(filled(s.note, s)), "# ", kEnvWidth);
    // The "#" touches the name, so removing that one character sets the variable. With neither
    // example nor default the line ends at "=".
    return out + "#" + s.env + "=" + (s.example.empty() ? s.default_value : s.example) + "\n";
}

} // namespace

std::vector<std::pair<std::string, std::string>> man_regions()
{
    // The order must match the markers in the page, since replace_regions only searches forward.
    return {{"vendors", hosted_vendors()}, {"options", man_rows(options())}, {"secrets", man_rows(secrets())}};
}

std::string env_example()
{
    std::string out = kEnvIntro;
    for (const auto &[topic, title] : kTopics) {
        std::string header = "\n# --- " + std::string(title) + " ";
        // The header starts with a newline that takes no column, hence the + 1: "Glossary" makes
        // 16 characters, so 78 dashes follow and the line is 93 wide. The subtraction is unsigned,
        // so a title must fit the width.
        out += header + std::string(kEnvWidth + 1 - header.size(), '-') + "\n";
        // A topic's own settings, then its secrets.
        for (const auto *rows : {&options(), &secrets()})
            for (const Setting &s : *rows)
                if (s.topic == topic && !s.vendor)
                    out += env_line(s);
        if (topic != Topic::Translation)
            continue;
        // Each vendor's credentials first: they are what a user comes to set.
        for (const Vendor *v : vendors()) {
            // Skipped before the blank line is added, so a vendor without settings leaves no gap.
            if (v->settings.empty())
                continue;
            out += "\n";
            if (v->settings_note)
                out += fill(words(v->settings_note), "# ", kEnvWidth);
            for (const auto *rows : {&secrets(), &options()})
                for (const Setting &s : *rows)
                    if (s.vendor == v)
                        out += env_line(s);
        }
    }
    return out;
}

std::vector<std::string> readme_default_mismatches(const std::string &readme)
{
    std::vector<std::string> out;
    std::istringstream in(readme);
    for (std::string line; std::getline(in, line);) {
        // | `ONDREL_X` | `--flag ARG` | `default` ... | meaning |
        if (line.rfind("| `ONDREL_", 0) != 0)
            continue;
        std::vector<std::string> cells;
        // Each step leaves `at` on the space after a bar. "| `ONDREL_A` | `--a` | `1` | x |"
        // yields the first three cells; the last has no " | " after it and is not collected.
        for (size_t at = 1, bar; (bar = line.find(" | ", at)) != std::string::npos; at = bar + 2)
            cells.push_back(line.substr(at + 1, bar - at - 1));
        // Rows that name several variables, or whose default is not given in backticks, state
        // nothing that can be compared.
        if (cells.size() < 3 || cells[0].find(',') != std::string::npos || cells[2].rfind('`', 0) != 0)
            continue;
        const std::string env = cells[0].substr(1, cells[0].size() - 2);
        const size_t close = cells[2].find('`', 1);
        if (close == std::string::npos)
            continue;
        // Text after the closing backtick is ignored: "`8787` (local)" gives 8787.
        const std::string stated = cells[2].substr(1, close - 1);
        for (const auto *rows : {&options(), &secrets()})
            for (const Setting &row : *rows)
                if (row.env == env && !row.default_value.empty() && row.default_value != stated)
                    out.push_back(env + ": README says " + stated + ", the gateway's default is " + row.default_value);
    }
    return out;
}

// Needs a non-null why, written only on failure. Regions are replaced one by one in text itself,
// so when a later one fails the earlier ones have already changed.
bool replace_regions(std::string &text, const std::vector<std::pair<std::string, std::string>> &regions,
                     std::string *why)
{
    size_t from = 0;
    for (const auto &[name, body] : regions) {
        const std::string begin = ".\\\" BEGIN GENERATED " + name + "\n";
        const std::string end = ".\\\" END GENERATED " + name + "\n";
        const size_t b = text.find(begin, from);
        const size_t e = b == std::string::npos ? b : text.find(end, b);
        const bool at_line_starts = b != std::string::npos && e != std::string::npos && (b == 0 || text[b - 1] == '\n')
            && text[e - 1] == '\n';
        if (!at_line_starts || text.find(begin, b + 1) != std::string::npos
            || text.find(end, e + 1) != std::string::npos) {
            *why = "the region \"" + name + "\" is not marked once, as lines " + begin.substr(0, begin.size() - 1)
                + " and " + end.substr(0, end.size() - 1) + ", after the regions before it";
            return false;
        }
        // The markers stay, so the result can be processed again. A body that is not empty must
        // end in a newline, or the end marker would no longer start a line.
        text.replace(b + begin.size(), e - b - begin.size(), body);
        // Uses the new body's length, as the text has shifted; the next search starts just after
        // this end marker.
        from = b + begin.size() + body.size() + end.size();
    }
    return true;
}

} // namespace ondrel::gw
