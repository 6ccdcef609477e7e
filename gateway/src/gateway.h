#pragma once
// The gateway assembled: the event loop, the chat model and the vendors the
// configuration names, the app's protocol on top, and the server in front.
// Embeddable so tests can run it on a free port.

#include "config/config.h"

#include <memory>
#include <string>

namespace ondrel::gw {

class Gateway
{
public:
    // The config is taken as is; run validate() first where that matters.
    explicit Gateway(Config config);
    ~Gateway(); // stops the server and waits for it
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Binds, starts serving on a thread of its own and returns the bound port
    // (useful with port 0), or -1 when the address cannot be bound.
    int start();
    // Idempotent; waits for requests in progress to finish.
    void stop();

    // Reads the client keys file again (no-op without one); false with *why
    // when it is unusable, and the keys read before stay.
    bool reload_client_keys(std::string *why);
    size_t client_key_count() const;
    // Reads the glossaries again (no-op without any), for the users read
    // last; false with *why when one is unusable, and those read before stay.
    bool reload_glossary(std::string *why);
    // "glossary: 120 entries (3 users' own)"; empty without one.
    std::string glossary_summary() const;

    // /healthz answers 503 "draining"; stops taking connections and closes the
    // idle ones; the requests under way go on (see in_flight), their replies
    // with "Connection: close".
    void drain();
    size_t in_flight() const;

    // The start-up line: where it listens, which back-ends, no secrets.
    std::string summary() const;
    // Timers waiting on the back-end loop: none may outlive the request or
    // connection it was set for (tests).
    size_t timers_pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondrel::gw
