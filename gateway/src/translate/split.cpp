#include "translate/split.h"

#include "common/text.h"

#include <algorithm>

namespace ondrel::gw {

namespace {

// Bytes of the character at the start of a window; a stray byte counts as
// one, so malformed input still advances.
size_t char_length(char lead)
{
    return std::max<size_t>(1, utf8_sequence_length(static_cast<unsigned char>(lead)));
}

// Byte length of a sentence end (". " style ASCII or a full-width mark)
// that ends at `end` (exclusive), or 0.
size_t sentence_end_before(std::string_view text, size_t end)
{
    if (end >= 1) {
        const char c = text[end - 1];
        if ((c == '.' || c == '!' || c == '?' || c == ';') && end < text.size() && is_ascii_space(text[end]))
            return 1;
    }
    static const std::string_view kMarks[] = {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                              "\xEF\xBC\x9B"}; // 。！？；
    for (std::string_view m : kMarks)
        if (end >= m.size() && text.substr(end - m.size(), m.size()) == m)
            return m.size();
    return 0;
}

} // namespace

std::vector<TextPart> split_text(std::string_view text, size_t limit, LengthUnit unit)
{
    std::vector<TextPart> parts;
    if (limit == 0)
        limit = 1;
    size_t pos = 0;
    while (pos < text.size()) {
        // The longest window from pos within the limit, ending on a character boundary.
        size_t end = pos, used = 0;
        while (end < text.size()) {
            const size_t len = std::min(char_length(text[end]), text.size() - end);
            const size_t cost = unit == LengthUnit::Bytes ? len : len == 4 ? 2 : 1;
            if (used + cost > limit)
                break;
            used += cost;
            end += len;
        }
        if (end == text.size()) {
            parts.push_back({std::string(text.substr(pos)), {}});
            break;
        }
        if (end == pos) // a character wider than the limit: send it alone
            end = pos + std::min(char_length(text[pos]), text.size() - pos);

        size_t cut = std::string::npos, resume = end;
        // A paragraph break inside the window, the last one.
        size_t nl = text.rfind('\n', end - 1);
        while (nl != std::string_view::npos && nl >= pos && nl < end) {
            size_t start = nl;
            while (start > pos && is_ascii_space(text[start - 1]))
                --start;
            if (start > pos) {
                cut = start;
                break;
            }
            if (nl == 0)
                break;
            nl = text.rfind('\n', nl - 1);
        }
        // Else the last sentence end inside the window.
        if (cut == std::string::npos) {
            for (size_t i = end; i > pos; --i) {
                if (sentence_end_before(text, i)) {
                    cut = i;
                    break;
                }
            }
        }
        if (cut == std::string::npos)
            cut = end;
        resume = cut;
        while (cut != end && resume < text.size() && is_ascii_space(text[resume]))
            ++resume;
        parts.push_back({std::string(text.substr(pos, cut - pos)), std::string(text.substr(cut, resume - cut))});
        pos = resume;
    }
    return parts;
}

std::vector<TextPart> split_paragraphs(std::string_view text, size_t piece_chars)
{
    if (piece_chars == 0)
        piece_chars = 1;
    if (utf8_chars(text) <= piece_chars)
        return {{std::string(text), {}}};
    // Paragraphs, each with the white space that follows it.
    std::vector<TextPart> paras;
    size_t pos = 0;
    // Leading blank lines: the white space up to its last line break.
    size_t first = 0;
    while (first < text.size() && is_ascii_space(text[first]))
        ++first;
    const size_t lead_nl = text.rfind('\n', first);
    if (lead_nl != std::string_view::npos && lead_nl < first) {
        paras.push_back({{}, std::string(text.substr(0, lead_nl + 1))});
        pos = lead_nl + 1;
    }
    while (pos < text.size()) {
        // The next run of white space holding two line breaks, or the trailing white space.
        size_t end = pos;
        size_t gap_end = text.size();
        size_t i = pos;
        while (i < text.size()) {
            if (!is_ascii_space(text[i])) {
                ++i;
                continue;
            }
            size_t j = i, breaks = 0;
            while (j < text.size() && is_ascii_space(text[j]))
                breaks += text[j++] == '\n';
            if (breaks >= 2 || j == text.size()) {
                end = i;
                gap_end = j;
                break;
            }
            i = j;
        }
        if (i >= text.size()) {
            end = text.size();
            gap_end = text.size();
        }
        paras.push_back({std::string(text.substr(pos, end - pos)), std::string(text.substr(end, gap_end - end))});
        pos = gap_end;
    }

    // Group whole paragraphs up to the piece size; the gaps inside a group travel with it.
    std::vector<TextPart> out;
    size_t open_chars = 0; // characters of the last part in `out`, gaps inside it included
    bool open = false;     // the last part in `out` may take another paragraph
    for (TextPart &p : paras) {
        if (p.text.empty()) {
            out.push_back(std::move(p));
            open = false;
            continue;
        }
        const size_t chars = utf8_chars(p.text);
        if (chars > piece_chars) {
            std::vector<TextPart> cut = split_text(p.text, piece_chars, LengthUnit::Chars);
            cut.back().gap += p.gap;
            // White space a cut left at the start of a part belongs to the gap before it.
            for (size_t k = 1; k < cut.size(); ++k) {
                size_t n = 0;
                while (n < cut[k].text.size() && is_ascii_space(cut[k].text[n]))
                    ++n;
                cut[k - 1].gap += cut[k].text.substr(0, n);
                cut[k].text.erase(0, n);
            }
            for (TextPart &c : cut)
                out.push_back(std::move(c));
            open = false;
            continue;
        }
        if (open) {
            TextPart &last = out.back();
            const size_t joined = open_chars + utf8_chars(last.gap) + chars;
            if (joined <= piece_chars) {
                last.text += last.gap + p.text;
                last.gap = std::move(p.gap);
                open_chars = joined;
                continue;
            }
        }
        out.push_back(std::move(p));
        open_chars = chars;
        open = true;
    }
    return out;
}

} // namespace ondrel::gw
