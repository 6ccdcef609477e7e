#include "config/summary.h"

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
    s += c.service_token.empty() ? "; client token: not required" : "; client token: required";
    return s;
}

} // namespace ondrel::gw
