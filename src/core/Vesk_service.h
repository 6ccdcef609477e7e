#pragma once

#include <QString>

// The two blocking exchanges with the service. Safe on any non-GUI thread that has a
// QCoreApplication; they share nothing between calls and never throw. Every failure comes
// back as "请求超时或出错，请重试", a code other than 200 as "谜之错误".
QString service_translate(const QString &base_url, const QString &content, const QString &target);
QString service_gpt(const QString &base_url, const QString &question);

namespace ondrel::service {

// Aborts every exchange in flight at this moment (thread-safe): each returns the failure
// text promptly. Lets a closing window end without waiting out a 60 s time-out.
void abort_all_calls();

// Same exchanges with an explicit time-out (ms) for the set-up and each wait for data;
// the public functions use 30 000 and 60 000. Tests use short values.
QString translate(const QString &base_url, const QString &content, const QString &target, int timeout_ms);
QString gpt(const QString &base_url, const QString &question, int timeout_ms);

} // namespace ondrel::service
