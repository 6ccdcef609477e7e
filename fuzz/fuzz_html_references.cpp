// libFuzzer target: the HTML character reference resolver. The first byte picks how the
// rest becomes text: UTF-8, or raw UTF-16 units (so lone surrogates get in too).
#include "core/html_references.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QString text;
    if (data[0] & 1) {
        text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    } else {
        const size_t units = (size - 1) / 2;
        text.resize(qsizetype(units));
        for (size_t i = 0; i < units; ++i)
            text[qsizetype(i)] = QChar(char16_t(data[1 + 2 * i] | (data[2 + 2 * i] << 8)));
    }

    const QString out = ondrel::resolve_html_references(text);

    // Text without an ampersand is left alone, and no reference is shorter than what it
    // stands for.
    if (!text.contains(QLatin1Char('&')) && out != text)
        std::abort();
    if (out.size() > text.size())
        std::abort();
    return 0;
}
