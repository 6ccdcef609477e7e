#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace ondrel::gw {

std::string escape_amp(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    const size_t n = a.size() > b.size() ? a.size() : b.size();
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
            const size_t want = utf8_sequence_length(c);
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
        if (out.size() + piece.size() > max_bytes) {
            out += "...";
            break;
        }
        out += piece;
        i += used;
    }
    return out;
}

namespace {

// The key as a URL's query carries it (back-ends echo request URLs).
std::string percent_encoded(const std::string &s)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

// A key cut short by the back-end still gives away its start: this many of
// its first characters are enough to mask it (keys shorter than twice that are
// masked only whole).
constexpr size_t kKeyStart = 8;

} // namespace

std::string redact(std::string text, const std::vector<std::string> &secrets)
{
    // Back-ends echo a key upper- or lower-cased, URL-encoded or cut; every
    // form is looked for without regard to case, in one pass.
    struct Form
    {
        std::string lower;
        const std::string *extend = nullptr; // a key's start: the match runs on as far as the key does
    };
    std::vector<std::string> lowered;
    for (const std::string &secret : secrets)
        if (!secret.empty())
            lowered.push_back(ascii_lower(secret));
    std::vector<Form> forms;
    for (const std::string &s : lowered) {
        forms.push_back({s});
        const std::string encoded = ascii_lower(percent_encoded(s));
        if (encoded != s)
            forms.push_back({encoded});
        if (s.size() >= 2 * kKeyStart)
            forms.push_back({s.substr(0, kKeyStart), &s});
    }
    if (forms.empty())
        return text;
    const std::string lower = ascii_lower(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t best = 0;
        for (const Form &f : forms) {
            if (lower.compare(i, f.lower.size(), f.lower) != 0)
                continue;
            size_t n = f.lower.size();
            if (f.extend)
                while (n < f.extend->size() && i + n < lower.size() && lower[i + n] == (*f.extend)[n])
                    ++n;
            best = std::max(best, n);
        }
        if (best) {
            out += "***";
            i += best;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string ascii_lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string_view trim_ascii_space(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i])
            return false;
    }
    return true;
}

long parse_digits(std::string_view text, long max)
{
    if (text.empty())
        return -1;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
        if (n > max)
            return -1;
    }
    return n;
}

size_t utf8_sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

size_t utf8_chars(std::string_view text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool is_blank(std::string_view text)
{
    for (char c : text)
        if (!is_ascii_space(c))
            return false;
    return true;
}

std::vector<std::string> comma_list(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string_view piece = trim_ascii_space(text.substr(start, comma - start));
        if (!piece.empty())
            out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

} // namespace ondrel::gw
