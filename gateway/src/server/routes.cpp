#include "server/routes.h"

#include "common/text.h"

#include <cstring>
#include <string_view>

namespace ondrel::gw {

Route route_of(const std::string &method, const std::string &path)
{
    if (method == "POST" && path == "/gcloud/translate")
        return Route::Translate;
    if (method == "POST" && path == "/gcloud/gpt")
        return Route::Gpt;
    if (method == "GET" && path == "/healthz")
        return Route::Healthz;
    if (method == "GET" && path == "/metrics")
        return Route::Metrics;
    return Route::NotFound;
}

const char *route_label(Route route)
{
    switch (route) {
    case Route::Translate: return "/gcloud/translate";
    case Route::Gpt: return "/gcloud/gpt";
    case Route::Healthz: return "/healthz";
    case Route::Metrics: return "/metrics";
    case Route::NotFound: break;
    }
    return "other";
}

bool is_json_content_type(const char *value)
{
    if (!value)
        return true;
    std::string type = ascii_lower(std::string(value, std::strcspn(value, ";")));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    const auto ends_with = [&type](std::string_view suffix) {
        return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return type.empty() || type == "application/json" || type == "text/json"
        || (type.rfind("application/", 0) == 0 && ends_with("+json"));
}

} // namespace ondrel::gw
