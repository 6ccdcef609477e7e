// libFuzzer target: the service reply judge (charset decoding, JSON, "code", result member,
// references, trimming). Input: one byte choosing the operation, the Content-Type value up
// to the first line feed, then the body.
#include "core/service_protocol.h"
#include "core/text_utils.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    using ondrel::service::Kind;
    const Kind kind = (data[0] & 1) ? Kind::Chat : Kind::Translate;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qsizetype newline = rest.indexOf('\n');
    const QByteArray content_type = newline >= 0 ? rest.left(newline) : QByteArray();
    const QByteArray body = newline >= 0 ? rest.mid(newline + 1) : rest;

    QString failure;
    const QString result = ondrel::service::parse_reply(kind, body, content_type, &failure);

    // A failure always says why, in one line; nothing else leaves a reason behind.
    if ((result == ondrel::service::failure_text()) == failure.isEmpty())
        std::abort();
    if (failure.contains(QLatin1Char('\n')))
        std::abort();
    // Results are trimmed.
    if (!result.isEmpty()
        && (ondrel::is_white_space(result.front().unicode()) || ondrel::is_white_space(result.back().unicode())))
        std::abort();
    return 0;
}
