#include "text_utils.h"

namespace ondrel {

QString trimmed(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_white_space(text.at(end - 1).unicode()))
        --end;
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

bool is_blank(const QString &text)
{
    for (QChar c : text) {
        if (!is_white_space(c.unicode()))
            return false;
    }
    return true;
}

qsizetype code_point_count(const QString &text)
{
    qsizetype count = text.size();
    const qsizetype n = text.size();
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (text.at(i).isHighSurrogate() && text.at(i + 1).isLowSurrogate()) {
            --count;
            ++i;
        }
    }
    return count;
}

} // namespace ondrel
