#include "gateway.h"

#include "backends.h"
#include "cache.h"
#include "engine.h"
#include "engines/engines.h"
#include "exchange.h"
#include "fallback.h"
#include "json_input.h"
#include "metrics.h"
#include "text.h"
#include "upstream.h"
#include "url.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ondrel_version.h"

namespace ondrel::gw {

using nlohmann::json;

namespace {

bool starts_with_ci(std::string_view s, const char *prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

std::optional<sockaddr_storage> resolve_listen(const std::string &host, int port, socklen_t *len)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return std::nullopt;
    sockaddr_storage out{};
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    freeaddrinfo(found);
    return out;
}

} // namespace

struct Gateway::Impl : ExchangeHost, ChainEvents
{
    Config cfg;
    Log log;
    std::vector<std::string> secrets;
    // Every back-end call runs here; it outlives the server and is stopped
    // before the back-ends its callbacks point into.
    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
    std::shared_ptr<ChatBackend> chat;
    std::unique_ptr<Translator> translator;
    std::unique_ptr<TranslationCache> cache; // null: off
    std::string chain_name;                  // "baidu,llm", part of every cache key
    std::string chat_missing;                // why /gcloud/gpt answers 503
    std::string translator_missing;          // why /gcloud/translate answers 503
    Metrics metrics;
    EngineStatus status; // for /healthz

    MHD_Daemon *daemon = nullptr;
    std::thread probe_thread;
    std::mutex stop_mutex;
    int port = -1;

    explicit Impl(Config c) : cfg(std::move(c)), log(cfg.log_sink), secrets(cfg.secrets()) { build_backends(); }

    // ------------------------------------------------------------ back-ends

    std::shared_ptr<Upstream> make_upstream(const std::string &url, const char *label, std::string advice)
    {
        const auto parsed = parse_url(url);
        if (!parsed)
            return nullptr;
        return std::make_shared<Upstream>(UpstreamSpec{*parsed, label, std::move(advice)}, *engine, cfg.timing,
                                          cfg.max_upstream_reply_bytes, log);
    }

    void build_backends()
    {
        std::string chat_reason;
        if (cfg.llm_url.empty())
            chat_reason = "ONDREL_LLM_URL is off";
        else if (auto up = make_upstream(cfg.llm_url, "LLM back-end", "start it or set ONDREL_LLM_URL"))
            chat = std::make_shared<ChatBackend>(up, cfg.llm_model, cfg.llm_api_key, secrets);
        else
            chat_reason = "ONDREL_LLM_URL is not a usable URL";
        if (!chat)
            chat_missing = "chat back-end not configured (" + chat_reason + ")";
        if (!cfg.llm_url.empty())
            status.set_chat(cfg.llm_model, chat != nullptr);

        // Each engine of the chain is built on its own; every one of them gets
        // a name in the log line, and a chain falls back along them.
        std::vector<FallbackTranslator::Link> links;
        for (TranslatorKind kind : cfg.translators()) {
            translator.reset();
            translator_missing.clear();
            build_translator(kind, chat_reason);
            status.add_translator(translator_name(kind), translator != nullptr);
            links.push_back({translator_name(kind), std::move(translator), translator_missing});
        }
        translator.reset();
        translator_missing.clear();
        bool any = false;
        for (const auto &link : links)
            any = any || link.translator;
        if (!any) {
            for (const auto &link : links)
                translator_missing += (translator_missing.empty() ? "" : "; ") + link.missing;
            return;
        }
        for (TranslatorKind kind : cfg.translators())
            chain_name += std::string(chain_name.empty() ? "" : ",") + translator_name(kind);
        if (cfg.cache_bytes > 0)
            cache = std::make_unique<TranslationCache>(cfg.cache_bytes, cfg.cache_ttl, cfg.clock);
        BreakerSettings breaker{cfg.timing.breaker_failures, cfg.timing.breaker_cooldown, cfg.clock};
        translator = std::make_unique<FallbackTranslator>(std::move(links), std::move(breaker), this);
    }

    void build_translator(TranslatorKind kind, const std::string &chat_reason)
    {
        switch (kind) {
        case TranslatorKind::Llm:
            if (chat)
                translator = std::make_unique<LlmTranslator>(chat, cfg.timing);
            else
                translator_missing = "translation back-end not configured (translator llm, but " + chat_reason + ")";
            break;
        case TranslatorKind::LibreTranslate:
            if (cfg.libretranslate_url.empty()) {
                translator_missing = "translation back-end not configured (set ONDREL_LIBRETRANSLATE_URL)";
            } else if (auto up = make_upstream(cfg.libretranslate_url, "LibreTranslate",
                                               "start it or set ONDREL_LIBRETRANSLATE_URL")) {
                translator = std::make_unique<LibreTranslator>(up, cfg.libretranslate_api_key, secrets, cfg.timing);
            } else {
                translator_missing = "translation back-end not configured (ONDREL_LIBRETRANSLATE_URL is not usable)";
            }
            break;
        case TranslatorKind::DeepL: {
            std::string url = cfg.deepl_url.empty() ? deepl_default_url(cfg.deepl_api_key) : cfg.deepl_url;
            // Accept a base given with the API version; requests add /v2 themselves.
            while (!url.empty() && url.back() == '/')
                url.pop_back();
            if (url.size() >= 3 && url.compare(url.size() - 3, 3, "/v2") == 0)
                url.resize(url.size() - 3);
            if (cfg.deepl_api_key.empty()) {
                translator_missing = "translation back-end not configured (set ONDREL_DEEPL_API_KEY)";
            } else if (auto up = make_upstream(url, "DeepL",
                                               cfg.deepl_url.empty() ? "check the network connection"
                                                                     : "start it or set ONDREL_DEEPL_URL")) {
                translator = std::make_unique<DeeplTranslator>(up, cfg.deepl_api_key, secrets, cfg.timing);
            } else {
                translator_missing = "translation back-end not configured (ONDREL_DEEPL_URL is not usable)";
            }
            break;
        }
        case TranslatorKind::Google:
        case TranslatorKind::Azure:
        case TranslatorKind::Baidu:
        case TranslatorKind::Tencent:
        case TranslatorKind::Youdao: build_hosted_engine(kind); break;
        }
    }

    // The hosted engines: each needs its credentials, and may be pointed at
    // another base URL (a proxy, a test fake).
    void build_hosted_engine(TranslatorKind kind)
    {
        struct Need
        {
            const char *label, *url_var, *default_url;
            std::string url;
            std::vector<std::pair<const char *, const std::string *>> credentials;
        };
        Need n{};
        switch (kind) {
        case TranslatorKind::Google:
            n = {"Google Cloud Translation",
                 "ONDREL_GOOGLE_URL",
                 kGoogleDefaultUrl,
                 cfg.google_url,
                 {{"ONDREL_GOOGLE_API_KEY", &cfg.google_api_key}}};
            break;
        case TranslatorKind::Azure:
            n = {"Azure Translator",
                 "ONDREL_AZURE_URL",
                 kAzureDefaultUrl,
                 cfg.azure_url,
                 {{"ONDREL_AZURE_KEY", &cfg.azure_key}}};
            break;
        case TranslatorKind::Baidu:
            n = {"Baidu Translate",
                 "ONDREL_BAIDU_URL",
                 kBaiduDefaultUrl,
                 cfg.baidu_url,
                 {{"ONDREL_BAIDU_APPID", &cfg.baidu_appid}, {"ONDREL_BAIDU_SECRET", &cfg.baidu_secret}}};
            break;
        case TranslatorKind::Tencent:
            n = {"Tencent Machine Translation",
                 "ONDREL_TENCENT_URL",
                 kTencentDefaultUrl,
                 cfg.tencent_url,
                 {{"ONDREL_TENCENT_SECRET_ID", &cfg.tencent_secret_id},
                  {"ONDREL_TENCENT_SECRET_KEY", &cfg.tencent_secret_key}}};
            break;
        case TranslatorKind::Youdao:
            n = {
                "Youdao",
                "ONDREL_YOUDAO_URL",
                kYoudaoDefaultUrl,
                cfg.youdao_url,
                {{"ONDREL_YOUDAO_APP_KEY", &cfg.youdao_app_key}, {"ONDREL_YOUDAO_APP_SECRET", &cfg.youdao_app_secret}}};
            break;
        default: return;
        }
        for (const auto &[var, value] : n.credentials)
            if (value->empty()) {
                translator_missing = std::string("translation back-end not configured (set ") + var + ")";
                return;
            }
        const bool overridden = !n.url.empty();
        auto up = make_upstream(overridden ? n.url : n.default_url, n.label,
                                overridden ? std::string("start it or set ") + n.url_var
                                           : std::string("check the network connection"));
        if (!up) {
            translator_missing = std::string("translation back-end not configured (") + n.url_var + " is not usable)";
            return;
        }
        EngineSetup setup{up, secrets, cfg.timing, SigningSource{cfg.signing_salt, cfg.signing_time}};
        switch (kind) {
        case TranslatorKind::Google: translator = make_google_translator(std::move(setup), cfg.google_api_key); break;
        case TranslatorKind::Azure:
            translator = make_azure_translator(std::move(setup), cfg.azure_key, cfg.azure_region);
            break;
        case TranslatorKind::Baidu:
            translator = make_baidu_translator(std::move(setup), cfg.baidu_appid, cfg.baidu_secret);
            break;
        case TranslatorKind::Tencent:
            translator = make_tencent_translator(std::move(setup), cfg.tencent_secret_id, cfg.tencent_secret_key,
                                                 cfg.tencent_region.empty() ? kTencentDefaultRegion
                                                                            : cfg.tencent_region);
            break;
        case TranslatorKind::Youdao:
            translator = make_youdao_translator(std::move(setup), cfg.youdao_app_key, cfg.youdao_app_secret);
            break;
        default: break;
        }
    }

    // ------------------------------------------------------------ protocol

    bool authorized(MHD_Connection *c) const
    {
        if (cfg.service_token.empty())
            return true;
        const char *value = nullptr;
        size_t len = 0;
        if (MHD_lookup_connection_value_n(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION,
                                          std::strlen(MHD_HTTP_HEADER_AUTHORIZATION), &value, &len)
                != MHD_YES
            || !value)
            return false;
        const std::string_view h(value, len);
        if (!starts_with_ci(h, "bearer "))
            return false;
        size_t b = 7;
        while (b < h.size() && h[b] == ' ')
            ++b;
        size_t e = h.size();
        while (e > b && h[e - 1] == ' ')
            --e;
        return constant_time_equal(h.substr(b, e - b), cfg.service_token);
    }

    // The JSON object of a POST body, or the 400 reply saying what is wrong.
    static bool parse_object(const std::string &body, json *out, Reply *bad)
    {
        *out = parse_json(body);
        if (out->is_discarded()) {
            *bad = Reply::error(400, "body is not valid JSON");
            return false;
        }
        if (!out->is_object()) {
            *bad = Reply::error(400, "body must be a JSON object");
            return false;
        }
        return true;
    }

    static Reply answer(const BackendResult &r, bool translation)
    {
        if (r.code != 200)
            return Reply::error(r.code, r.message);
        // The app resolves character references in what it gets; escaping "&"
        // makes it show exactly the back-end's text.
        const std::string text = escape_amp(r.text);
        return Reply::ok(translation ? json{{"translatedText", text}} : json(text));
    }

    // ExchangeHost: what a request gets before its body is read.
    std::optional<Reply> admit(MHD_Connection *c, Route route) override
    {
        if (route == Route::Healthz)
            return health();
        if (route == Route::NotFound)
            return Reply::error(404, "not found");
        if (!authorized(c)) {
            Reply r = Reply::error(401, "missing or wrong service token");
            r.www_authenticate = true;
            return r;
        }
        if (route == Route::Metrics) {
            Reply r;
            r.content_type = "text/plain; version=0.0.4; charset=utf-8";
            std::optional<Metrics::CacheFigures> figures;
            if (cache) {
                const TranslationCache::Stats s = cache->stats();
                figures = Metrics::CacheFigures{s.hits, s.misses, s.bytes, s.entries};
            }
            r.body = metrics.render(exchanges.in_flight(), figures);
            return r;
        }
        return std::nullopt;
    }

    // Open to anyone who can reach the gateway: names and states only.
    Reply health() const
    {
        json j{{"code", 200}, {"msg", "ok"}, {"version", ONDREL_VERSION}};
        j.update(status.to_json());
        Reply r;
        r.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
        return r;
    }

    // ChainEvents: every engine's call and probe, for /metrics and /healthz.
    void attempted(const std::string &engine, const BackendResult &r, std::chrono::duration<double> took) override
    {
        metrics.backend_call(engine, took, r.code == 200);
        status.translator_call(engine, r.code);
    }
    void fell_back(const std::string &from) override { metrics.fallback(from); }
    void probed(const std::string &engine, ProbeResult r) override { status.translator_probe(engine, r); }

    void finished(Route route, int code) override { metrics.request_done(route_label(route), code); }

    // ExchangeHost: the complete body of an admitted POST; either an answer
    // now or a back-end call that reports to `observer`.
    std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route route, const std::string &body,
                                                           CallObserver observer) override
    {
        json j;
        Reply bad;
        if (!parse_object(body, &j, &bad))
            return bad;
        if (route == Route::Translate) {
            const auto content = j.find("content");
            if (content == j.end() || !content->is_string())
                return Reply::error(400, "member \"content\" must be a string");
            const auto target = j.find("target");
            if (target == j.end() || !target->is_string())
                return Reply::error(400, "member \"target\" must be a string");
            const std::string &lang = target->get_ref<const std::string &>();
            if (lang != "zh-cn" && lang != "en")
                return Reply::error(400, "member \"target\" must be \"zh-cn\" or \"en\"");
            if (!translator)
                return Reply::error(503, translator_missing);
            const std::string &text = content->get_ref<const std::string &>();
            if (is_blank(text)) {
                // Nothing to translate; no need to spend a back-end call (or quota) on it.
                BackendResult r;
                r.text = text;
                return answer(r, true);
            }
            if (!cache)
                return translator->translate(text, lang, std::move(observer));
            std::string key = TranslationCache::key(chain_name, lang, text);
            if (auto kept = cache->get(key)) {
                BackendResult r;
                r.text = std::move(*kept);
                Reply reply = answer(r, true);
                reply.engine = "cache";
                return reply;
            }
            // Only complete answers are kept; errors are asked again next time.
            observer.done = [this, key = std::move(key), done = std::move(observer.done)](BackendResult r) {
                if (r.code == 200 && !r.truncated)
                    cache->put(key, r.text);
                done(std::move(r));
            };
            return translator->translate(text, lang, std::move(observer));
        }
        const auto question = j.find("question");
        if (question == j.end() || !question->is_string())
            return Reply::error(400, "member \"question\" must be a string");
        if (!chat)
            return Reply::error(503, chat_missing);
        CallLimits limits;
        limits.idle = cfg.timing.chat_idle;
        limits.deadline = Clock::now() + cfg.timing.call_cap;
        observer.done = [this, started = Clock::now(), done = std::move(observer.done)](BackendResult r) {
            if (r.code != 499) { // a call the app gave up says nothing about the model
                metrics.backend_call("chat", Clock::now() - started, r.code == 200);
                status.chat_call(r.code);
            }
            done(std::move(r));
        };
        return chat->complete("", question->get_ref<const std::string &>(), limits, std::move(observer));
    }

    Reply reply_for(const BackendResult &r, Route route) override { return answer(r, route == Route::Translate); }

    // ------------------------------------------------------------ server

    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                                 const char *upload, size_t *upload_size, void **con_cls)
    {
        auto *self = static_cast<Impl *>(cls);
        return self->exchanges.on_request(c, url, method, upload, upload_size, con_cls);
    }

    static void on_completed(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode toe)
    {
        static_cast<Impl *>(cls)->exchanges.on_completed(c, con_cls, toe);
    }

    static void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
    {
        static_cast<Impl *>(cls)->slow.on_connection(c, socket_context, code);
    }

    static size_t keep_path(void *, MHD_Connection *, char *s)
    {
        // Paths are matched and logged exactly as sent: no %-decoding.
        return std::strlen(s);
    }

    SlowClients slow{*engine, cfg.timing.head_deadline, cfg.timing.body_deadline};
    ExchangeSet exchanges{*this, *engine, slow, log, cfg};

    void report_configuration()
    {
        if (!chat_missing.empty())
            log.line(chat_missing + "; /gcloud/gpt answers 503");
        if (!translator_missing.empty())
            log.line(translator_missing + "; /gcloud/translate answers 503");
    }

    void probe()
    {
        const auto deadline = Clock::now() + cfg.timing.probe_timeout;
        if (chat) {
            const ProbeResult r = chat->probe(log, deadline);
            status.chat_probe(r);
            status.translator_probe(translator_name(TranslatorKind::Llm), r); // translation through the same model
        }
        if (translator)
            translator->probe(log, deadline);
    }
};

Gateway::Gateway(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Gateway::~Gateway()
{
    stop();
}

int Gateway::start()
{
    Impl &d = *impl_;
    socklen_t addr_len = 0;
    const auto addr = resolve_listen(d.cfg.listen_host, d.cfg.listen_port, &addr_len);
    if (!addr)
        return -1;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (addr->ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    d.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, &d,                    //
                                MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&*addr),     //
                                MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &d,                 //
                                MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &d,               //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, d.cfg.max_connections_per_client, //
                                MHD_OPTION_UNESCAPE_CALLBACK, &Impl::keep_path, nullptr,              //
                                MHD_OPTION_CONNECTION_LIMIT, d.cfg.max_connections,                   //
                                MHD_OPTION_CONNECTION_TIMEOUT,
                                static_cast<unsigned>(d.cfg.timing.client_timeout.count()), //
                                MHD_OPTION_LISTEN_BACKLOG_SIZE, 512u,                       //
                                MHD_OPTION_END);
    if (!d.daemon)
        return -1;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d.daemon, MHD_DAEMON_INFO_BIND_PORT);
    d.port = info ? info->port : d.cfg.listen_port;
    d.log.line(summary());
    d.report_configuration();
    if (d.cfg.startup_check)
        d.probe_thread = std::thread([&d] { d.probe(); });
    return d.port;
}

void Gateway::stop()
{
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.stop_mutex);
    if (d.daemon) {
        MHD_quiesce_daemon(d.daemon);
        // Calls waiting on a back-end are ended and their connections handed
        // back to the server, which may not stop while any is set aside.
        d.exchanges.close_all();
        MHD_stop_daemon(d.daemon);
        d.daemon = nullptr;
    }
    if (d.engine)
        d.engine->close(); // also ends a start-up probe still waiting
    if (d.probe_thread.joinable())
        d.probe_thread.join();
    d.engine.reset();
}

std::string Gateway::summary() const
{
    const Config &c = impl_->cfg;
    std::string s = "ondrel-gateway " ONDREL_VERSION " listening on http://" + bracket_host(c.listen_host) + ":"
        + std::to_string(impl_->port);
    if (c.llm_url.empty())
        s += "; chat: off";
    else
        s += "; chat: " + c.llm_url + " model " + c.llm_model + (c.llm_api_key.empty() ? "" : " (API key set)");
    s += "; translation: ";
    for (TranslatorKind kind : c.translators())
        s += std::string(kind == c.translators().front() ? "" : ",") + translator_name(kind);
    if (c.translator == TranslatorKind::LibreTranslate && !c.libretranslate_url.empty())
        s += " at " + c.libretranslate_url;
    if (c.translator == TranslatorKind::DeepL && !c.deepl_url.empty())
        s += " at " + c.deepl_url;
    const std::pair<TranslatorKind, const std::string *> engine_urls[] = {{TranslatorKind::Google, &c.google_url},
                                                                          {TranslatorKind::Azure, &c.azure_url},
                                                                          {TranslatorKind::Baidu, &c.baidu_url},
                                                                          {TranslatorKind::Tencent, &c.tencent_url},
                                                                          {TranslatorKind::Youdao, &c.youdao_url}};
    for (const auto &[kind, url] : engine_urls)
        if (c.translator == kind && !url->empty())
            s += " at " + *url;
    s += c.service_token.empty() ? "; client token: not required" : "; client token: required";
    return s;
}

} // namespace ondrel::gw
