// Google Cloud Translation Basic (v2): form POST to /language/translate/v2
// with the API key in the body (never in a URL that a proxy might log).
#include "engines/engines.h"

#include "json_input.h"

#include <nlohmann/json.hpp>

namespace ondrel::gw {

using nlohmann::json;

// A target other than "zh-cn" becomes "en", so an unexpected value still yields a code that can be
// sent.
std::string google_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-CN" : "en";
}

namespace {

// Google reports a used-up quota as 403 with one of these reasons.
bool quota_reason(const json &body)
{
    // Each level is checked before it is indexed, because reading a missing key through a const
    // json is undefined. A body of another shape leaves the pointer null and counts as no quota
    // problem.
    const json *errors = nullptr;
    if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("errors"))
        errors = &body["error"]["errors"];
    if (!errors || !errors->is_array())
        return false;
    for (const json &e : *errors) {
        // An entry that is not an object gets an empty reason, which matches none of the names
        // below.
        const std::string reason = e.is_object() ? e.value("reason", "") : "";
        if (reason == "dailyLimitExceeded" || reason == "userRateLimitExceeded" || reason == "rateLimitExceeded"
            || reason == "quotaExceeded")
            return true;
    }
    return false;
}

class GoogleTranslator : public Translator
{
public:
    GoogleTranslator(EngineSetup setup, std::string key) : s_(std::move(setup)), key_(std::move(key)) {}

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override
    {
        const std::string lang = google_target(target);
        // The part callback captures this, so the translator must outlive the calls it starts;
        // lang is copied because the local is gone once translate returns.
        return translate_in_parts(
            split_text(content, kGoogleMaxChars, LengthUnit::Chars),
            [this, lang](const std::string &part, CallObserver o) { return one(part, lang, std::move(o)); },
            std::move(observer));
    }

    ProbeResult probe(const Log &log, Clock::time_point) override
    {
        log.line("Google Cloud Translation at " + s_.upstream->base().str() + " (key set; checked on first use)");
        return ProbeResult::Unchecked; // a real request costs quota: the first use tells
    }

private:
    std::shared_ptr<CallHandle> one(const std::string &part, const std::string &lang, CallObserver o)
    {
        // format=text: plain text in, plain text out (HTML mode would escape & and <).
        const std::string body = form_encode({{"key", key_}, {"q", part}, {"target", lang}, {"format", "text"}});
        // The reply reader gets its own copies of the upstream pointer and the secrets, so it does
        // not reach back into the translator when the reply arrives.
        auto up = s_.upstream;
        auto secrets = s_.secrets;
        return engine_post(
            up, "/language/translate/v2",
            {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, body, s_.timing,
            s_.secrets, std::move(o),
            [up, secrets](const UpstreamResult &r) {
                const json j = parse_json(r.body);
                BackendResult out;
                if (r.status < 200 || r.status >= 300) {
                    // The general mapping runs first and the quota check then overrides its code.
                    // A 403 with reason dailyLimitExceeded thus ends as 429, which lets a fallback
                    // chain try the next engine, while a 403 with another reason keeps the mapped
                    // code. This needs the final true argument of engine_post, without which error
                    // bodies would not reach this reader.
                    map_upstream_failure(r, *up, secrets, &out);
                    if (r.status == 403 && quota_reason(j))
                        out.code = 429;
                    return out;
                }
                // The pointer stays null unless data.translations is a non-empty array, so an
                // empty list ends in the 502 below instead of an out-of-range read. One text is
                // sent per request, hence only the first entry is read.
                const json *t = nullptr;
                if (j.is_object() && j.contains("data") && j["data"].is_object() && j["data"].contains("translations")
                    && j["data"]["translations"].is_array() && !j["data"]["translations"].empty())
                    t = &j["data"]["translations"][0];
                if (!t || !t->is_object() || !t->contains("translatedText") || !(*t)["translatedText"].is_string())
                    return BackendResult::failure(502, "upstream reply lacks data.translations[0].translatedText");
                out.text = (*t)["translatedText"].get<std::string>();
                return out;
            },
            true);
    }

    EngineSetup s_;
    std::string key_;
};

} // namespace

std::unique_ptr<Translator> make_google_translator(EngineSetup setup, std::string api_key)
{
    return std::make_unique<GoogleTranslator>(std::move(setup), std::move(api_key));
}

} // namespace ondrel::gw
