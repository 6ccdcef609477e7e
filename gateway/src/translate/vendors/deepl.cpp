// DeepL: a JSON POST to /v2/translate with the key in the Authorization
// header; /v2/usage is the free probe that also checks the key.
#include "translate/vendors/deepl.h"

#include "common/json.h"
#include "translate/vendor.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string deepl_target(const std::string &target)
{
    return target == "zh-cn" ? "ZH-HANS" : "EN-US";
}

std::string deepl_default_url(const std::string &api_key)
{
    const bool free_key = api_key.size() >= 3 && api_key.compare(api_key.size() - 3, 3, ":fx") == 0;
    return free_key ? "https://api-free.deepl.com" : "https://api.deepl.com";
}

namespace {

const char kUrl[] = "ONDREL_DEEPL_URL";
const char kApiKey[] = "ONDREL_DEEPL_API_KEY";

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    CallResult out;
    if (r.status < 200 || r.status >= 300) {
        map_backend_failure(r, *how.backend, how.secrets, &out);
        if (r.status == 456) { // DeepL's "quota exceeded"
            out.code = 429;
            out.reason = Reason::RateLimited;
        }
        return out;
    }
    const json reply = parse_json(r.body);
    const json *translations = json_member(reply, "translations");
    const std::string *text = nullptr;
    if (translations && translations->is_array() && !translations->empty())
        text = json_string((*translations)[0], "text");
    if (!text)
        return CallResult::bad_reply("upstream reply lacks translations[0].text", r.attempts);
    out.text = *text;
    return out;
}

class DeeplTranslator : public Translator
{
public:
    explicit DeeplTranslator(VendorContext ctx) : ctx_(std::move(ctx)) {}

    std::shared_ptr<CallHandle> translate(const std::string &content, const std::string &target,
                                          CallObserver observer) override
    {
        const json request = {{"text", json::array({content})}, {"target_lang", deepl_target(target)}};
        return vendor_post(
            ctx_, "/v2/translate", headers(), dump_json(request), std::move(observer),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, content}](const BackendReply &r) {
                return read_reply(r, how);
            },
            ErrorReplies::Read);
    }

    ProbeResult probe(const Log &log, Clock::time_point deadline) override
    {
        const BackendReply r = ctx_.backend->get_and_wait("/v2/usage", headers(), deadline);
        const std::string where = "DeepL at " + ctx_.backend->base().str();
        if (const auto failed = probe_transfer_failure(r, *ctx_.backend, log))
            return *failed;
        if (r.status == 401 || r.status == 403) {
            log.line(where + " rejected the API key \xE2\x80\x94 check ONDREL_DEEPL_API_KEY");
            return ProbeResult::failed(Reason::KeyRejected);
        }
        if (r.status == 456) { // DeepL's "quota exceeded"
            log.line(where + " says the character quota is used up");
            return ProbeResult::failed(Reason::RateLimited);
        }
        // Reachable only when it reports usage as DeepL does.
        if (r.status != 200 || !json_member(parse_json(r.body), "character_count")) {
            const Reason reason = reason_of_status(r.status);
            log.line(where + " does not answer as DeepL (status " + std::to_string(r.status) + " at /v2/usage)");
            return ProbeResult::failed(reason == Reason::None ? Reason::BadReply : reason);
        }
        log.line(where + " is reachable");
        return ProbeResult::Reachable;
    }

private:
    std::vector<std::string> headers() const
    {
        return {"Content-Type: application/json", "Accept: application/json",
                "Authorization: DeepL-Auth-Key " + ctx_.setting(kApiKey)};
    }

    VendorContext ctx_;
};

std::unique_ptr<Translator> make(const VendorContext &ctx, std::string *)
{
    return std::make_unique<DeeplTranslator>(ctx);
}

// The key's own host unless one is set; a base given with the API version is
// accepted, since requests add /v2 themselves.
std::string resolve_url(const Config &config, std::string url)
{
    if (url.empty())
        url = deepl_default_url(config.vendor_setting(kApiKey));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v2") == 0)
        url.resize(url.size() - 3);
    return url;
}

} // namespace

extern const Vendor deepl_vendor;
const Vendor deepl_vendor{
    "deepl",
    "DeepL",
    {
        {"--deepl-url", kUrl, "URL",
         "Override the DeepL API base URL (for testing and self-hosted proxies). Default: https://api-free.deepl.com "
         "for keys ending in :fx, else https://api.deepl.com.",
         SettingForm::Url},
        {"--deepl-api-key-file", kApiKey, nullptr, "DeepL API key.", SettingForm::Secret},
    },
    kUrl,
    nullptr,
    {kApiKey},
    make,
    resolve_url,
    0,
    LengthUnit::Chars,
    nullptr,
    0,
    read_reply,
};

} // namespace ondrel::gw
