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

// Where a user looks next: the gateway runs as a systemd user unit, and --check says per
// engine what works or what to change.
const QString kWhereToLook = QStringLiteral(
    "<br>查看：systemctl --user status ondrel-gateway；检查设置：ondrel-gateway --check");

// Nothing answered: on a desktop that is most often the unit not running.
QString unreachable_text()
{
    return kPrefix + QStringLiteral("服务未运行") + kWhereToLook;
}

// Something answered, but not with the service's health: another program holds the address.
QString foreign_text()
{
    return kPrefix + QStringLiteral("该地址上不是 Ondrel 服务（端口被别的程序占用？）") + kWhereToLook;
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

// Which base URL the entry's engine calls: the chat model's OpenAI-style one (with /v1), or a
// translation vendor's, where "/v1" would be the wrong advice.
enum class UrlKind { OpenAiStyle, Vendor };

// What the service found wrong, in words that say what to change. A word added to the
// service later is shown as it is, inside the error mark.
QString reason_text(const QString &reason, UrlKind url)
{
    if (reason == QLatin1String("unreachable"))
        return QStringLiteral("无法连接");
    if (reason == QLatin1String("key-rejected"))
        return QStringLiteral("密钥被拒绝");
    if (reason == QLatin1String("model-not-found"))
        return QStringLiteral("找不到该模型");
    if (reason == QLatin1String("wrong-path"))
        return url == UrlKind::OpenAiStyle ? QStringLiteral("地址路径不对，应以 /v1 结尾")
                                           : QStringLiteral("地址路径不对");
    if (reason == QLatin1String("rate-limited"))
        return QStringLiteral("请求过多或额度用完");
    if (reason == QLatin1String("timeout"))
        return QStringLiteral("响应超时");
    if (reason == QLatin1String("tls"))
        return QStringLiteral("证书有问题");
    if (reason == QLatin1String("bad-reply"))
        return QStringLiteral("回复格式不对");
    return QStringLiteral("出错（%1）").arg(shown(reason));
}

QString state_word(const QJsonObject &entry, UrlKind url)
{
    const QString state = entry.value(QLatin1String("state")).toString();
    if (state == QLatin1String("ok"))
        return QStringLiteral("正常");
    if (state == QLatin1String("unchecked"))
        return QStringLiteral("未检查");
    if (state == QLatin1String("off"))
        return QStringLiteral("未配置");
    if (state == QLatin1String("failing")) {
        // The reason says what to fix; the code only that something failed.
        const QJsonValue reason = entry.value(QLatin1String("reason"));
        if (reason.isString() && !reason.toString().isEmpty())
            return reason_text(reason.toString(), url);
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
    if (!reply)
        return unreachable_text();
    if (reply->status != 200)
        return foreign_text();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return foreign_text();

    const QJsonObject health = document.object();
    QString line = reachable_text();
    const QJsonArray translators = health.value(QLatin1String("translators")).toArray();
    QStringList entries;
    bool failing = false;
    const auto is_failing = [](const QJsonObject &entry) {
        return entry.value(QLatin1String("state")).toString() == QLatin1String("failing");
    };
    for (const QJsonValue &value : translators) {
        if (!value.isObject())
            continue;
        const QJsonObject translator = value.toObject();
        const QString name = translator.value(QLatin1String("name")).toString();
        // The "llm" translator calls the chat model's URL.
        const UrlKind url = name == QLatin1String("llm") ? UrlKind::OpenAiStyle : UrlKind::Vendor;
        entries.append(joined(shown(name), state_word(translator, url)));
        failing = failing || is_failing(translator);
    }
    if (!entries.isEmpty())
        line += QStringLiteral("；翻译：") + entries.join(QStringLiteral("，"));
    const QJsonValue chat = health.value(QLatin1String("chat"));
    if (chat.isObject()) {
        const QJsonObject model = chat.toObject();
        line += QStringLiteral("；")
            + joined(QStringLiteral("对话模型"), shown(model.value(QLatin1String("model")).toString()))
            + QStringLiteral("：") + state_word(model, UrlKind::OpenAiStyle);
        failing = failing || is_failing(model);
    }
    // Whatever failed is fixed in the gateway's settings, which it reads only when it starts.
    if (failing)
        line += QStringLiteral(
            "<br>设置：~/.config/ondrel/gateway.env，改后运行 systemctl --user restart ondrel-gateway");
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
