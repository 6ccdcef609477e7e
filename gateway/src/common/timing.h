#pragma once
// The gateway's deadlines and pauses: what every layer may be handed, with
// the shipped values; tests shorten them through Config::timing.

#include <chrono>

namespace ondrel::gw {

struct Timing
{
    // Bounds the TCP (and TLS) set-up of each upstream attempt.
    std::chrono::milliseconds connect_timeout{10000};
    // No byte from the back-end for this long ends a call with 504. Kept below
    // the app's own waits (30 s and 60 s, each restarted by any byte) so the app
    // always gets an answer with a code rather than a time-out.
    std::chrono::milliseconds translate_idle{25000};
    std::chrono::milliseconds chat_idle{55000};
    // Before the chat model's first byte, this instead: a model server loading
    // its model (20-60 s for a 7B one) or with every slot busy sends nothing.
    // The app's connection is kept alive meanwhile.
    std::chrono::milliseconds first_byte{120000};
    // Dedicated translation vendors (all but llm) answer in seconds: one
    // call's whole budget.
    std::chrono::milliseconds vendor_deadline{25000};
    // Longest a streamed call may run, however steadily the back-end writes.
    std::chrono::milliseconds call_cap{600000};
    // An answer not ready by then goes out as a streamed 200 whose body starts
    // with white space (one space per keep-alive tick while the back-end makes
    // progress) and ends with the usual JSON object.
    std::chrono::milliseconds commit_after{5000};
    std::chrono::milliseconds keepalive_interval{5000};
    // Pause before the single retry when the upstream gave no Retry-After.
    std::chrono::milliseconds retry_pause{500};
    // The app's side of the connection: idle time-out while reading or writing,
    // and deadlines for a whole request head and a whole body, which a client
    // sending a byte at a time cannot stretch.
    std::chrono::seconds client_timeout{10};
    std::chrono::milliseconds head_deadline{10000};
    std::chrono::milliseconds body_deadline{30000};
    // A translator in a chain that failed this many times in a row without
    // answering is skipped for the cool-down.
    unsigned breaker_failures = 3;
    std::chrono::milliseconds breaker_cooldown{30000};
    // Start-up reachability probe: kept short, it only informs the log.
    std::chrono::milliseconds probe_timeout{3000};
    // --check tries every back-end within this, all together.
    std::chrono::milliseconds check_bound{60000};
    // The factor scale() applied; the vendors' documented rates and waits,
    // fixed in their code, follow it.
    double scale = 1.0;
    // The window ONDREL_USER_RPM counts requests in.
    std::chrono::milliseconds rate_window{60000};
    // On SIGTERM, how long calls under way may take to finish.
    std::chrono::milliseconds drain{120000};
    // A lookup in the shared cache not answered by then is a miss: Redis on
    // the same network answers in a millisecond, a back-end call takes seconds.
    std::chrono::milliseconds shared_lookup{80};
    // Reconnecting to Redis: pauses grow up to this.
    std::chrono::milliseconds shared_retry_max{5000};
    // A Redis command unanswered this long marks the shared store failing, as
    // if Redis were down, until it answers again.
    std::chrono::milliseconds shared_command_timeout{1000};
};

} // namespace ondrel::gw
