#include "Vesk_service.h"

#include "http_exchange.h"
#include "service_protocol.h"

#include <QUrl>

#include <cstdio>
#include <exception>

QString service_translate(const QString &base_url, const QString &content, const QString &target)
{
    return ondrel::service::translate({base_url, {}}, content, target);
}

QString service_gpt(const QString &base_url, const QString &question)
{
    return ondrel::service::gpt({base_url, {}}, question);
}

namespace ondrel::service {

namespace {

void report_failure(const char *operation, QString reason)
{
    // One line each, whatever Qt put into the reason.
    for (QChar &c : reason) {
        if (c.unicode() < 0x20 || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x85))
            c = u' ';
    }
    const QByteArray line = QByteArray("ondrel service: ") + operation + " failed: " + reason.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString exchange(Kind kind, const Endpoint &service, const QByteArray &body, int timeout_ms, QString *failure)
{
    const QUrl url(service.base_url + path_of(kind), QUrl::StrictMode);
    HttpReply reply;
    if (!post_json(url, body, service.token, timeout_ms, &reply, failure))
        return failure_text();
    // The HTTP status is not looked at: an error status may carry a reply worth reading.
    return parse_reply(kind, reply.body, reply.content_type, failure);
}

// Turns whatever escapes into the failure text; the caller is a task that must not throw.
template <typename MakeBody>
QString call_service(Kind kind, const char *operation, const Endpoint &service, MakeBody make_body, int timeout_ms)
{
    QString failure;
    QString outcome;
    try {
        outcome = exchange(kind, service, make_body(), timeout_ms, &failure);
    } catch (const std::exception &e) {
        failure = QStringLiteral("unexpected exception: %1").arg(QString::fromLocal8Bit(e.what()));
        outcome = failure_text();
    } catch (...) {
        failure = QStringLiteral("unexpected exception");
        outcome = failure_text();
    }
    if (!failure.isEmpty()) {
        try {
            report_failure(operation, failure);
        } catch (...) {}
    }
    return outcome;
}

} // namespace

QString translate(const Endpoint &service, const QString &content, const QString &target, int timeout_ms)
{
    return call_service(
        Kind::Translate, "translate", service, [&] { return translate_body(content, target); }, timeout_ms);
}

QString gpt(const Endpoint &service, const QString &question, int timeout_ms)
{
    return call_service(
        Kind::Chat, "gpt", service, [&] { return chat_body(question); }, timeout_ms);
}

} // namespace ondrel::service
