// Azure AI Translator v3: POST /translate?api-version=3.0&to=... with the key
// (and the resource's region) in headers and [{"Text": ...}] as the body.
#include "translate/vendors/azure.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

std::string azure_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-Hans" : "en";
}

namespace {

const char kUrl[] = "ONDREL_AZURE_URL";
const char kRate[] = "ONDREL_AZURE_QPS";
const char kRegion[] = "ONDREL_AZURE_REGION";
const char kKey[] = "ONDREL_AZURE_KEY";

// What a reply of the vendor's means; every member is read by its type.
CallResult read_reply(const BackendReply &r, const ReplyReading &how)
{
    const json j = parse_json(r.body);
    CallResult out;
    if (r.status < 200 || r.status >= 300) {
        map_backend_failure(r, *how.backend, how.secrets, &out);
        // 403001: the free tier's characters are used up.
        const json *error = json_object(j, "error");
        if (error && json_code(json_member(*error, "code")) == "403001")
            out.code = 429;
        return out;
    }
    const json *translations = j.is_array() && !j.empty() ? json_items(j.front(), "translations") : nullptr;
    const std::string *text = translations ? json_string(translations->front(), "text") : nullptr;
    if (!text)
        return CallResult::bad_reply("upstream reply lacks [0].translations[0].text");
    out.text = *text;
    return out;
}

class AzureTranslator : public HostedTranslator
{
public:
    explicit AzureTranslator(VendorContext ctx)
        : HostedTranslator(std::move(ctx)),
          key_(ctx_.setting(kKey)),
          region_(ctx_.setting(kRegion))
    {}

private:
    std::string probe_note() const override
    {
        return region_.empty() ? "no region set; regional resources need ONDREL_AZURE_REGION" : "region " + region_;
    }

    std::shared_ptr<CallHandle> send_part(const std::string &part, const std::string &target, const PartAttempt &,
                                          CallObserver o) override
    {
        const std::string lang = azure_target(target);
        std::vector<std::string> headers{"Content-Type: application/json; charset=UTF-8", "Accept: application/json",
                                         "Ocp-Apim-Subscription-Key: " + key_};
        if (!region_.empty())
            headers.push_back("Ocp-Apim-Subscription-Region: " + region_);
        const json body = json::array({{{"Text", part}}});
        auto backend = ctx_.backend;
        auto secrets = ctx_.secrets;
        return vendor_post(
            ctx_, "/translate?api-version=3.0&to=" + lang, std::move(headers), dump_json(body), std::move(o),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, part}](const BackendReply &r) {
                return read_reply(r, how);
            },
            ErrorReplies::Read);
    }

    std::string key_;
    std::string region_;
};

} // namespace

namespace {

std::unique_ptr<Translator> make(const VendorContext &ctx, std::string *)
{
    return std::make_unique<AzureTranslator>(ctx);
}

} // namespace

extern const Vendor azure_vendor;
const Vendor azure_vendor{
    "azure",
    "Azure Translator",
    {
        {"--azure-url", kUrl, "URL",
         "Azure Translator base URL (default https://api.cognitive.microsofttranslator.com); requests go to "
         "URL/translate.",
         SettingForm::Url},
        {"--azure-qps", kRate, "N",
         "Requests per second sent to Azure Translator (default 0, not paced: its plans bound characters per hour, not "
         "requests).",
         SettingForm::Rate},
        {"--azure-region", kRegion, "REGION",
         "Region of the Azure Translator resource (e.g. eastasia); needed for regional and multi-service resources.",
         SettingForm::Name},
        {"--azure-key-file", kKey, nullptr, "Azure Translator key.", SettingForm::Secret},
    },
    kUrl,
    "https://api.cognitive.microsofttranslator.com",
    {kKey},
    make,
    nullptr,
    kAzureMaxChars,
    LengthUnit::Chars,
    kRate,
    0,
    read_reply,
};

} // namespace ondrel::gw
