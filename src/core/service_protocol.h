#pragma once

#include <QByteArray>
#include <QString>

// What travels between the app and the service, without any network: the request bodies,
// the endpoint paths and the judging of a reply body.
namespace ondrel::service {

// The two message texts every caller may get back instead of a result.
QString failure_text();  // "请求超时或出错，请重试"
QString odd_code_text(); // "谜之错误"

enum class Kind { Translate, Chat };

// "/gcloud/translate" or "/gcloud/gpt", appended to the service base URL.
QString path_of(Kind kind);

// The request bodies exactly as sent: {"content":…,"target":…} and {"question":…}, UTF-8.
QByteArray translate_body(const QString &content, const QString &target);
QByteArray chat_body(const QString &question);

// Judges one reply body: decodes it (UTF-8 unless content_type names another known
// charset), reads "code" and the result member, resolves character references and trims.
// Returns the result, odd_code_text() or failure_text(); on failure_text() a one-line
// reason (never the body's contents) goes into *failure. Never throws.
QString parse_reply(Kind kind, const QByteArray &body, const QByteArray &content_type, QString *failure = nullptr);

} // namespace ondrel::service
