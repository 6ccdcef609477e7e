// Azure AI Translator v3: POST /translate?api-version=3.0&to=... with the key
// (and the resource's region) in headers and [{"Text": ...}] as the body.
#include "translate/vendors/azure.h"

#include "common/json.h"
#include "common/text.h"
#include "translate/hosted.h"
#include "transport/failure.h"

#include <algorithm>
#include <optional>

namespace ondrel::gw {

using nlohmann::json;

std::string azure_target(const std::string &target)
{
    return target == "zh-cn" ? "zh-Hans" : "en";
}

namespace {

constexpr std::string_view kOpenTag = "<mstrans:dictionary", kCloseTag = "</mstrans:dictionary>";

// A rendering inside the attribute's double quotes: nothing in it can end
// the attribute or open a tag.
std::string attribute(std::string_view value)
{
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view value)
{
    static const std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'},  {"&lt;", '<'},
                                                                  {"&gt;", '>'},  {"&apos;", '\''}, {"&#39;", '\''}};
    std::string out;
    for (size_t i = 0; i < value.size();) {
        bool replaced = false;
        if (value[i] == '&')
            for (const auto &[entity, c] : kEntities)
                if (value.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
        if (!replaced)
            out += value[i++];
    }
    return out;
}

size_t find_ci(std::string_view text, std::string_view needle, size_t from)
{
    for (size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1))
        if (starts_with_ci(text.substr(i), needle))
            return i;
    return std::string_view::npos;
}

// The next tag that may be one of the markup's, opening or closing.
size_t next_tag(std::string_view text, size_t from)
{
    for (size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1)) {
        const std::string_view rest = text.substr(i);
        if (starts_with_ci(rest, "<mstrans:") || starts_with_ci(rest, "</mstrans:"))
            return i;
    }
    return std::string_view::npos;
}

// The rendering in an opening tag's translation="..." (or '...'); nullopt
// without one.
std::optional<std::string> rendering_of(std::string_view tag)
{
    const size_t name = ascii_lower(std::string(tag)).find("translation=");
    if (name == std::string::npos || name + 12 >= tag.size())
        return std::nullopt;
    const char quote = tag[name + 12];
    if (quote != '"' && quote != '\'')
        return std::nullopt;
    const size_t end = tag.find(quote, name + 13);
    if (end == std::string_view::npos)
        return std::nullopt;
    return unescape(tag.substr(name + 13, end - name - 13));
}

// Characters as Azure's limit counts them (split_text's reckoning: a
// character outside the BMP counts twice).
size_t azure_chars(std::string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t len = std::max<size_t>(1, utf8_sequence_length(static_cast<unsigned char>(text[i])));
        n += len == 4 ? 2 : 1;
        i += len;
    }
    return n;
}

} // namespace

std::string azure_mark_terms(std::string_view text, const TermMatcher &terms)
{
    std::string out;
    size_t copied = 0;
    for (const TermMatcher::Match &m : terms.find_all(text)) {
        const std::string_view term = text.substr(m.offset, m.length);
        // A term that could open a tag itself stays as it is.
        if (term.find_first_of("<>") != std::string_view::npos || m.entry->target.empty())
            continue;
        out.append(text.substr(copied, m.offset - copied));
        out.append(kOpenTag).append(" translation=\"").append(attribute(m.entry->target)).append("\">");
        out.append(term); // as the text spells it, which may differ in case
        out.append(kCloseTag);
        copied = m.offset + m.length;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string azure_unmark(std::string_view text)
{
    std::string out;
    size_t copied = 0;
    for (size_t at = next_tag(text, 0); at != std::string_view::npos; at = next_tag(text, copied)) {
        out.append(text.substr(copied, at - copied));
        const std::string_view rest = text.substr(at);
        if (starts_with_ci(rest, kCloseTag)) {
            copied = at + kCloseTag.size();
            continue;
        }
        const size_t tag_end = rest.find('>');
        const bool opening = starts_with_ci(rest, kOpenTag) && rest.size() > kOpenTag.size()
            && (is_ascii_space(rest[kOpenTag.size()]) || rest[kOpenTag.size()] == '>' || rest[kOpenTag.size()] == '/');
        if (!opening || tag_end == std::string_view::npos) {
            // Text of the user's that merely looks like it.
            out += '<';
            copied = at + 1;
            continue;
        }
        const std::string_view tag = rest.substr(0, tag_end + 1);
        copied = at + tag.size();
        const size_t close = find_ci(text, kCloseTag, copied);
        const auto rendering = rendering_of(tag);
        // A whole element stands for the rendering it carries, whether its
        // content came back translated or not.
        if (rendering && tag[tag.size() - 2] != '/' && close != std::string_view::npos
            && find_ci(text.substr(0, close), kOpenTag, copied) == std::string_view::npos) {
            out += *rendering;
            copied = close + kCloseTag.size();
        }
    }
    out.append(text.substr(copied));
    return out;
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

    std::shared_ptr<CallHandle> send_part(const TranslateRequest &request, const PartAttempt &, CallObserver o) override
    {
        const std::string &part = request.content, &target = request.target;
        std::string path = "/translate?api-version=3.0&to=" + azure_target(target);
        std::string text = part;
        bool marked = false;
        if (request.glossary) {
            std::string with_terms = azure_mark_terms(part, request.glossary->for_target(target));
            // The markup counts toward the limit: a part it would push over
            // goes without it rather than not at all.
            if (with_terms != part && azure_chars(with_terms) <= kAzureMaxChars) {
                text = std::move(with_terms);
                marked = true;
                // Azure applies the markup only with the source language named.
                path += "&from=" + azure_target(target == "zh-cn" ? "en" : "zh-cn");
            }
        }
        std::vector<std::string> headers{"Content-Type: application/json; charset=UTF-8", "Accept: application/json",
                                         "Ocp-Apim-Subscription-Key: " + key_};
        if (!region_.empty())
            headers.push_back("Ocp-Apim-Subscription-Region: " + region_);
        const json body = json::array({{{"Text", std::move(text)}}});
        return vendor_post(
            ctx_, path, std::move(headers), dump_json(body), std::move(o),
            [how = ReplyReading{ctx_.backend, ctx_.secrets, part}, marked](const BackendReply &r) {
                CallResult out = read_reply(r, how);
                if (marked && out.code == 200)
                    out.text = azure_unmark(out.text);
                return out;
            },
            ErrorReplies::Read);
    }

    std::string key_;
    std::string region_;
};

} // namespace

extern const Vendor azure_vendor;
const Vendor azure_vendor = [] {
    Vendor v;
    v.name = "azure";
    v.label = "Azure Translator";
    v.settings = {
        {"--azure-url", kUrl, "URL", "Azure Translator base URL (default {default}); requests go to URL/translate.",
         SettingForm::Url},
        {"--azure-qps", kRate, "N",
         "Requests per second sent to Azure Translator (default {default}, not paced: its plans bound characters per "
         "hour, not requests).",
         SettingForm::Rate},
        {"--azure-region", kRegion, "REGION",
         "Region of the Azure Translator resource (e.g. eastasia); needed for regional and multi-service resources.",
         SettingForm::Name, "eastasia"},
        {"--azure-key-file", kKey, nullptr, "Azure Translator key.", SettingForm::Secret},
    };
    v.settings_note = "Azure Translator: key and the resource's region.";
    v.url_setting = kUrl;
    v.default_url = "https://api.cognitive.microsofttranslator.com";
    v.required = {kKey};
    v.make = make_translator<AzureTranslator>;
    v.part_limit = kAzureMaxChars;
    v.rate_setting = kRate;
    v.read_reply = read_reply;
    v.applies_glossary = true; // a glossary per request, as dynamic dictionary markup
    return v;
}();

} // namespace ondrel::gw
