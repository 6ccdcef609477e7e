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

} // namespace ondrel::gw
