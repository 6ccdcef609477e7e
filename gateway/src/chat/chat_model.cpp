#include "chat/chat_model.h"

#include "chat/reasoning.h"
#include "chat/stream_reader.h"
#include "common/json.h"
#include "common/text.h"
#include "config/config.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

ChatModel::ChatModel(std::shared_ptr<Backend> backend, std::string model, std::string api_key,
                     std::vector<std::string> secrets)
    : backend_(std::move(backend)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      secrets_(std::move(secrets))
{}

std::vector<std::string> ChatModel::headers() const
{
    std::vector<std::string> h{"Content-Type: application/json", "Accept: text/event-stream, application/json"};
    if (!api_key_.empty())
        h.push_back("Authorization: Bearer " + api_key_);
    return h;
}

std::shared_ptr<CallHandle> ChatModel::complete(const std::string &system, const std::string &user, CallLimits limits,
                                                CallObserver observer)
{
    json messages = json::array();
    if (!system.empty())
        messages.push_back({{"role", "system"}, {"content", system}});
    messages.push_back({{"role", "user"}, {"content", user}});
    const json request = {{"model", model_}, {"messages", std::move(messages)}, {"stream", true}};

    auto reader = std::make_shared<ChatStreamReader>(secrets_, backend_->max_reply_bytes(),
                                                     mentions_reasoning_tags(user));
    BackendHandlers h;
    h.on_progress = observer.progress;
    h.on_body = [reader](std::string_view data, std::string *why) { return reader->feed(data, why); };
    h.on_done = [this, reader, done = std::move(observer.done)](BackendReply r) {
        CallResult out;
        if (reader->failed()) {
            out = read_reply([&] { return reader->finish(); }); // an error the stream itself carried
        } else if (!map_backend_failure(r, *backend_, secrets_, &out)) {
            out = read_reply([&] { return reader->finish(); });
        } else if (is_model_not_found(r.status, backend_message(r.body, r.content_type, secrets_))) {
            out.reason = Reason::ModelNotFound;
        }
        out.statuses = r.attempts;
        done(std::move(out));
    };
    return backend_->post("/chat/completions", headers(), dump_json(request), limits, std::move(h));
}

std::string ChatModel::models_status_advice(const TransferResult &r) const
{
    const std::string status = "status " + std::to_string(r.status) + " at /models";
    if (r.status >= 300 && r.status < 400)
        return r.redirect.empty()
            ? status + " (a redirect without a Location) \xE2\x80\x94 set ONDREL_LLM_URL to the server's own address"
            : status + ", redirected to " + r.redirect
                + " \xE2\x80\x94 set ONDREL_LLM_URL to the address it points at (without /models)";
    // A line of what the server said, enough to recognise it.
    std::string said(trim_ascii_space(r.body.substr(0, r.body.find('\n'))));
    if (said.size() > 160) {
        size_t cut = 160;
        while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80)
            --cut; // whole characters only
        said = said.substr(0, cut) + "\xE2\x80\xA6";
    }
    const std::string quoted = said.empty() ? std::string() : ": " + said;
    if (r.status >= 500)
        return status + quoted + " \xE2\x80\x94 the server failed; see its log";
    return status + quoted + " \xE2\x80\x94 check that ONDREL_LLM_URL points at an OpenAI-compatible server";
}

ProbeResult ChatModel::probe(const Log &log, Clock::time_point deadline)
{
    const BackendReply r = backend_->get_and_wait("/models", headers(), deadline);
    const std::string where = "LLM back-end at " + backend_->base().str();
    if (const auto failed = probe_transfer_failure(r, *backend_, log))
        return *failed;
    if (r.status == 401 || r.status == 403) {
        log.line(where + " rejected the API key \xE2\x80\x94 set ONDREL_LLM_API_KEY");
        return ProbeResult::failed(Reason::KeyRejected);
    }
    if (r.status == 404 || r.status == 405) {
        log.line(where + " has no model list (status " + std::to_string(r.status) + ") \xE2\x80\x94 " + path_advice());
        return ProbeResult::failed(Reason::WrongPath);
    }
    if (r.status == 429) {
        log.line(where + " refused with 429: rate limit or quota");
        return ProbeResult::failed(Reason::RateLimited);
    }
    // Reachable only when it answers as an OpenAI-compatible server does.
    const json j = parse_json(r.body);
    const json *data = json_member(j, "data");
    if (r.status != 200 || !data || !data->is_array()) {
        log.line(where + " does not answer as an OpenAI-compatible server (status " + std::to_string(r.status)
                 + " at /models)");
        if (r.status == 200)
            return ProbeResult::failed(Reason::BadReply);
        return ProbeResult::failed(reason_of_status(r.status), models_status_advice(r));
    }
    if (!lists(*data, model_)) {
        log.line(where + " does not list model " + model_ + " \xE2\x80\x94 load it (Ollama: ollama pull " + model_
                 + ") or set ONDREL_LLM_MODEL");
        return ProbeResult::failed(Reason::ModelNotFound);
    }
    log.line(where + " is reachable (model " + model_ + ")");
    return ProbeResult::Reachable;
}

bool ChatModel::lists(const json &data, const std::string &model)
{
    for (const json &m : data)
        if (const std::string *id = json_string(m, "id"); id && *id == model)
            return true;
    return false;
}

std::string ChatModel::path_advice() const
{
    const std::string &path = backend_->base().path;
    const std::string suffix = "/chat/completions";
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return "ONDREL_LLM_URL must end before /chat/completions (the gateway adds it)";
    if (path.size() < 3 || path.compare(path.size() - 3, 3, "/v1") != 0)
        return "ONDREL_LLM_URL lacks /v1 (e.g. " + backend_->base().origin() + path + "/v1)";
    return "check the path of ONDREL_LLM_URL";
}

std::shared_ptr<ChatModel> make_chat_model(const Config &config, EventLoop &loop, const Log &log, std::string *off)
{
    if (config.llm_url.empty()) {
        *off = "ONDREL_LLM_URL is off";
        return nullptr;
    }
    const auto url = parse_url(config.llm_url);
    if (!url) {
        *off = "ONDREL_LLM_URL is not a usable URL";
        return nullptr;
    }
    auto backend = std::make_shared<Backend>(BackendSpec{*url, "LLM back-end", "start it or set ONDREL_LLM_URL"}, loop,
                                             config.timing, config.max_backend_reply_bytes, log);
    return std::make_shared<ChatModel>(std::move(backend), config.llm_model, config.llm_api_key, config.secrets());
}

bool is_model_not_found(int status, const std::string &message)
{
    // Ollama: 404 `model "x" not found, try pulling it first`; OpenAI and vLLM:
    // 404 "The model `x` does not exist"; some servers answer 400 the same way.
    if (status != 404 && status != 400)
        return false;
    const std::string m = ascii_lower(message);
    return m.find("model") != std::string::npos
        && (m.find("not found") != std::string::npos || m.find("does not exist") != std::string::npos);
}

} // namespace ondrel::gw
