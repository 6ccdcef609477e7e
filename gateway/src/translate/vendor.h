#pragma once
// A vendor: a translation service the gateway can send the app's text to,
// known by name (ONDREL_TRANSLATOR=baidu,llm). Each vendor declares in its own
// file its settings, where it lives, what it cannot work without and how its
// translator is made; the registry lists them all, and the configuration,
// --help, the documents made from the settings, /healthz and the start-up
// summary read them from there.

#include "chat/chat_model.h"
#include "translate/cache.h"
#include "translate/call_slots.h"
#include "translate/signing.h"
#include "translate/split.h"
#include "translate/translator.h"
#include "transport/backend.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::gw {

struct Config;
struct Vendor;

// How a vendor's setting is checked before the gateway starts.
enum class SettingForm {
    Text,
    Url,    // a base URL (http or https, no credentials, query or fragment)
    Name,   // a region name: it goes into a signed header
    Secret, // a key: from the environment or a key file, never a flag value
    Rate,   // requests per second, a decimal number; 0: not paced
};

// One setting of a vendor's, as --help, the man page and the example settings
// file list it.
struct VendorSetting
{
    const char *flag; // "--baidu-url"; for a secret, the key file's flag: "--baidu-secret-file"
    const char *env;  // "ONDREL_BAIDU_URL"
    const char *arg;  // "URL", "REGION"; nullptr for a secret
    // "{default}" stands for the vendor's default URL or request rate.
    const char *help;
    SettingForm form = SettingForm::Text;
    // The example settings file: the value on its line where not the default,
    // and a comment above it.
    const char *example = nullptr;
    const char *note = nullptr;
};

// What a vendor's reply reader needs besides the reply.
struct ReplyReading
{
    std::shared_ptr<Backend> backend; // for the messages of mapped failures
    std::vector<std::string> secrets; // masked in reasons
    std::string part;                 // the text the request carried
    // The request was signed one way where the vendor's documents allow two.
    bool other_signature_may_help = false;
};

// Reads one reply of a vendor's (a status that arrived, or a failure).
using ReplyReader = CallResult (*)(const BackendReply &r, const ReplyReading &how);

// What a vendor's translator is made from.
struct VendorContext
{
    const Vendor &vendor;
    const Config &config;
    std::shared_ptr<Backend> backend; // the vendor's base URL; null for a vendor without one (llm)
    std::shared_ptr<ChatModel> chat;  // null: the chat model is off
    std::string chat_off;             // why, when it is
    std::vector<std::string> secrets; // for masking reasons
    SigningSource signing;
    EventLoop *loop = nullptr;               // where its calls and pauses run
    std::shared_ptr<TranslationCache> cache; // the gateway's; null: off
    // The gateway-wide bound on chat calls; null: the translator keeps its own.
    std::shared_ptr<CallSlots> chat_slots;
    Log log; // for what a vendor learns between calls

    // A setting of the vendor's ("" when unset).
    const std::string &setting(const char *env) const;
};

struct Vendor
{
    const char *name = nullptr;  // "baidu": ONDREL_TRANSLATOR, the log, /healthz, /metrics
    const char *label = nullptr; // "Baidu Translate": log lines, the man page
    std::vector<VendorSetting> settings;
    // The example settings file's comment above the vendor's settings.
    const char *settings_note = nullptr;
    // The setting that holds its base URL; nullptr: it has none of its own.
    const char *url_setting = nullptr;
    // Where it lives unless url_setting says otherwise; nullptr: it must be set.
    const char *default_url = nullptr;
    // Settings it cannot work without, in the order a user is asked for them.
    std::vector<const char *> required;
    // Null with *missing set when it cannot be made after all.
    std::unique_ptr<Translator> (*make)(const VendorContext &ctx, std::string *missing) = nullptr;
    // Optional: the base URL from the configured one (empty when unset).
    std::string (*resolve_url)(const Config &config, std::string url) = nullptr;
    // Most of a text one request may carry, from the vendor's reference; a
    // longer text goes in parts. 0: no limit of its own.
    size_t part_limit = 0;
    LengthUnit part_unit = LengthUnit::Chars;
    // The setting for the requests per second its plan allows, and the rate
    // of the plan a new account has (0: none documented, not paced).
    const char *rate_setting = nullptr;
    double default_rate = 0;
    // Its reply reader (null for the chat model, read by the chat code).
    ReplyReader read_reply = nullptr;
    // It applies a glossary to each request (TranslateRequest::glossary).
    bool applies_glossary = false;
};

// A vendor's `make` when its translator needs nothing but its context.
template <class T>
std::unique_ptr<Translator> make_translator(const VendorContext &ctx, std::string *)
{
    return std::make_unique<T>(ctx);
}

// Every vendor, in the order --help lists them.
const std::vector<const Vendor *> &vendors();
const Vendor *find_vendor(std::string_view name);

struct BuiltTranslator
{
    std::unique_ptr<Translator> translator; // null: not configured
    std::string missing;                    // why not, for the 503
};

// The vendor's translator with its back-end on `loop`, or why there is none.
BuiltTranslator build_translator(const Vendor &vendor, const Config &config, EventLoop &loop, const Log &log,
                                 std::shared_ptr<ChatModel> chat, const std::string &chat_off,
                                 std::shared_ptr<TranslationCache> cache = nullptr,
                                 std::shared_ptr<CallSlots> chat_slots = nullptr);

// Who reads a vendor's error replies (non-2xx).
enum class ErrorReplies {
    Mapped, // mapped as for every back-end; `read` sees only 2xx replies
    Read,   // `read` gets every reply that arrived: its error body carries the meaning
};

// One POST to a dedicated vendor, the whole call within the vendor deadline.
std::shared_ptr<CallHandle> vendor_post(const VendorContext &ctx, const std::string &path,
                                        std::vector<std::string> headers, std::string body, CallObserver observer,
                                        std::function<CallResult(const BackendReply &)> read,
                                        ErrorReplies errors = ErrorReplies::Mapped);

} // namespace ondrel::gw
