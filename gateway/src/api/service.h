#pragma once
// The app's protocol: who may ask (the client token), what a request must
// hold, the two endpoints (translation with its cache, improvement through
// the chat model), and what /healthz and /metrics tell.

#include "api/health.h"
#include "api/metrics.h"
#include "chat/chat_model.h"
#include "server/exchange.h"
#include "translate/cache.h"
#include "translate/chain.h"
#include "translate/translator.h"

#include <functional>
#include <memory>
#include <string>

namespace ondrel::gw {

// The back-ends the endpoints use; a missing one comes with the reason its
// endpoint answers 503.
struct Backends
{
    std::shared_ptr<ChatModel> chat;
    std::string chat_missing;
    std::unique_ptr<Translator> translator;
    std::string translator_missing;
    std::string chain_name; // "baidu,llm", part of every cache key
    // Shared with the llm translator, which keeps its pieces there; null: off.
    std::shared_ptr<TranslationCache> cache;
};

class Service : public ExchangeHost, public ChainEvents
{
public:
    // in_flight: requests the server is serving, read at each /metrics scrape.
    Service(const Config &config, std::function<size_t()> in_flight);

    // Set once before the server starts.
    void set_backends(Backends backends);
    BackendHealth &health() { return health_; }
    const Backends &backends() const { return backends_; }

    // ExchangeHost
    std::optional<Reply> admit(Route route, const RequestHead &head) override;
    std::variant<Reply, std::shared_ptr<CallHandle>> serve(Route route, const std::string &body,
                                                           CallObserver observer) override;
    Reply reply_for(const CallResult &result, Route route) override;
    void finished(Route route, int code) override;

    // ChainEvents: every vendor's call and probe, for /metrics and /healthz.
    void attempted(const std::string &vendor, const CallResult &r, std::chrono::duration<double> took) override;
    void fell_back(const std::string &from) override;
    void probed(const std::string &vendor, ProbeResult r) override;

private:
    std::variant<Reply, std::shared_ptr<CallHandle>> translate(const nlohmann::json &request, CallObserver observer);
    std::variant<Reply, std::shared_ptr<CallHandle>> improve(const nlohmann::json &request, CallObserver observer);
    Reply healthz() const;
    Reply metrics() const;

    const Config &config_;
    std::function<size_t()> in_flight_;
    Backends backends_;
    std::shared_ptr<TranslationCache> cache_; // null: off
    Metrics metrics_;
    BackendHealth health_;
};

} // namespace ondrel::gw
