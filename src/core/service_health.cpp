#include "service_health.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

namespace ondrel::service {

namespace {

const QString kPrefix = QStringLiteral("服务状态：");

QString unreachable_text()
{
    return kPrefix + QStringLiteral("无法连接服务");
}

QString reachable_text()
{
    return kPrefix + QStringLiteral("服务可以连接");
}

// What the service names goes into a rich-text label, and a runaway name must not stretch
// the dialog. Cut before escaping so that no entity is cut in half, and by code points so
// that no surrogate pair is.
QString shown(const QString &given)
{
    constexpr int limit = 40;
    qsizetype end = 0;
    for (int points = 0; points < limit && end < given.size(); ++points) {
        const bool pair = given.at(end).isHighSurrogate() && end + 1 < given.size()
            && given.at(end + 1).isLowSurrogate();
        end += pair ? 2 : 1;
    }
    if (end == given.size())
        return given.toHtmlEscaped();
    return (given.left(end) + QStringLiteral("…")).toHtmlEscaped();
}

QString state_word(const QJsonObject &entry)
{
    const QString state = entry.value(QLatin1String("state")).toString();
    if (state == QLatin1String("ok"))
        return QStringLiteral("正常");
    if (state == QLatin1String("unchecked"))
        return QStringLiteral("未检查");
    if (state == QLatin1String("off"))
        return QStringLiteral("未配置");
    if (state == QLatin1String("failing")) {
        const QJsonValue code = entry.value(QLatin1String("code"));
        // As a number, not cast to an integer: a code out of range must not be undefined.
        if (code.isDouble())
            return QStringLiteral("出错（%1）").arg(QString::number(code.toDouble(), 'g', 16));
        if (code.isString() && !code.toString().isEmpty())
            return QStringLiteral("出错（%1）").arg(shown(code.toString()));
        return QStringLiteral("出错");
    }
    // A state added to the service later still says something as it is.
    return shown(state);
}

// "NAME WORD", or whichever of the two there is.
QString joined(const QString &name, const QString &word)
{
    if (name.isEmpty() || word.isEmpty())
        return name + word;
    return name + QLatin1Char(' ') + word;
}

} // namespace

QString health_checking_text()
{
    return kPrefix + QStringLiteral("正在检查…");
}

QString health_line(const std::optional<HttpReply> &reply)
{
    if (!reply || reply->status != 200)
        return unreachable_text();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return unreachable_text();

    const QJsonObject health = document.object();
    QString line = reachable_text();
    const QJsonArray translators = health.value(QLatin1String("translators")).toArray();
    QStringList entries;
    for (const QJsonValue &value : translators) {
        if (!value.isObject())
            continue;
        const QJsonObject translator = value.toObject();
        entries.append(joined(shown(translator.value(QLatin1String("name")).toString()), state_word(translator)));
    }
    if (!entries.isEmpty())
        line += QStringLiteral("；翻译：") + entries.join(QStringLiteral("，"));
    const QJsonValue chat = health.value(QLatin1String("chat"));
    if (chat.isObject()) {
        const QJsonObject model = chat.toObject();
        line += QStringLiteral("；")
            + joined(QStringLiteral("对话模型"), shown(model.value(QLatin1String("model")).toString()))
            + QStringLiteral("：") + state_word(model);
    }
    return line;
}

QString check_health(const Endpoint &service, int timeout_ms)
{
    // The caller is a pool task: whatever escapes (no memory, say) reads as no answer.
    try {
        const QUrl url(service.base_url + QStringLiteral("/healthz"), QUrl::StrictMode);
        HttpReply reply;
        QString failure; // the line itself says all the dialog needs
        if (!get(url, service.token, timeout_ms, &reply, &failure))
            return health_line(std::nullopt);
        return health_line(reply);
    } catch (...) {
        return unreachable_text();
    }
}

} // namespace ondrel::service
