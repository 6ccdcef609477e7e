#pragma once
// The chat model: an OpenAI-compatible Chat Completions back-end, asked for a
// streamed answer so that a long one keeps the call alive byte by byte. It
// serves /gcloud/gpt and the llm translation vendor.

#include "common/log.h"
#include "common/timing.h"
#include "transport/backend.h"
#include "transport/call.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace ondrel::gw {

struct Config;

class ChatModel
{
public:
    ChatModel(std::shared_ptr<Backend> backend, std::string model, std::string api_key,
              std::vector<std::string> secrets);

    // `system` may be empty. One streamed chat completion within `limits`.
    std::shared_ptr<CallHandle> complete(const std::string &system, const std::string &user, CallLimits limits,
                                         CallObserver observer);
    // The model list (free): reachable, the key taken, the model listed.
    ProbeResult probe(const Log &log, Clock::time_point deadline);

    // What to change when the base URL answers, but not as the API does.
    std::string path_advice() const;
    // What a /models reply that is no model list says, and what to change.
    std::string models_status_advice(const TransferResult &r) const;
    const std::string &model() const { return model_; }
    const Backend &backend() const { return *backend_; }

private:
    std::vector<std::string> headers() const;
    static bool lists(const nlohmann::json &data, const std::string &model);

    std::shared_ptr<Backend> backend_;
    std::string model_;
    std::string api_key_;
    std::vector<std::string> secrets_;
};

// Whether an error reply says that the model asked for is unknown.
bool is_model_not_found(int status, const std::string &message);

// The chat model of the configuration, or null with *off saying why there is none.
std::shared_ptr<ChatModel> make_chat_model(const Config &config, EventLoop &loop, const Log &log, std::string *off);

} // namespace ondrel::gw
