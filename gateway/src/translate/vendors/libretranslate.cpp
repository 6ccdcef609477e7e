// LibreTranslate: a JSON POST to /translate; its model list (/languages) is
// the free probe.
#include "translate/vendors/libretranslate.h"

#include "common/json.h"
#include "translate/vendor.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string libretranslate_target(const std::string &target)
{
    return target == "zh-cn" ? "zh" : target;
}

namespace {

const char kUrl[] = "ONDREL_LIBRETRANSLATE_URL";
const char kApiKey[] = "ONDREL_LIBRETRANSLATE_API_KEY";

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &)
{
    const nlohmann::json reply = parse_json(r.body);
    const std::string *text = json_string(reply, "translatedText");
    if (!text)
        return CallResult::bad_reply("upstream reply lacks translatedText", r.attempts);
    CallResult out;
    out.text = *text;
    return out;
}

class LibreTranslator : public Translator
{
public:
    explicit LibreTranslator(VendorContext ctx) : ctx_(std::move(ctx)) {}

    std::shared_ptr<CallHandle> translate(const TranslateRequest &r, CallObserver observer) override
    {
        const std::string &content = r.content, &target = r.target;
        json request = {
            {"q", content}, {"source", "auto"}, {"target", libretranslate_target(target)}, {"format", "text"}};
        if (const std::string &key = ctx_.setting(kApiKey); !key.empty())
            request["api_key"] = key;
        return vendor_post(ctx_, "/translate", {"Content-Type: application/json", "Accept: application/json"},
                           dump_json(request), std::move(observer),
                           [how = ReplyReading{ctx_.backend, ctx_.secrets, content}](const BackendReply &r) {
                               return read_reply(r, how);
                           });
    }

    ProbeResult probe(const Log &log, Clock::time_point deadline) override
    {
        const BackendReply r = ctx_.backend->get_and_wait("/languages", {"Accept: application/json"}, deadline);
        if (const auto failed = probe_transfer_failure(r, *ctx_.backend, log))
            return *failed;
        const std::string where = "LibreTranslate at " + ctx_.backend->base().str();
        // Reachable only when it lists its languages as LibreTranslate does.
        if (r.status != 200 || !parse_json(r.body).is_array()) {
            const Reason reason = r.status == 200 ? Reason::BadReply : reason_of_status(r.status);
            log.line(where + " does not answer as LibreTranslate (status " + std::to_string(r.status)
                     + " at /languages) \xE2\x80\x94 check ONDREL_LIBRETRANSLATE_URL");
            return ProbeResult::failed(reason == Reason::None ? Reason::BadReply : reason);
        }
        log.line(where + " is reachable");
        return ProbeResult::Reachable;
    }

private:
    VendorContext ctx_;
};

} // namespace

extern const Vendor libretranslate_vendor;
const Vendor libretranslate_vendor = [] {
    Vendor v;
    v.name = "libretranslate";
    v.label = "LibreTranslate";
    v.settings = {
        {"--libretranslate-url", kUrl, "URL", "LibreTranslate base URL, e.g. http://127.0.0.1:5000.", SettingForm::Url,
         "http://127.0.0.1:5000"},
        {"--libretranslate-api-key-file", kApiKey, nullptr, "LibreTranslate API key.", SettingForm::Secret},
    };
    v.settings_note = "LibreTranslate: base URL (requests go to URL/translate) and optional key.";
    v.url_setting = kUrl;
    v.required = {kUrl};
    v.make = make_translator<LibreTranslator>;
    v.read_reply = read_reply;
    return v;
}();

} // namespace ondrel::gw
