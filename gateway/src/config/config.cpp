/*
 * Looks up, checks and scales the gateway's settings. Which vendor settings exist, and whether one
 * is a secret, a URL, a rate or a name, comes from the table behind vendors(), so collecting
 * secrets and checking values both walk that table and fetch each value by its variable name. The
 * check stops at the first problem and ends with a scan of the collected secrets.
 */
#include "config/config.h"

#include "store/redis_store.h"

#include "translate/vendor.h"
#include "transport/url.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace ondrel::gw {

const std::string &Config::vendor_setting(const std::string &env) const
{
    // Lets a missing name yield a reference that outlives the call, and leaves the map as it is.
    static const std::string unset;
    const auto it = vendor_settings.find(env);
    return it == vendor_settings.end() ? unset : it->second;
}

std::vector<std::string> Config::secrets() const
{
    std::vector<std::string> out;
    if (!llm_api_key.empty())
        out.push_back(llm_api_key);
    for (const Vendor *v : vendors())
        for (const VendorSetting &s : v->settings)
            if (s.form == SettingForm::Secret && !vendor_setting(s.env).empty())
                out.push_back(vendor_setting(s.env));
    if (!service_token.empty())
        out.push_back(service_token);
    std::string why;
    // The Redis password sits inside the URL and has to be parsed out; a URL that does not parse
    // adds nothing.
    if (const auto url = parse_redis_url(redis_url, &why); url && !url->password.empty())
        out.push_back(url->password);
    return out;
}

double request_rate(const std::string &value)
{
    // Digits with at most one decimal point: no signs, exponents or names.
    if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789.") != std::string::npos
        || std::count(value.begin(), value.end(), '.') > 1 || value == ".")
        return -1;
    // The filter above lets "5." and ".5" through, read as 5 and 0.5; "1000.5" passes it too, but
    // is over the limit and gives -1.
    const double rate = std::strtod(value.c_str(), nullptr);
    return rate <= 1000 ? rate : -1;
}

std::string validate(const Config &config)
{
    std::string why;
    if (config.listen_port < 0 || config.listen_port > 65535)
        return "listen port out of range";
    if (!is_loopback_host(config.listen_host) && config.service_token.empty() && config.client_keys_file.empty())
        return "refusing to listen on " + bracket_host(config.listen_host) + ":" + std::to_string(config.listen_port)
            + " (reachable from other machines) without a client token: set ONDREL_SERVICE_TOKEN"
              " (or --service-token-file) or ONDREL_CLIENT_KEYS_FILE, or listen on 127.0.0.1";
    for (char c : config.service_token) {
        // Where char is signed, a UTF-8 byte such as 0xE4 would be negative without the cast and
        // count as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return "ONDREL_SERVICE_TOKEN must not contain spaces or control characters";
    }
    if (!config.llm_url.empty() && !parse_url(config.llm_url, &why))
        return "ONDREL_LLM_URL is not usable: " + why;
    if (!config.llm_url.empty() && config.llm_model.empty())
        return "ONDREL_LLM_MODEL is empty";
    for (const Vendor *v : vendors())
        for (const VendorSetting &s : v->settings) {
            // An unset setting reads as empty, which the URL, rate and name checks below all
            // accept.
            const std::string &value = config.vendor_setting(s.env);
            if (s.form == SettingForm::Url && !value.empty() && !parse_url(value, &why))
                return std::string(s.env) + " is not usable: " + why;
            if (s.form == SettingForm::Rate && !value.empty() && request_rate(value) < 0)
                return std::string(s.env) + " takes requests per second, a number from 0 to 1000 (0: not paced)";
            // Region names go into a signed header; anything but a plain name would break it.
            if (s.form == SettingForm::Name)
                for (char c : value)
                    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                        return std::string(s.env) + " takes a region name such as eastasia or ap-beijing";
        }
    if (std::string why; !config.redis_url.empty() && !parse_redis_url(config.redis_url, &why))
        return why;
    // Comes after the Redis URL check, so a password in that URL has been parsed out and is
    // scanned as well.
    for (const std::string &key : config.secrets())
        for (char c : key)
            if (c == '\r' || c == '\n' || c == '\0')
                return "an API key or token contains a line break";
    return {};
}

void scale(Timing &t, double factor)
{
    const auto ms = [factor](std::chrono::milliseconds d) {
        // Truncates, then keeps at least 1 ms: 25000 ms by 0.01 is 250 ms, while 50 ms by 0.01
        // would be 0 and becomes 1 ms.
        return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(d.count() * factor)));
    };
    // A duration left off this list keeps its length.
    for (std::chrono::milliseconds *d :
         {&t.connect_timeout, &t.translate_idle, &t.chat_idle, &t.first_byte, &t.vendor_deadline, &t.call_cap,
          &t.commit_after, &t.keepalive_interval, &t.retry_pause, &t.head_deadline, &t.body_deadline, &t.probe_timeout,
          &t.check_bound, &t.rate_window, &t.drain, &t.shared_command_timeout})
        *d = ms(*d);
    // Multiplied, not set, so calls compound: two with 0.5 leave a quarter. Below, 10 s by 0.25 is
    // 2500 ms, cut to 2 s.
    t.scale *= factor;
    // libmicrohttpd counts its idle time-out in whole seconds.
    t.client_timeout = std::max(std::chrono::seconds(1),
                                std::chrono::duration_cast<std::chrono::seconds>(ms(t.client_timeout)));
}

} // namespace ondrel::gw
