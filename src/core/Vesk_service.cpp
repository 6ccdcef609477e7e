#include "Vesk_service.h"

// Placeholder until the QtNetwork client lands.
QString service_translate(const QString &base_url, const QString &content, const QString &target)
{
    return ondrel::service::translate(base_url, content, target, 30000);
}

QString service_gpt(const QString &base_url, const QString &question)
{
    return ondrel::service::gpt(base_url, question, 60000);
}

namespace ondrel::service {
void abort_all_calls() {}
QString translate(const QString &, const QString &, const QString &, int) { return QStringLiteral("请求超时或出错，请重试"); }
QString gpt(const QString &, const QString &, int) { return QStringLiteral("请求超时或出错，请重试"); }
} // namespace ondrel::service
