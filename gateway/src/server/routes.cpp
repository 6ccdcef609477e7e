/*
 * Sorts a request by method and target into a Route, gives each Route its metrics label, and
 * decides whether a Content-Type counts as JSON. The functions share no state, but each served
 * path is spelled out both in route_of and in route_label, so the two must be changed together.
 */
#include "server/routes.h"

#include "common/text.h"

#include <cstring>
#include <string_view>

namespace ondrel::gw {

Route route_of(const std::string &method, const std::string &target)
{
    // The absolute form ("http://host/healthz") is what a client sends to a proxy;
    // every server must take it, and its path is what counts.
    std::string_view path = target;
    for (std::string_view scheme : {"http://", "https://"})
        if (path.size() > scheme.size() && ascii_lower(std::string(path.substr(0, scheme.size()))) == scheme) {
            const size_t slash = path.find('/', scheme.size());
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    // HEAD is GET without the body (libmicrohttpd leaves the body out).
    const bool get = method == "GET" || method == "HEAD";
    if (method == "POST" && path == "/gcloud/translate")
        return Route::Translate;
    if (method == "POST" && path == "/gcloud/gpt")
        return Route::Gpt;
    if (get && path == "/healthz")
        return Route::Healthz;
    if (get && path == "/metrics")
        return Route::Metrics;
    if (get && path == "/usage")
        return Route::Usage;
    // A known path with the wrong method ends here too, such as GET on /gcloud/gpt.
    return Route::NotFound;
}

const char *route_label(Route route)
{
    switch (route) {
    case Route::Translate: return "/gcloud/translate";
    case Route::Gpt: return "/gcloud/gpt";
    case Route::Healthz: return "/healthz";
    case Route::Metrics: return "/metrics";
    case Route::Usage: return "/usage";
    case Route::NotFound: break;
    }
    // One label for whatever did not match keeps the set of labels fixed, whatever paths clients
    // send.
    return "other";
}

bool is_json_content_type(const char *value)
{
    if (!value)
        return true;
    // "Application/JSON ; charset=utf-8" is cut at the semicolon, then loses its trailing blank
    // and compares as "application/json".
    std::string type = ascii_lower(std::string(value, std::strcspn(value, ";")));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    const auto ends_with = [&type](std::string_view suffix) {
        return type.size() >= suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // A value with nothing before its parameters passes like a missing one; the suffix test lets
    // in types such as "application/problem+json".
    return type.empty() || type == "application/json" || type == "text/json"
        || (type.rfind("application/", 0) == 0 && ends_with("+json"));
}

} // namespace ondrel::gw
