// Google Cloud Translation Basic (v2): form POST to /language/translate/v2
// with the API key in the body (never in a URL that a proxy might log).
#include "translate/vendors/google.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string google_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-CN" : "en";
}

namespace {

const char kUrl[] = "ONDREL_GOOGLE_URL";
const char kRate[] = "ONDREL_GOOGLE_QPS";
const char kApiKey[] = "ONDREL_GOOGLE_API_KEY";

// Google reports a used-up quota as 403 with one of these reasons.
bool quota_reason(const json &body)
{
    const json *error = json_object(body, "error");
    const json *errors = error ? json_items(*error, "errors") : nullptr;
    if (!errors)
        return false;
    for (const json &e : *errors) {
        const std::string *reason = json_string(e, "reason");
        if (reason
            && (*reason == "dailyLimitExceeded" || *reason == "userRateLimitExceeded" || *reason == "rateLimitExceeded"
                || *reason == "quotaExceeded"))
            return true;
    }
    return false;
}

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    const json j = parse_json(r.body);
    CallResult out;
    if (r.status < 200 || r.status >= 300) {
        map_backend_failure(r, *how.backend, how.secrets, &out);
        if (r.status == 403 && quota_reason(j))
            out.code = 429;
        return out;
    }
    const json *data = json_object(j, "data");
    const json *translations = data ? json_items(*data, "translations") : nullptr;
    const std::string *text = translations ? json_string(translations->front(), "translatedText") : nullptr;
    if (!text)
        return CallResult::bad_reply("upstream reply lacks data.translations[0].translatedText");
    out.text = *text;
    return out;
}

class GoogleTranslator : public HostedTranslator
{
public:
    explicit GoogleTranslator(VendorContext ctx) : HostedTranslator(std::move(ctx)), key_(ctx_.setting(kApiKey)) {}

private:
    std::string probe_note() const override { return "key set"; }

    std::shared_ptr<CallHandle> send_part(const TranslateRequest &request, const PartAttempt &, CallObserver o) override
    {
        const std::string &part = request.content, &target = request.target;
        const std::string lang = google_target(target);
        // format=text: plain text in, plain text out (HTML mode would escape & and <).
        const std::string body = form_encode({{"key", key_}, {"q", part}, {"target", lang}, {"format", "text"}});
        auto backend = ctx_.backend;
        auto secrets = ctx_.secrets;
        return vendor_post(
            ctx_, "/language/translate/v2",
            {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, body, std::move(o),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, part}](const BackendReply &r) {
                return read_reply(r, how);
            },
            ErrorReplies::Read);
    }

    std::string key_;
};

} // namespace

extern const Vendor google_vendor;
const Vendor google_vendor = [] {
    Vendor v;
    v.name = "google";
    v.label = "Google Cloud Translation";
    v.settings = {
        {"--google-url", kUrl, "URL",
         "Google Cloud Translation base URL (default {default}); requests go to URL/language/translate/v2.",
         SettingForm::Url},
        {"--google-qps", kRate, "N",
         "Requests per second sent to Google Cloud Translation (default {default}, not paced: its quotas bound "
         "characters per minute, not requests).",
         SettingForm::Rate},
        {"--google-api-key-file", kApiKey, nullptr, "Google Cloud Translation API key.", SettingForm::Secret},
    };
    v.settings_note = "Google Cloud Translation (Basic, v2).";
    v.url_setting = kUrl;
    v.default_url = "https://translation.googleapis.com";
    v.required = {kApiKey};
    v.make = make_translator<GoogleTranslator>;
    v.part_limit = kGoogleMaxChars;
    v.rate_setting = kRate;
    v.read_reply = read_reply;
    return v;
}();

} // namespace ondrel::gw
