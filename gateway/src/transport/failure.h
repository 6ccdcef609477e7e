#pragma once
// What a failed transfer or a back-end's error reply becomes for the app:
// 429 for the back-end's rate limit, 504 for time-outs, 502 for the rest,
// with a short reason that never carries a secret.

#include "transport/backend.h"
#include "transport/call.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// What `read` makes of a reply; a reply it could not read (an exception) is
// a bad reply rather than a lost call.
CallResult read_reply(const std::function<CallResult()> &read);

// Maps a failed exchange or a non-2xx reply into `out`. Returns false (and
// leaves `out` alone) for a 2xx reply, which the caller parses.
bool map_backend_failure(const BackendReply &r, const Backend &backend, const std::vector<std::string> &secrets,
                         CallResult *out);

// The log line for a connection the gateway had no descriptor for.
std::string out_of_descriptors_line(const Backend &backend);

// The reason a back-end gave in its error body (OpenAI envelope, {"error":"..."},
// {"message":"..."}, {"detail":"..."}), made safe for a log line or reply.
std::string backend_message(const std::string &body, const std::string &content_type,
                            const std::vector<std::string> &secrets);

// The reason a non-2xx status gives by itself: 401/403 a rejected key, 404/405
// a wrong path, 429 a rate limit; None for the rest.
Reason reason_of_status(int status);

// A start-up probe whose transfer failed: what it learnt, and the line it
// logs. Null when a reply arrived, which the caller reads.
std::optional<ProbeResult> probe_transfer_failure(const BackendReply &r, const Backend &backend, const Log &log);

// A vendor's own error text fit for the app: one short line, secrets masked.
std::string safe_reason(std::string_view text, const std::vector<std::string> &secrets);

} // namespace ondrel::gw
