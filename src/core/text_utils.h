#pragma once

#include <QString>

namespace ondrel {

// The white space of every trim and blank test in the app: QChar::isSpace plus the
// four information separators U+001C..U+001F (29 code points in all).
constexpr bool is_white_space(char16_t c) noexcept
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes that white space from both ends only.
QString trimmed(const QString &text);
bool is_blank(const QString &text);

// Unicode code points: a surrogate pair counts once, a lone surrogate once.
qsizetype code_point_count(const QString &text);

} // namespace ondrel
