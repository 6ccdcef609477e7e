#include "chat/chat_model.h"

#include "chat/reasoning.h"
#include "chat/stream_reader.h"
#include "common/json.h"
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
            out = reader->finish(); // an error the stream itself carried
        } else if (!map_backend_failure(r, *backend_, secrets_, &out)) {
            out = reader->finish();
        }
        out.statuses = r.attempts;
        done(std::move(out));
    };
    return backend_->post("/chat/completions", headers(), dump_json(request), limits, std::move(h));
}

ProbeResult ChatModel::probe(const Log &log, Clock::time_point deadline)
{
    const BackendReply r = backend_->get_and_wait("/models", headers(), deadline);
    const std::string where = "LLM back-end at " + backend_->base().str();
    if (r.failure == Failure::Cancelled)
        return ProbeResult::Unchecked; // stopping before the probe finished: nothing to say
    if (r.failure == Failure::Connect || r.failure == Failure::ConnectTimeout || r.failure == Failure::Deadline
        || r.failure == Failure::Idle) {
        log.line(backend_->unreachable_line());
        return ProbeResult::Failed;
    }
    if (r.failure != Failure::None) {
        log.line(where + ": " + r.detail);
        return ProbeResult::Failed;
    }
    if (r.status == 401 || r.status == 403) {
        log.line(where + " rejected the API key \xE2\x80\x94 set ONDREL_LLM_API_KEY");
        return ProbeResult::Failed;
    }
    // OpenAI-compatible servers list their models; warn when ours is not among them.
    const json j = parse_json(r.body);
    const json *data = json_member(j, "data");
    if (r.status == 200 && data && data->is_array() && !data->empty()) {
        bool found = false;
        for (const json &m : *data)
            if (const std::string *id = json_string(m, "id"))
                found = found || *id == model_;
        if (!found) {
            log.line(where + " does not list model " + model_ + " \xE2\x80\x94 load it (Ollama: ollama pull " + model_
                     + ") or set ONDREL_LLM_MODEL");
            return ProbeResult::Failed;
        }
    }
    log.line(where + " is reachable (model " + model_ + ")");
    return ProbeResult::Reachable;
}

} // namespace ondrel::gw
