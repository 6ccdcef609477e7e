#pragma once
// Which endpoint a request is for, and which bodies an endpoint takes.

#include <string>

namespace ondrel::gw {

enum class Route { Translate, Gpt, Healthz, Metrics, Usage, NotFound };

// By method and exact path (never %-decoded).
Route route_of(const std::string &method, const std::string &path);

// The path as counted in the metrics: the protocol's own, or "other".
const char *route_label(Route route);

// No Content-Type (null), or a JSON one: forms and multipart bodies are
// refused before they are read.
bool is_json_content_type(const char *value);

} // namespace ondrel::gw
