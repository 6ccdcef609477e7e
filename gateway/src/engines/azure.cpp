// Azure AI Translator v3: POST /translate?api-version=3.0&to=... with the key
// (and the resource's region) in headers and [{"Text": ...}] as the body.
#include "engines/engines.h"

#include "json_input.h"

#include <nlohmann/json.hpp>

namespace ondrel::gw {

using nlohmann::json;

// Anything other than "zh-cn" becomes "en", without an error for an unknown language, so callers
// must pass only targets this mapping covers.
std::string azure_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-Hans" : "en";
}

namespace {

// Sends each part of a text as its own request; translate_in_parts runs the parts in turn and
// joins the results.
class AzureTranslator : public Translator
{
public:
    AzureTranslator(EngineSetup setup, std::string key, std::string region)
        : s_(std::move(setup)),
          key_(std::move(key)),
          region_(std::move(region))
    {}

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override
    {
        // The language is captured by value, but the lambda also holds this and is used again for
        // later parts, so the translator must outlive a running call.
        const std::string lang = azure_target(target);
        return translate_in_parts(
            split_text(content, kAzureMaxChars, LengthUnit::Chars),
            [this, lang](const std::string &part, CallObserver o) { return one(part, lang, std::move(o)); },
            std::move(observer));
    }

    // Sends no request, only logs the address and region, so a wrong key first shows when a
    // translation is made.
    ProbeResult probe(const Log &log, Clock::time_point) override
    {
        log.line("Azure Translator at " + s_.upstream->base().str()
                 + (region_.empty() ? " (no region set; regional resources need ONDREL_AZURE_REGION)"
                                    : " (region " + region_ + ")"));
        return ProbeResult::Unchecked; // a real request costs quota: the first use tells
    }

private:
    std::shared_ptr<CallHandle> one(const std::string &part, const std::string &lang, CallObserver o)
    {
        std::vector<std::string> headers{"Content-Type: application/json; charset=UTF-8", "Accept: application/json",
                                         "Ocp-Apim-Subscription-Key: " + key_};
        if (!region_.empty())
            headers.push_back("Ocp-Apim-Subscription-Region: " + region_);
        // One element per request is why the reply reader looks only at index 0. The replace
        // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
        const json body = json::array({{{"Text", part}}});
        // Copies for the reply handler, which runs without touching this.
        auto up = s_.upstream;
        auto secrets = s_.secrets;
        return engine_post(
            up, "/translate?api-version=3.0&to=" + lang, std::move(headers),
            body.dump(-1, ' ', false, json::error_handler_t::replace), s_.timing, s_.secrets, std::move(o),
            [up, secrets](const UpstreamResult &r) {
                const json j = parse_json(r.body);
                BackendResult out;
                // Error replies get here because engine_post is called with read_errors true. The
                // body is needed to tell a used-up quota from other refusals: a 403 carrying
                // error.code 403001 is mapped as usual first, then its code is changed to 429.
                if (r.status < 200 || r.status >= 300) {
                    map_upstream_failure(r, *up, secrets, &out);
                    // 403001: the free tier's characters are used up.
                    if (j.is_object() && j.contains("error") && j["error"].is_object()
                        && j["error"].value("code", 0) == 403001)
                        out.code = 429;
                    return out;
                }
                // Each level is checked before it is indexed, since operator[] on a const json
                // does not tolerate a missing key. The pointer refers into j, so the text is
                // copied out before j is destroyed.
                const json *text = nullptr;
                if (j.is_array() && !j.empty() && j[0].is_object() && j[0].contains("translations")) {
                    const json &t = j[0]["translations"];
                    if (t.is_array() && !t.empty() && t[0].is_object() && t[0].contains("text")
                        && t[0]["text"].is_string())
                        text = &t[0]["text"];
                }
                // A 2xx reply without the text is reported as a 502 rather than as an empty
                // translation; an empty string that is present is accepted.
                if (!text)
                    return BackendResult::failure(502, "upstream reply lacks [0].translations[0].text");
                out.text = text->get<std::string>();
                return out;
            },
            true);
    }

    EngineSetup s_;
    std::string key_;
    std::string region_;
};

} // namespace

std::unique_ptr<Translator> make_azure_translator(EngineSetup setup, std::string key, std::string region)
{
    return std::make_unique<AzureTranslator>(std::move(setup), std::move(key), std::move(region));
}

} // namespace ondrel::gw
