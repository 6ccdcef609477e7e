/*
 * Assembles the gateway from its configuration and controls its life cycle. Construction builds
 * the back-ends, hands them to the service and connects the optional shared store; start() then
 * opens the server, logs the configuration and may probe the back-ends on a separate thread. The
 * event loop is shared by the server, the chat model and the translators, so stop() takes things
 * down in a fixed order and destroys the loop last. The remaining methods pass through to the
 * service, server or loop.
 */
#include "gateway.h"

#include "api/service.h"
#include "chat/chat_model.h"
#include "config/summary.h"
#include "server/server.h"
#include "translate/chain.h"
#include "translate/vendor.h"
#include "transport/event_loop.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace ondrel::gw {

// Member order matters: log reads cfg, and loop, service and server each use members declared
// above them. Destruction runs in reverse.
struct Gateway::Impl
{
    Config cfg;
    Log log;
    // Every back-end call runs here; it outlives the server and is stopped
    // before the back-ends its callbacks point into.
    std::unique_ptr<EventLoop> loop = std::make_unique<EventLoop>(log);
    // The lambda names server, which is constructed after service, so it must not be called until
    // Impl's members are built.
    Service service{cfg, [this] { return server.in_flight(); }};
    Server server{cfg, service, *loop, log};

    // The shared cache, when ONDREL_REDIS_URL names one; stopped before the
    // loop its lookups report to.
    std::unique_ptr<RedisStore> store;

    std::thread probe_thread;
    std::mutex stop_mutex;
    int port = -1;

    explicit Impl(Config c) : cfg(std::move(c)), log(cfg.log_sink)
    {
        service.set_backends(build_backends());
        std::string why;
        const auto url = parse_redis_url(cfg.redis_url, &why);
        // Health is told whether a shared store is configured before the early return, so this is
        // set in both cases. Without a usable URL, store stays null and no shared cache is
        // attached.
        service.health().set_shared_store(url.has_value());
        if (!url)
            return;
        // The connect timeout is capped at one second: a configured 5 s becomes 1 s, while 300 ms
        // stays 300 ms.
        RedisStoreSettings settings{
            *url, std::min<std::chrono::milliseconds>(cfg.timing.connect_timeout, std::chrono::seconds(1)),
            cfg.timing.shared_retry_max, cfg.timing.shared_command_timeout};
        store = std::make_unique<RedisStore>(std::move(settings), log,
                                             [this](bool ok) { service.health().shared_store_state(ok); });
        service.set_shared_cache(store.get(), loop.get());
    }

    // Back-ends that cannot be built leave a null pointer and a reason text rather than stopping
    // construction, so the gateway can start and answer 503 for them.
    Backends build_backends()
    {
        Backends b;
        // A size of 0 leaves the cache pointer null, which is then handed to each translator as it
        // is.
        if (cfg.cache_bytes > 0)
            b.cache = std::make_shared<TranslationCache>(cfg.cache_bytes, cfg.cache_ttl, cfg.clock);
        std::string chat_off;
        b.chat = make_chat_model(cfg, *loop, log, &chat_off);
        if (!b.chat)
            b.chat_missing = "chat back-end not configured (" + chat_off + ")";
        if (!cfg.llm_url.empty())
            service.health().set_chat(cfg.llm_model, b.chat != nullptr);

        // Each vendor of the chain is built on its own; every one of them gets
        // a name in the log line, and a chain falls back along them.
        // One bound on chat calls for every request of every user, shared by turns.
        auto chat_slots = std::make_shared<CallSlots>(
            cfg.llm_max_calls, [this](const std::string &user, std::chrono::duration<double> waited) {
                service.queue_waited(user, waited);
            });
        std::vector<ChainTranslator::Link> links;
        bool any = false;
        for (const std::string &name : cfg.translators) {
            const Vendor *vendor = find_vendor(name);
            // An unknown name still becomes a link, with no translator and its own reason, so one
            // misspelt entry does not disable the rest of the chain.
            BuiltTranslator built = vendor
                ? build_translator(*vendor, cfg, *loop, log, b.chat, chat_off, b.cache, chat_slots)
                : BuiltTranslator{nullptr, "unknown translator " + name};
            // The pointer is tested here and on the next line before it is moved into links;
            // afterwards it would be null.
            service.health().add_translator(name, built.translator != nullptr);
            any = any || built.translator;
            links.push_back({name, std::move(built.translator), std::move(built.missing)});
        }
        // With nothing built, no chain is created and the reasons are joined, for example "first
        // reason; second reason". One working engine is enough to get past this.
        if (!any) {
            for (const auto &link : links)
                b.translator_missing += (b.translator_missing.empty() ? "" : "; ") + link.missing;
            return b;
        }
        // The name lists the chain as configured, including entries that could not be built.
        for (const std::string &name : cfg.translators)
            b.chain_name += (b.chain_name.empty() ? "" : ",") + name;
        BreakerSettings breaker{cfg.timing.breaker_failures, cfg.timing.breaker_cooldown, cfg.clock};
        b.translator = std::make_unique<ChainTranslator>(std::move(links), std::move(breaker), &service);
        return b;
    }

    void report_configuration()
    {
        const Backends &b = service.backends();
        if (!b.chat_missing.empty())
            log.line(b.chat_missing + "; /gcloud/gpt answers 503");
        if (!b.translator_missing.empty())
            log.line(b.translator_missing + "; /gcloud/translate answers 503");
    }

    void probe()
    {
        const Backends &b = service.backends();
        // One deadline covers both probes: time spent on the chat model is no longer available to
        // the translators.
        const auto deadline = Clock::now() + cfg.timing.probe_timeout;
        if (b.chat) {
            const ProbeResult r = b.chat->probe(log, deadline);
            service.health().chat_probe(r);
            service.health().translator_probe("llm", r); // translation through the same model
        }
        if (b.translator)
            b.translator->probe(log, deadline);
    }
};

Gateway::Gateway(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Gateway::~Gateway()
{
    // Makes destruction without an explicit stop() work; after an earlier stop() the null and
    // joinable checks there skip what is already gone.
    stop();
}

// Returns the port, or -1 if the server did not start, in which case nothing is logged or probed.
// The port is stored first because summary() reads it.
int Gateway::start()
{
    Impl &d = *impl_;
    d.port = d.server.start();
    if (d.port < 0)
        return -1;
    d.log.line(summary());
    d.report_configuration();
    // Runs on its own thread so that slow back-ends do not delay start(); stop() joins it, which
    // keeps the captured reference valid.
    if (d.cfg.startup_check)
        d.probe_thread = std::thread([&d] { d.probe(); });
    return d.port;
}

void Gateway::stop()
{
    Impl &d = *impl_;
    // Concurrent calls take turns, so two threads cannot both join the probe thread or reset the
    // loop.
    std::lock_guard<std::mutex> lock(d.stop_mutex);
    // The server goes first so that no new requests arrive, then the store, whose lookups report
    // to the loop. The loop is closed before the join, or the join could wait for a probe that
    // nothing ends, and it is destroyed only after that thread has finished.
    d.server.stop();
    if (d.store)
        d.store->stop();
    if (d.loop)
        d.loop->close(); // also ends a start-up probe still waiting
    if (d.probe_thread.joinable())
        d.probe_thread.join();
    d.loop.reset();
}

size_t Gateway::timers_pending() const
{
    // Valid only until stop(), which destroys the loop read here.
    return impl_->loop->timers();
}

bool Gateway::reload_client_keys(std::string *why)
{
    // Without a key file there is nothing to reload, and that counts as success.
    if (impl_->cfg.client_keys_file.empty())
        return true;
    std::string warning;
    if (!impl_->service.reload_keys(why, &warning))
        return false;
    // A warning comes with a successful reload and goes to the log; a failure is reported to the
    // caller through why.
    if (!warning.empty())
        impl_->log.line(warning);
    return true;
}

bool Gateway::reload_glossary(std::string *why)
{
    return impl_->service.reload_glossary(why);
}

std::string Gateway::glossary_summary() const
{
    return impl_->service.glossary_summary();
}

size_t Gateway::client_key_count() const
{
    return impl_->service.user_count();
}

void Gateway::drain()
{
    // /healthz turns first: a connection the server still reads gets 503.
    impl_->service.drain();
    impl_->server.drain();
}

size_t Gateway::in_flight() const
{
    return impl_->server.in_flight();
}

std::string Gateway::summary() const
{
    std::string s = startup_summary(impl_->cfg, impl_->port);
    // The glossary part is added only when there is one, so the line does not end in an empty
    // clause.
    if (const std::string g = impl_->service.glossary_summary(); !g.empty())
        s += "; " + g + glossary_reach(impl_->cfg);
    return s;
}

} // namespace ondrel::gw
