#pragma once
// What /healthz tells about each back-end: the chat model and every vendor
// of the chain, by name, with the outcome of its latest call or start-up
// probe. Names and states only: no URL, key or back-end message (those may
// carry credentials or the user's text, and /healthz is open).

#include "transport/call.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace ondrel::gw {

class BackendHealth
{
public:
    // Translators in chain order; a null-configured one reads "off".
    void add_translator(const std::string &name, bool configured);
    // model empty: no chat back-end.
    void set_chat(const std::string &model, bool configured);

    // Redis holding the shared cache: configured or not, then reachable or failing.
    void set_shared_store(bool configured);
    void shared_store_state(bool ok);

    // The outcome of a call: code 200 is "ok", anything else "failing" with it.
    void translator_call(const std::string &name, int code, Reason reason = Reason::None);
    void chat_call(int code, Reason reason = Reason::None);
    // A probe that could not tell leaves the state as it is.
    void translator_probe(const std::string &name, ProbeResult r);
    void chat_probe(ProbeResult r);

    // {"chat": {"model","state"} or null, "translators": [{"name","state"[,"code"][,"reason"]}],
    //  "shared_store": {"name": "redis", "state"} or null};
    // "reason" is one word of reason_word(), never a back-end message.
    nlohmann::json to_json() const;

private:
    struct Entry
    {
        std::string name;
        bool configured = false;
        enum class State { Unchecked, Ok, Failing } state = State::Unchecked;
        int code = 0; // of the failure, when a call gave one
        Reason reason = Reason::None;
    };
    static void apply_call(Entry &e, int code, Reason reason);
    static void apply_probe(Entry &e, ProbeResult r);
    static nlohmann::json entry_json(const Entry &e, const char *name_key);

    mutable std::mutex mutex_;
    std::vector<Entry> translators_;
    Entry chat_;
    Entry store_;
};

} // namespace ondrel::gw
