#include "cli/check.h"

#include "api/client_keys.h"
#include "chat/chat_model.h"
#include "common/text.h"
#include "config/summary.h"
#include "glossary/glossary.h"
#include "translate/vendor.h"
#include "transport/event_loop.h"
#include "transport/failure.h"

#include <future>

namespace ondrel::gw {

namespace {

// Runs one call and waits for its result.
CallResult wait_for(const std::function<std::shared_ptr<CallHandle>(CallObserver)> &start,
                    std::chrono::milliseconds wait)
{
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    CallObserver observer;
    observer.done = [promise](CallResult r) { promise->set_value(std::move(r)); };
    const std::shared_ptr<CallHandle> call = start(std::move(observer));
    if (future.wait_for(wait + std::chrono::seconds(1)) != std::future_status::ready) {
        call->cancel();
        future.wait();
    }
    return future.get();
}

std::string key_settings(const Vendor &vendor)
{
    std::string out;
    for (const VendorSetting &s : vendor.settings)
        if (s.form == SettingForm::Secret)
            out += (out.empty() ? "" : " and ") + std::string(s.env);
    return out.empty() ? "its settings" : out + " (or the key files --help names)";
}

// "what is wrong — what to change", for a call that gave no answer.
std::string advice(const CallResult &r, const std::string &url_setting, const std::string &keys,
                   const std::string &model_hint, const std::string &path_hint)
{
    Reason reason = r.reason;
    if (reason == Reason::None && r.code == 429)
        reason = Reason::RateLimited;
    switch (reason) {
    case Reason::Unreachable: return "nothing answers there \xE2\x80\x94 start it, or set " + url_setting;
    case Reason::KeyRejected: return "key rejected \xE2\x80\x94 check " + keys;
    case Reason::ModelNotFound: return model_hint;
    case Reason::WrongPath: return "wrong path \xE2\x80\x94 " + path_hint;
    case Reason::RateLimited: return "rate limit or used-up quota \xE2\x80\x94 wait, or check the plan of the account";
    case Reason::Timeout:
        return "no answer in time \xE2\x80\x94 check the address in " + url_setting + " and the network";
    case Reason::Tls: return "TLS or certificate problem \xE2\x80\x94 " + r.message;
    case Reason::BadReply:
        return "the reply is not this back-end's \xE2\x80\x94 check that " + url_setting + " points at it";
    case Reason::None: break;
    }
    return r.message.empty() ? "failed (" + std::to_string(r.code) + ")" : r.message;
}

class Checker
{
public:
    Checker(const Config &config, std::ostream &out)
        : config_(config),
          out_(out),
          secrets_(config.secrets()),
          log_([](const std::string &) {}),
          bound_(config.timing.check_bound),
          until_(Clock::now() + bound_)
    {}

    int run()
    {
        std::string chat_off;
        std::shared_ptr<ChatModel> chat = make_chat_model(config_, loop_, log_, &chat_off);
        bool chat_works = false;
        const bool chat_needed = !config_.llm_url.empty();
        if (chat_needed)
            chat_works = check_chat(chat, chat_off);
        else
            line("chat model: off (ONDREL_LLM_URL=off); improvements answer 503", true);

        for (const std::string &name : config_.translators) {
            const Vendor *vendor = find_vendor(name);
            if (!vendor) {
                line("translator " + name + ": unknown", false);
                continue;
            }
            if (name == "llm") {
                line(chat_works ? "translator llm: works (through the chat model)"
                                : "translator llm: needs the chat model above",
                     chat_works);
                continue;
            }
            check_vendor(*vendor, chat, chat_off);
        }
        if (!config_.glossary_file.empty() || !config_.glossary_dir.empty())
            check_glossary();
        loop_.close();
        return all_ok_ ? 0 : 1;
    }

private:
    // Read as the gateway reads it at start, for the users of the keys file.
    void check_glossary()
    {
        std::string why;
        std::vector<std::string> users;
        if (!config_.client_keys_file.empty())
            if (const auto keys = ClientKeys::read(config_.client_keys_file, &why))
                users = keys->names();
        why.clear();
        const auto book = GlossaryBook::load(config_.glossary_file, config_.glossary_dir, users, &why);
        if (!book) {
            line("glossary: " + why, false);
            return;
        }
        std::string s = "glossary: " + std::to_string(book->team_entries()) + " entries";
        if (!config_.glossary_dir.empty())
            s += " (" + std::to_string(book->user_glossaries()) + " users' own)";
        line(s + glossary_reach(config_), true);
    }

    // The whole check is bounded: a back-end that keeps a call alive without
    // answering (keep-alive comments for ever) is named slow, not waited for.
    std::chrono::milliseconds left() const
    {
        const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
        return std::max(d, std::chrono::milliseconds(1));
    }

    void line(const std::string &text, bool ok)
    {
        all_ok_ = all_ok_ && ok;
        out_ << redact(text, secrets_) << "\n";
    }

    bool check_chat(const std::shared_ptr<ChatModel> &chat, const std::string &off)
    {
        const std::string head = "chat model " + config_.llm_model + " at " + config_.llm_url + ": ";
        if (!chat) {
            line(head + off, false);
            return false;
        }
        // The model list tells the path, the key and the model without a billable call.
        const ProbeResult probe = chat->probe(log_, std::min(Clock::now() + config_.timing.probe_timeout * 3, until_));
        CallResult r;
        if (probe.state == ProbeState::Failed) {
            r.code = 502;
            r.reason = probe.reason;
            r.message = probe.detail;
            // What came back says more than a reason guessed from its status.
            if (!probe.detail.empty() && probe.reason != Reason::KeyRejected && probe.reason != Reason::WrongPath
                && probe.reason != Reason::RateLimited && probe.reason != Reason::ModelNotFound)
                r.reason = Reason::None;
        }
        if (probe.state != ProbeState::Failed || probe.reason == Reason::ModelNotFound) {
            // A tiny answer shows that the model really answers (some servers
            // list no models, some ignore the name).
            CallLimits limits;
            limits.idle = config_.timing.chat_idle;
            limits.deadline = std::min(Clock::now() + config_.timing.call_cap, until_);
            r = wait_for(
                [&](CallObserver o) {
                    return chat->complete("", "Reply with the single word OK.", limits, std::move(o));
                },
                left());
        }
        if (r.code == 200) {
            line(head + "works", true);
            return true;
        }
        if (Clock::now() >= until_) {
            line(head + "no answer within " + std::to_string(bound_.count() / 1000)
                     + " s, all the check waits \xE2\x80\x94 it holds the call open without answering; see its log",
                 false);
            return false;
        }
        const bool ollama = chat->backend().base().port == 11434
            || r.message.find("try pulling it first") != std::string::npos;
        const std::string model_hint = "model " + config_.llm_model + " not found \xE2\x80\x94 "
            + (ollama ? "ollama pull " + config_.llm_model + ", or " : std::string()) + "set ONDREL_LLM_MODEL";
        line(head
                 + advice(r, "ONDREL_LLM_URL", "ONDREL_LLM_API_KEY (or --llm-api-key-file)", model_hint,
                          chat->path_advice()),
             false);
        return false;
    }

    void check_vendor(const Vendor &vendor, const std::shared_ptr<ChatModel> &chat, const std::string &chat_off)
    {
        std::string head = "translator " + std::string(vendor.name);
        BuiltTranslator built = build_translator(vendor, config_, loop_, log_, chat, chat_off);
        if (!built.translator) {
            line(head + ": " + built.missing, false);
            return;
        }
        const std::string url = vendor.url_setting ? config_.vendor_setting(vendor.url_setting) : std::string();
        if (!url.empty())
            head += " at " + url;
        const CallResult r = wait_for(
            [&](CallObserver o) {
                return built.translator->translate({"Hello", "zh-cn", nullptr}, std::move(o));
            },
            std::min(left(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(config_.timing.vendor_deadline * 2)));
        if (r.code == 200) {
            line(head + ": works", true);
            return;
        }
        if (Clock::now() >= until_) {
            line(head + ": no answer within what was left of the check's " + std::to_string(bound_.count() / 1000)
                     + " s \xE2\x80\x94 it holds the call open without answering, or a back-end before it did",
                 false);
            return;
        }
        const std::string url_setting = vendor.url_setting ? vendor.url_setting : "its URL";
        line(head + ": "
                 + advice(r, url_setting, key_settings(vendor), "not found",
                          "check " + url_setting + " (the base URL, without the API's own path)"),
             false);
    }

    const Config &config_;
    std::ostream &out_;
    std::vector<std::string> secrets_;
    Log log_;
    EventLoop loop_;
    bool all_ok_ = true;
    const std::chrono::milliseconds bound_;
    const Clock::time_point until_;
};

} // namespace

int run_check(const Config &config, std::ostream &out)
{
    return Checker(config, out).run();
}

} // namespace ondrel::gw
