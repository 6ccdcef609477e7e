/*
 * Holds the last known state of the chat model, the translators and the shared store behind one
 * mutex, and renders it as JSON. Set-up calls name the entries and say whether they are
 * configured; later calls and probes overwrite state, code and reason through two static helpers
 * that rely on their caller holding the lock. The JSON is built under the same lock, so one answer
 * does not mix an update's old and new fields.
 */
#include "api/health.h"

namespace ondrel::gw {

using nlohmann::json;

void BackendHealth::add_translator(const std::string &name, bool configured)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e;
    e.name = name;
    e.configured = configured;
    translators_.push_back(std::move(e));
}

void BackendHealth::set_chat(const std::string &model, bool configured)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chat_.name = model;
    chat_.configured = configured;
}

void BackendHealth::set_shared_store(bool configured)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_.name = "redis";
    store_.configured = configured;
}

void BackendHealth::shared_store_state(bool ok)
{
    std::lock_guard<std::mutex> lock(mutex_);
    store_.state = ok ? Entry::State::Ok : Entry::State::Failing;
}

void BackendHealth::apply_call(Entry &e, int code, Reason reason)
{
    // The three fields change together, so a success also wipes the failure before it: a 503
    // followed by a 200 leaves Ok, 0 and None.
    e.state = code == 200 ? Entry::State::Ok : Entry::State::Failing;
    e.code = code == 200 ? 0 : code;
    e.reason = code == 200 ? Reason::None : reason;
}

void BackendHealth::apply_probe(Entry &e, ProbeResult r)
{
    if (r.state == ProbeState::Unchecked)
        return;
    e.state = r.state == ProbeState::Reachable ? Entry::State::Ok : Entry::State::Failing;
    // A probe brings no status code, so the code of an earlier failed call is cleared rather than
    // shown beside the probe's reason.
    e.code = 0;
    e.reason = r.state == ProbeState::Reachable ? Reason::None : r.reason;
}

void BackendHealth::translator_call(const std::string &name, int code, Reason reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no early exit: entries sharing a name are updated together, and an unknown name
    // changes nothing.
    for (Entry &e : translators_)
        if (e.name == name)
            apply_call(e, code, reason);
}

void BackendHealth::chat_call(int code, Reason reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    apply_call(chat_, code, reason);
}

void BackendHealth::translator_probe(const std::string &name, ProbeResult r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry &e : translators_)
        if (e.name == name)
            apply_probe(e, r);
}

void BackendHealth::chat_probe(ProbeResult r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    apply_probe(chat_, r);
}

json BackendHealth::entry_json(const Entry &e, const char *name_key)
{
    json j{{name_key, e.name}};
    // Configuration wins over state, so an unconfigured entry reads "off" whatever was recorded
    // for it.
    if (!e.configured)
        j["state"] = "off";
    else if (e.state == Entry::State::Ok)
        j["state"] = "ok";
    else if (e.state == Entry::State::Failing)
        j["state"] = "failing";
    else
        j["state"] = "unchecked";
    if (e.configured && e.state == Entry::State::Failing && e.code)
        j["code"] = e.code;
    if (e.configured && e.state == Entry::State::Failing && e.reason != Reason::None)
        j["reason"] = reason_word(e.reason);
    return j;
}

json BackendHealth::to_json() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    json out;
    out["chat"] = chat_.name.empty() ? json(nullptr) : entry_json(chat_, "model");
    out["translators"] = json::array();
    for (const Entry &e : translators_)
        out["translators"].push_back(entry_json(e, "name"));
    out["shared_store"] = store_.configured ? entry_json(store_, "name") : json(nullptr);
    return out;
}

} // namespace ondrel::gw
