#include "service_protocol.h"

#include "html_references.h"
#include "text_utils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include <cmath>

namespace ondrel::service {

QString failure_text()
{
    return QStringLiteral("请求超时或出错，请重试");
}

QString odd_code_text()
{
    return QStringLiteral("谜之错误");
}

QString path_of(Kind kind)
{
    return kind == Kind::Translate ? QStringLiteral("/gcloud/translate") : QStringLiteral("/gcloud/gpt");
}

// QJsonDocument writes non-ASCII text as UTF-8 and a lone surrogate as a \u escape, so the
// text arrives exactly as the caller gave it. It writes an object's members sorted by
// name, which puts "content" before "target" as the service expects.
QByteArray translate_body(const QString &content, const QString &target)
{
    const QJsonObject body{{QStringLiteral("content"), content}, {QStringLiteral("target"), target}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QByteArray chat_body(const QString &question)
{
    const QJsonObject body{{QStringLiteral("question"), question}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

namespace {

enum class Code { Success, Other, Unreadable };

// A string code: optional white space, optional sign, decimal digits, optional white space.
Code judge_code_text(const QString &untrimmed)
{
    const QString text = trimmed(untrimmed);
    qsizetype begin = 0;
    const qsizetype end = text.size();
    bool negative = false;
    if (begin < end && (text.at(begin) == u'+' || text.at(begin) == u'-')) {
        negative = text.at(begin) == u'-';
        ++begin;
    }
    if (begin == end)
        return Code::Unreadable;
    // Only "is it 200" matters, so the value saturates instead of overflowing.
    int value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return Code::Unreadable;
        if (value <= 1000)
            value = value * 10 + (c - u'0');
    }
    return (!negative && value == 200) ? Code::Success : Code::Other;
}

Code judge_code(const QJsonValue &code)
{
    switch (code.type()) {
    case QJsonValue::Double: {
        // Integers and doubles both land here. Cut toward zero; a value with no whole part
        // (infinity, NaN) cannot be a code.
        const double value = code.toDouble();
        if (!std::isfinite(value))
            return Code::Unreadable;
        return std::trunc(value) == 200.0 ? Code::Success : Code::Other;
    }
    case QJsonValue::Bool: return Code::Other; // true and false count as 1 and 0
    case QJsonValue::String: return judge_code_text(code.toString());
    default: return Code::Unreadable;
    }
}

// The charset parameter of a Content-Type value, without quotes; empty when absent.
QByteArray charset_of(const QByteArray &content_type)
{
    const QList<QByteArray> parts = content_type.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype eq = part.indexOf('=');
        if (eq <= 0 || part.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = part.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

QString decode_body(const QByteArray &body, const QByteArray &content_type)
{
    const QByteArray charset = charset_of(content_type);
    if (!charset.isEmpty() && charset.indexOf('\0') < 0) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(body);
}

QString parse_reply_unguarded(Kind kind, const QByteArray &body, const QByteArray &content_type, QString *failure)
{
    auto fail = [failure](const QString &why) {
        if (failure)
            *failure = why;
        return failure_text();
    };
    if (body.isEmpty())
        return fail(QStringLiteral("reply body is empty"));

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(decode_body(body, content_type).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return fail(QStringLiteral("reply body (%1 bytes) is not JSON: %2 at offset %3")
                        .arg(body.size())
                        .arg(error.errorString())
                        .arg(error.offset));
    if (!document.isObject())
        return fail(QStringLiteral("reply JSON is not an object"));

    const QJsonObject reply = document.object();
    const auto code = reply.constFind(QLatin1String("code"));
    if (code == reply.constEnd())
        return fail(QStringLiteral("reply has no \"code\""));
    switch (judge_code(*code)) {
    case Code::Unreadable: return fail(QStringLiteral("reply \"code\" is not a whole number"));
    case Code::Other: return odd_code_text();
    case Code::Success: break;
    }

    const QJsonValue msg = reply.value(QLatin1String("msg"));
    QJsonValue result;
    if (kind == Kind::Translate) {
        if (!msg.isObject())
            return fail(QStringLiteral("reply \"msg\" is missing or not an object"));
        result = msg.toObject().value(QLatin1String("translatedText"));
        if (!result.isString())
            return fail(QStringLiteral("reply \"msg\".\"translatedText\" is missing or not a string"));
    } else {
        result = msg;
        if (!result.isString())
            return fail(QStringLiteral("reply \"msg\" is missing or not a string"));
    }
    // Trimming after resolving also drops references that stand for white space at the ends.
    return trimmed(resolve_html_references(result.toString()));
}

} // namespace

QString parse_reply(Kind kind, const QByteArray &body, const QByteArray &content_type, QString *failure)
{
    try {
        return parse_reply_unguarded(kind, body, content_type, failure);
    } catch (...) {
        if (failure)
            *failure = QStringLiteral("reply could not be read");
        return failure_text();
    }
}

} // namespace ondrel::service
