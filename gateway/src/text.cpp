/*
 * Cleans and compares text on its way to a user, a log or a check. Each public function works from
 * its arguments alone and returns a new string or a bool, so concurrent calls need no lock.
 * strip_reasoning and is_blank rest on the same ASCII white space test. one_line and log_field
 * shorten without splitting a UTF-8 sequence and add their three dots after the limit, so a result
 * can be max_bytes + 3 long.
 */
#include "text.h"

#include <algorithm>

namespace ondrel::gw {

// Not idempotent: a second pass would escape the ampersand that the first one wrote, so a text
// must go through once.
std::string escape_amp(std::string_view text)
{
    std::string out;
    // An escape adds four bytes, so the spare 16 cover four ampersands before the string has to
    // grow.
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

namespace {

// Takes negative char values and ignores the locale, neither of which holds for std::isspace.
bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void drop_leading_space(std::string &s)
{
    size_t i = 0;
    while (i < s.size() && is_ascii_space(s[i]))
        ++i;
    s.erase(0, i);
}

} // namespace

std::string strip_reasoning(std::string_view text)
{
    static constexpr std::string_view open = "<think>";
    static constexpr std::string_view close = "</think>";

    std::string out;
    std::string_view rest = text;
    bool removed_at_start = false;

    // A closing tag before any opening one: the template opened the block.
    const size_t first_close = rest.find(close);
    // For "plan</think> Hi" no opening tag precedes the closing one, so the prefix goes, " Hi"
    // remains and the flag later trims it to "Hi". With "<think>a</think>b" the opening tag comes
    // first and the loop below does the work.
    if (first_close != std::string_view::npos && rest.substr(0, first_close).find(open) == std::string_view::npos) {
        rest.remove_prefix(first_close + close.size());
        removed_at_start = true;
    }

    for (;;) {
        const size_t o = rest.find(open);
        if (o == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, o));
        // Only white space has been kept so far, so this block counts as leading and the gap after
        // it will be trimmed. In "A<think>x</think> B" the "A" is already kept, the flag stays
        // false and the result is "A B".
        if (out.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
            removed_at_start = true;
        const size_t c = rest.find(close, o + open.size());
        if (c == std::string_view::npos)
            break; // unterminated: the rest is reasoning
        rest.remove_prefix(c + close.size());
    }
    if (removed_at_start)
        drop_leading_space(out);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // A length mismatch sets a bit at once. The shorter side is padded with zeros below, so
    // without it "a" would equal "a" followed by a NUL. Later steps only OR bits in and never
    // clear one.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(ca ^ cb);
    }
    return diff == 0;
}

std::string one_line(std::string_view text, size_t max_bytes)
{
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    bool pending_space = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == ' ') {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing runs vanish: " a\t\nb " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        out += ch;
    }
    if (out.size() > max_bytes) {
        // With max_bytes 4, "abc" plus a two-byte character is 5 bytes; index 4 is a continuation
        // byte, so the cut moves to 3 and the whole character goes.
        size_t cut = max_bytes;
        // Back off to the start of a UTF-8 sequence so the JSON stays valid.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

std::string log_field(std::string_view text, size_t max_bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string piece;
        size_t used = 1;
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '\\') {
            // A space would split the field; a backslash would make escapes ambiguous.
            piece = std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else {
            // Whole UTF-8 sequences, so a cut never splits a character; a byte
            // that does not start a well-formed sequence is escaped on its own.
            const size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            // The length test must come first: it keeps the loop below from reading past the end
            // when a sequence is cut off.
            bool well_formed = want > 0 && i + want <= text.size();
            for (size_t k = 1; well_formed && k < want; ++k)
                well_formed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            used = well_formed ? want : 1;
            const std::string_view seq = text.substr(i, used);
            // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for some readers.
            if (!well_formed)
                piece = std::string("\\x") + hex[c >> 4] + hex[c & 0xF];
            else if (seq == "\xC2\x85")
                piece = "\\u0085";
            else if (seq == "\xE2\x80\xA8")
                piece = "\\u2028";
            else if (seq == "\xE2\x80\xA9")
                piece = "\\u2029";
            else
                piece.assign(seq);
        }
        // The limit is tested on a whole piece, so an escape is never halved: "a b" with a limit
        // of 4 gives "a...", as the four-byte escape of the space would make 5.
        if (out.size() + piece.size() > max_bytes) {
            out += "...";
            break;
        }
        out += piece;
        i += used;
    }
    return out;
}

std::string redact(std::string text, const std::vector<std::string> &secrets)
{
    for (const std::string &secret : secrets) {
        // find matches an empty string at every position, so the loop below would insert stars
        // without end.
        if (secret.empty())
            continue;
        size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), "***");
            // Steps over the three stars just written, so they are not searched again for this
            // secret.
            pos += 3;
        }
    }
    return text;
}

bool is_blank(std::string_view text)
{
    for (char c : text)
        if (!is_ascii_space(c))
            return false;
    return true;
}

} // namespace ondrel::gw
