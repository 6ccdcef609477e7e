#pragma once
// Splitting a text that is over a vendor's per-request limit into parts that
// join back to the input exactly.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::gw {

// One piece of an over-long text and the exact white space that followed it.
struct TextPart
{
    std::string text;
    std::string gap;
};

// Chars: vendors that count "characters" without saying whether a character
// outside the BMP (an emoji) is one code point or two UTF-16 units; such a
// character costs two, so a part fits either reading.
enum class LengthUnit { Bytes, Chars };

// Splits text into parts of at most `limit` units: at paragraph breaks where
// possible, else after a sentence end, else at a character boundary. Joining
// each part's text and gap gives the input back.
std::vector<TextPart> split_text(std::string_view text, size_t limit, LengthUnit unit);

// Splits a long text into pieces that can be translated each on its own: at
// paragraph breaks (white space holding a blank line), whole paragraphs grouped
// up to `piece_chars` characters, a longer paragraph split by split_text. The
// white space around paragraph breaks, and before and after the text, goes into
// the gaps (a first part with empty text carries the leading blank lines), so
// joining each part's text and gap gives the input back. A text of at most
// `piece_chars` characters stays one part.
std::vector<TextPart> split_paragraphs(std::string_view text, size_t piece_chars);

} // namespace ondrel::gw
