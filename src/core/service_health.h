#pragma once

#include "Vesk_service.h"
#include "http_exchange.h"

#include <QString>

#include <optional>

// The service's health as one line for the About dialog: whether it answers and how its
// engines fare, from its open GET /healthz.
namespace ondrel::service {

// Bounds the connection set-up and each single wait for data: the dialog is open meanwhile.
constexpr int health_timeout_ms = 3000;

// "服务状态：正在检查…", shown until the answer is in.
QString health_checking_text();

// The status line for one exchange with /healthz: no reply (the transport failed), or the
// reply as it came. A failing engine's "reason" becomes words saying what to change; when
// nothing answers, or something else does, and when an engine fails, a second line says
// where to look. Rich text: what the service named is escaped and cut to 40 characters.
QString health_line(const std::optional<HttpReply> &reply);

// Asks base_url + "/healthz" and returns its health_line. Blocks; any thread but the GUI
// thread; ends early with the "cannot connect" line on abort_all_calls(). Never throws.
QString check_health(const Endpoint &service, int timeout_ms = health_timeout_ms);

} // namespace ondrel::service
