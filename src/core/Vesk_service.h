#pragma once

#include <QByteArray>
#include <QString>

// The two blocking exchanges with the service. Safe on any non-GUI thread that has a
// QCoreApplication; they share nothing between calls and never throw. Every failure comes
// back as "请求超时或出错，请重试" and one line on standard output, a code other than 200
// as "谜之错误".
QString service_translate(const QString &base_url, const QString &content, const QString &target);
QString service_gpt(const QString &base_url, const QString &question);

namespace ondrel::service {

// Each bounds the connection set-up and each single wait for data, not the whole exchange.
constexpr int translate_timeout_ms = 30000;
constexpr int chat_timeout_ms = 60000;

// Where the service is: its base URL (scheme, host, port, no trailing '/') and the token it
// may require, sent as "Authorization: Bearer <token>" when not empty.
struct Endpoint
{
    QString base_url;
    QByteArray token = {};
};

// The same exchanges for an endpoint with a token, and with another time-out for tests
// (0 or less waits for ever).
QString translate(const Endpoint &service, const QString &content, const QString &target,
                  int timeout_ms = translate_timeout_ms);
QString gpt(const Endpoint &service, const QString &question, int timeout_ms = chat_timeout_ms);

} // namespace ondrel::service
