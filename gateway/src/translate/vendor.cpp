#include "translate/vendor.h"

#include "config/config.h"
#include "transport/failure.h"

namespace ondrel::gw {

const std::string &VendorContext::setting(const char *env) const
{
    return config.vendor_setting(env);
}

const Vendor *find_vendor(std::string_view name)
{
    for (const Vendor *v : vendors())
        if (name == v->name)
            return v;
    return nullptr;
}

BuiltTranslator build_translator(const Vendor &vendor, const Config &config, EventLoop &loop, const Log &log,
                                 std::shared_ptr<ChatModel> chat, const std::string &chat_off,
                                 std::shared_ptr<TranslationCache> cache, std::shared_ptr<CallSlots> chat_slots)
{
    BuiltTranslator out;
    for (const char *env : vendor.required)
        if (config.vendor_setting(env).empty()) {
            out.missing = std::string("translation back-end not configured (set ") + env + ")";
            return out;
        }
    VendorContext ctx{vendor,
                      config,
                      nullptr,
                      std::move(chat),
                      chat_off,
                      config.secrets(),
                      SigningSource{config.signing_salt, config.signing_time},
                      &loop,
                      std::move(cache),
                      std::move(chat_slots),
                      log};
    if (vendor.url_setting) {
        const std::string &configured = config.vendor_setting(vendor.url_setting);
        std::string url = configured.empty() && vendor.default_url ? vendor.default_url : configured;
        if (vendor.resolve_url)
            url = vendor.resolve_url(config, std::move(url));
        const auto parsed = parse_url(url);
        if (!parsed) {
            out.missing = std::string("translation back-end not configured (") + vendor.url_setting + " is not usable)";
            return out;
        }
        std::string advice = configured.empty() ? std::string("check the network connection")
                                                : std::string("start it or set ") + vendor.url_setting;
        ctx.backend = std::make_shared<Backend>(BackendSpec{*parsed, vendor.label, std::move(advice)}, loop,
                                                config.timing, config.max_backend_reply_bytes, log);
    }
    out.translator = vendor.make(ctx, &out.missing);
    return out;
}

std::shared_ptr<CallHandle> vendor_post(const VendorContext &ctx, const std::string &path,
                                        std::vector<std::string> headers, std::string body, CallObserver observer,
                                        std::function<CallResult(const BackendReply &)> read, ErrorReplies errors)
{
    CallLimits limits;
    limits.idle = ctx.config.timing.vendor_deadline;
    limits.deadline = Clock::now() + ctx.config.timing.vendor_deadline;
    BackendHandlers h;
    h.on_progress = observer.progress;
    h.on_done = [backend = ctx.backend, secrets = ctx.secrets, read = std::move(read), errors,
                 done = std::move(observer.done)](BackendReply r) {
        CallResult out;
        const bool arrived = r.failure == Failure::None;
        if ((arrived && errors == ErrorReplies::Read) || !map_backend_failure(r, *backend, secrets, &out))
            out = read_reply([&] { return read(r); });
        out.statuses = r.attempts;
        done(std::move(out));
    };
    return ctx.backend->post(path, std::move(headers), std::move(body), limits, std::move(h));
}

} // namespace ondrel::gw
