#pragma once
// The chat model: an OpenAI-compatible Chat Completions back-end, asked for a
// streamed answer so that a long one keeps the call alive byte by byte. It
// serves /gcloud/gpt and the llm translation vendor.

#include "common/log.h"
#include "transport/backend.h"
#include "transport/call.h"

#include <memory>
#include <string>
#include <vector>

namespace ondrel::gw {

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

private:
    std::vector<std::string> headers() const;

    std::shared_ptr<Backend> backend_;
    std::string model_;
    std::string api_key_;
    std::vector<std::string> secrets_;
};

} // namespace ondrel::gw
