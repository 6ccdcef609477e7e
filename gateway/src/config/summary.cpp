/*
 * Turns the parsed configuration into text an operator reads at start-up. startup_summary appends
 * one clause per feature in a fixed order, leaves out user limits and Redis when they are not
 * configured, and shows the API key and service token only as set or not. glossary_reach sorts the
 * configured translators by their registry rows. Both only read the Config and return a new
 * string.
 */
#include "config/summary.h"

#include "store/redis_store.h"
#include "translate/vendor.h"
#include "transport/url.h"

#include "ondrel_version.h"

namespace ondrel::gw {

std::string startup_summary(const Config &c, int port)
{
    std::string s = "ondrel-gateway " ONDREL_VERSION " listening on http://" + bracket_host(c.listen_host) + ":"
        + std::to_string(port);
    if (c.llm_url.empty())
        s += "; chat: off";
    else
        s += "; chat: " + c.llm_url + " model " + c.llm_model + (c.llm_api_key.empty() ? "" : " (API key set)");
    s += "; translation: ";
    for (size_t i = 0; i < c.translators.size(); ++i)
        s += (i ? "," : "") + c.translators[i];
    // Where the first vendor was pointed, when it was.
    const Vendor *first = c.translators.empty() ? nullptr : find_vendor(c.translators.front());
    if (first && first->url_setting && !c.vendor_setting(first->url_setting).empty())
        s += " at " + c.vendor_setting(first->url_setting);
    if (!c.client_keys_file.empty())
        s += std::string("; client token: per user (") + c.client_keys_file + ")"
            + (c.service_token.empty() ? "" : " and shared");
    else
        s += c.service_token.empty() ? "; client token: not required" : "; client token: required";
    // A limit of 0 means none, and one set limit is enough to print both: user_rpm 0 with
    // user_daily_chars 5000 gives "per user: any requests/min, 5000 chars/day".
    if (c.user_rpm > 0 || c.user_daily_chars > 0)
        s += "; per user: " + (c.user_rpm ? std::to_string(c.user_rpm) : std::string("any")) + " requests/min, "
            + (c.user_daily_chars ? std::to_string(c.user_daily_chars) : std::string("any")) + " chars/day";
    // The URL without its password, which is a secret.
    std::string why;
    if (const auto redis = parse_redis_url(c.redis_url, &why))
        s += "; shared cache and counts: " + redis->shown();
    return s;
}

std::string glossary_reach(const Config &c)
{
    std::string applied, not_applied;
    for (const std::string &name : c.translators) {
        const Vendor *v = find_vendor(name);
        // A name the registry does not know counts as not applied.
        std::string &list = v && v->applies_glossary ? applied : not_applied;
        list += (list.empty() ? "" : ",") + name;
    }
    std::string s;
    if (!applied.empty())
        s += ", applied by " + applied;
    // The comma opens the clause when no "applied by" went before it, so baidu alone gives ", not
    // applied by baidu". With no translators the result is empty.
    if (!not_applied.empty())
        s += std::string(applied.empty() ? "," : ";") + " not applied by " + not_applied
            + " (no glossary per request there)";
    return s;
}

} // namespace ondrel::gw
