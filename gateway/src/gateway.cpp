#include "gateway.h"

#include "backends.h"
#include "http_io.h"
#include "listen.h"
#include "text.h"
#include "upstream.h"
#include "url.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ondrel_version.h"

namespace ondrel::gw {

using nlohmann::json;

namespace {

const char *const kJsonType = "application/json; charset=utf-8";

// httplib serves a request start to finish on one worker thread (routing,
// handler, then the logger), so per-request facts for the log line can live here.
struct RequestTrace {
    bool active = false;
    Clock::time_point start;
    std::vector<int> upstream;
    bool truncated = false;
};
thread_local RequestTrace t_trace;

void reply(httplib::Response &res, int code, json msg) {
    res.status = code;
    const json body = {{"code", code}, {"msg", std::move(msg)}};
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

const char *generic_reason(int status) {
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "request body over 1 MiB";
    case 414:
        return "request line too long";
    default:
        return "error";
    }
}

bool starts_with_ci(const std::string &s, const char *prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    }
    return true;
}

std::string format_upstream(const std::vector<int> &statuses) {
    if (statuses.empty())
        return "-";
    std::string out;
    for (int s : statuses) {
        if (!out.empty())
            out += ',';
        out += s ? std::to_string(s) : std::string("none");
    }
    return out;
}

} // namespace

struct Gateway::Impl {
    Config cfg;
    Log log;
    std::vector<std::string> secrets;
    std::shared_ptr<Watchdog> watchdog = std::make_shared<Watchdog>();
    std::shared_ptr<ChatBackend> chat;
    std::unique_ptr<Translator> translator;
    std::string chat_missing;       // why /gcloud/gpt answers 503
    std::string translator_missing; // why /gcloud/translate answers 503

    KeepAliveServer server;
    ListenBacklog backlog{server};
    std::thread listen_thread;
    std::thread probe_thread;
    std::mutex stop_mutex;
    int port = -1;

    explicit Impl(Config c) : cfg(std::move(c)), log(cfg.log_sink), secrets(cfg.secrets()) {
        build_backends();
        configure_server();
    }

    std::shared_ptr<Upstream> make_upstream(const std::string &url, const char *label, std::string advice) {
        const auto parsed = parse_url(url);
        if (!parsed)
            return nullptr;
        return std::make_shared<Upstream>(UpstreamSpec{*parsed, label, std::move(advice)}, cfg.timing,
                                          cfg.max_upstream_reply_bytes, watchdog, log);
    }

    void build_backends() {
        std::string chat_reason;
        if (cfg.llm_url.empty())
            chat_reason = "ONDREL_LLM_URL is off";
        else if (auto up = make_upstream(cfg.llm_url, "LLM back-end", "start it or set ONDREL_LLM_URL"))
            chat = std::make_shared<ChatBackend>(up, cfg.llm_model, cfg.llm_api_key, secrets);
        else
            chat_reason = "ONDREL_LLM_URL is not a usable URL";
        if (!chat)
            chat_missing = "chat back-end not configured (" + chat_reason + ")";

        switch (cfg.translator) {
        case TranslatorKind::Llm:
            if (chat)
                translator = std::make_unique<LlmTranslator>(chat);
            else
                translator_missing = "translation back-end not configured (translator llm, but " + chat_reason + ")";
            break;
        case TranslatorKind::LibreTranslate:
            if (cfg.libretranslate_url.empty()) {
                translator_missing = "translation back-end not configured (set ONDREL_LIBRETRANSLATE_URL)";
            } else if (auto up = make_upstream(cfg.libretranslate_url, "LibreTranslate",
                                               "start it or set ONDREL_LIBRETRANSLATE_URL")) {
                translator = std::make_unique<LibreTranslator>(up, cfg.libretranslate_api_key, secrets);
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
                translator = std::make_unique<DeeplTranslator>(up, cfg.deepl_api_key, secrets);
            } else {
                translator_missing = "translation back-end not configured (ONDREL_DEEPL_URL is not usable)";
            }
            break;
        }
        }
    }

    bool authorized(const httplib::Request &req) const {
        if (cfg.service_token.empty())
            return true;
        const std::string h = req.get_header_value("Authorization");
        if (!starts_with_ci(h, "bearer "))
            return false;
        size_t b = 7;
        while (b < h.size() && h[b] == ' ')
            ++b;
        size_t e = h.size();
        while (e > b && h[e - 1] == ' ')
            --e;
        return constant_time_equal(std::string_view(h).substr(b, e - b), cfg.service_token);
    }

    // Reads the body with our own cap: httplib's payload limit does not cover
    // chunked bodies. False when a reply has been set already.
    bool read_body(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader,
                   std::string *body) {
        // Without a length or chunked encoding HTTP/1.1 has no body; reading
        // "to the end" would wait for the client to close.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            return true;
        // An oversized chunked body is drained (up to a bound) so the connection
        // stays in step for the next request.
        const size_t drain_limit = 16 * cfg.max_body_bytes;
        size_t seen = 0;
        const bool ok = reader([&](const char *data, size_t n) {
            seen += n;
            if (seen <= cfg.max_body_bytes)
                body->append(data, n);
            return seen <= drain_limit;
        });
        if (seen > cfg.max_body_bytes || res.status == 413) {
            if (!ok)
                res.set_header("Connection", "close");
            reply(res, 413, "request body over 1 MiB");
            return false;
        }
        if (!ok) {
            reply(res, 400, "could not read the request body");
            return false;
        }
        return true;
    }

    // Common front of both POST endpoints: auth, then a JSON object.
    bool admit(const httplib::Request &req, httplib::Response &res, const std::string &body, json *out) {
        if (!authorized(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            reply(res, 401, "missing or wrong service token");
            return false;
        }
        *out = json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (out->is_discarded()) {
            reply(res, 400, "body is not valid JSON");
            return false;
        }
        if (!out->is_object()) {
            reply(res, 400, "body must be a JSON object");
            return false;
        }
        return true;
    }

    void finish(httplib::Response &res, const BackendResult &r, bool translation) {
        t_trace.upstream = r.upstream;
        t_trace.truncated = r.truncated;
        if (r.code != 200) {
            reply(res, r.code, r.message);
            return;
        }
        // The app resolves character references in what it gets; escaping "&"
        // makes it show exactly the back-end's text.
        const std::string text = escape_amp(r.text);
        if (translation)
            reply(res, 200, json{{"translatedText", text}});
        else
            reply(res, 200, text);
    }

    void translate(const httplib::Request &req, httplib::Response &res, const std::string &body) {
        json j;
        if (!admit(req, res, body, &j))
            return;
        const auto content = j.find("content");
        if (content == j.end() || !content->is_string())
            return reply(res, 400, "member \"content\" must be a string");
        const auto target = j.find("target");
        if (target == j.end() || !target->is_string())
            return reply(res, 400, "member \"target\" must be a string");
        const std::string &lang = target->get_ref<const std::string &>();
        if (lang != "zh-cn" && lang != "en")
            return reply(res, 400, "member \"target\" must be \"zh-cn\" or \"en\"");
        if (!translator)
            return reply(res, 503, translator_missing);
        const std::string &text = content->get_ref<const std::string &>();
        if (is_blank(text)) {
            // Nothing to translate; no need to spend a back-end call (or quota) on it.
            BackendResult r;
            r.text = text;
            return finish(res, r, true);
        }
        finish(res, translator->translate(text, lang, Clock::now() + cfg.timing.translate_deadline), true);
    }

    void gpt(const httplib::Request &req, httplib::Response &res, const std::string &body) {
        json j;
        if (!admit(req, res, body, &j))
            return;
        const auto question = j.find("question");
        if (question == j.end() || !question->is_string())
            return reply(res, 400, "member \"question\" must be a string");
        if (!chat)
            return reply(res, 503, chat_missing);
        finish(res, chat->complete("", question->get_ref<const std::string &>(), Clock::now() + cfg.timing.chat_deadline),
               false);
    }

    void log_request(const httplib::Request &req, const httplib::Response &res) {
        char duration[32] = "-";
        if (t_trace.active) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t_trace.start).count();
            std::snprintf(duration, sizeof duration, "%.1fms", ms);
        }
        const std::string method = req.method.empty() ? "-" : one_line(req.method, 16);
        const std::string path = req.path.empty() ? "-" : one_line(req.path, 120);
        std::string line = method + " " + path + " " +
                           std::to_string(res.status) + " " + duration + " upstream=" + format_upstream(t_trace.upstream);
        if (t_trace.truncated)
            line += " truncated";
        log.line(line);
        t_trace = RequestTrace{};
    }

    void configure_server() {
        const size_t workers = cfg.worker_threads;
        server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
        server.set_read_timeout(cfg.timing.client_read_timeout.count(), 0);
        server.set_write_timeout(cfg.timing.client_write_timeout.count(), 0);
        server.set_keep_alive_max_count(100);
        server.set_keep_alive_timeout(5);
        server.set_payload_max_length(cfg.max_body_bytes);
        server.set_tcp_nodelay(true);

        server.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
            t_trace = RequestTrace{};
            t_trace.active = true;
            t_trace.start = Clock::now();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.set_logger([this](const httplib::Request &req, const httplib::Response &res) { log_request(req, res); });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request &, httplib::Response &res) {
                // Our handlers write their own error bodies; fill in only httplib's.
                if (!res.body.empty())
                    return httplib::Server::HandlerResponse::Unhandled;
                reply(res, res.status, generic_reason(res.status));
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([this](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
            // The exception text could quote request data; keep it out of the log.
            log.line("internal error while serving a request");
            reply(res, 500, "internal error");
        });

        // Content-reader handlers see bodies before httplib buffers them.
        server.Post("/gcloud/translate",
                    [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
                        std::string body;
                        if (read_body(req, res, reader, &body))
                            translate(req, res, body);
                    });
        server.Post("/gcloud/gpt",
                    [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
                        std::string body;
                        if (read_body(req, res, reader, &body))
                            gpt(req, res, body);
                    });
        server.Get("/healthz", [](const httplib::Request &, httplib::Response &res) { reply(res, 200, "ok"); });
    }

    void report_configuration() {
        if (!chat_missing.empty())
            log.line(chat_missing + "; /gcloud/gpt answers 503");
        if (!translator_missing.empty())
            log.line(translator_missing + "; /gcloud/translate answers 503");
    }

    void probe() {
        const auto deadline = Clock::now() + cfg.timing.probe_timeout;
        if (chat)
            chat->probe(log, deadline);
        if (translator)
            translator->probe(log, deadline);
    }
};

Gateway::Gateway(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Gateway::~Gateway() { stop(); }

int Gateway::start() {
    Impl &d = *impl_;
    const std::string &host = d.cfg.listen_host;
    int port = -1;
    if (d.cfg.listen_port == 0)
        port = d.server.bind_to_any_port(host);
    else if (d.server.bind_to_port(host, d.cfg.listen_port))
        port = d.cfg.listen_port;
    if (port <= 0)
        return -1;
    d.backlog.raise();
    d.port = port;
    d.listen_thread = std::thread([&d] { d.server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs; don't hand out a server
    // that could not be stopped yet.
    while (!d.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.log.line(summary());
    d.report_configuration();
    if (d.cfg.startup_check)
        d.probe_thread = std::thread([&d] { d.probe(); });
    return port;
}

void Gateway::stop() {
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.stop_mutex);
    d.server.stop();
    if (d.listen_thread.joinable())
        d.listen_thread.join();
    if (d.probe_thread.joinable())
        d.probe_thread.join();
}

std::string Gateway::summary() const {
    const Config &c = impl_->cfg;
    std::string s = "ondrel-gateway " ONDREL_VERSION " listening on http://" + bracket_host(c.listen_host) + ":" +
                    std::to_string(impl_->port);
    if (c.llm_url.empty())
        s += "; chat: off";
    else
        s += "; chat: " + c.llm_url + " model " + c.llm_model + (c.llm_api_key.empty() ? "" : " (API key set)");
    s += std::string("; translation: ") + translator_name(c.translator);
    if (c.translator == TranslatorKind::LibreTranslate && !c.libretranslate_url.empty())
        s += " at " + c.libretranslate_url;
    if (c.translator == TranslatorKind::DeepL && !c.deepl_url.empty())
        s += " at " + c.deepl_url;
    s += c.service_token.empty() ? "; client token: not required" : "; client token: required";
    return s;
}

} // namespace ondrel::gw
