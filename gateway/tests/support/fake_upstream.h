#pragma once
// Test kit: a scriptable fake back-end on loopback, and the gateway started on a
// free port with short deadlines and a captured log.

#include "config/config.h"
#include "gateway.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondrel::gw::test {

using nlohmann::json;
using namespace std::chrono_literals;

struct Recorded
{
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int remote_port = 0;                        // tells connections apart
    std::string target;                         // the request line's target, query included
    std::chrono::steady_clock::time_point at{}; // when the request was whole
    std::string header(const std::string &name) const;
    json json_body() const { return json::parse(body, nullptr, false); }
};

// One write of a streamed reply: wait `delay`, then send `bytes`.
struct Piece
{
    std::chrono::milliseconds delay{0};
    std::string bytes;
};

// One canned reply. Hanging, trickling and streamed replies hold the connection
// until they end or the fake is released or destroyed, so tests never wait on
// a sleep inside the fake.
struct Canned
{
    Canned(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json")
        : status(status_),
          body(std::move(body_)),
          content_type(std::move(content_type_))
    {}
    static Canned hanging()
    {
        Canned c;
        c.hang = true;
        return c;
    }
    static Canned trickling()
    {
        Canned c;
        c.trickle = true;
        return c;
    }
    // A chunked reply written piece by piece at the pieces' pace. Without
    // `complete` the connection is dropped after the last piece, before the
    // end of the body.
    static Canned streamed(std::vector<Piece> pieces, bool complete = true,
                           std::string content_type = "text/event-stream")
    {
        Canned c(200, {}, std::move(content_type));
        c.pieces = std::move(pieces);
        c.stream = true;
        c.complete = complete;
        return c;
    }
    Canned &header(const std::string &name, const std::string &value)
    {
        headers.emplace(name, value);
        return *this;
    }

    int status;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    bool hang = false; // send nothing at all
    // Send nothing for this long, then reply (a back-end that thinks before it
    // writes its status line).
    std::chrono::milliseconds head_delay{0};
    bool trickle = false; // send the status line, then one byte every 50 ms
    bool stream = false;  // send `pieces`
    bool complete = true;
    std::vector<Piece> pieces;
};

// Server-sent events as OpenAI-compatible servers stream a chat answer.
// One event with delta fields (e.g. {"content": "Hel"}), finish_reason null.
std::string sse_delta(const json &delta);
// The last event: empty delta and a finish_reason.
std::string sse_finish(const std::string &finish_reason = "stop");
inline const std::string kSseDone = "data: [DONE]\n\n";
// `text` as content deltas of `chars` code points each, one every `every`,
// then the finish event and [DONE].
std::vector<Piece> sse_answer(const std::string &text, size_t chars, std::chrono::milliseconds every);

// A table row: what the back-end answers, and what the app must then read.
struct ReplyCase
{
    const char *name;
    std::vector<Canned> script;
    int code;
    std::string msg_contains;   // for 200: the exact text; otherwise a substring of msg
    std::string question = "q"; // what the app asks (chat replies)
};

// httplib listens with a backlog of 5 (fixed when the library was built); a
// burst of connections beyond that waits out a 1 s SYN retry. Linux lets
// listen() be called again on a listening socket to raise it.
class ListenBacklog
{
public:
    explicit ListenBacklog(httplib::Server &server); // call before binding
    void raise(int backlog = 512) const;             // call after binding

private:
    std::shared_ptr<std::atomic<int>> fd_;
};

// A chat model as a model server runs one: `slots` answers written at once
// (more requests wait in its queue and get no byte meanwhile), each at
// `chars_per_second`, after `first_byte` (a model being loaded). The answer to
// a user message is `answer` of it (default: the text in upper case, line
// breaks kept); a user message containing `fail_on` gets `fail_status`.
struct ChatPace
{
    size_t slots = 8;
    double chars_per_second = 0; // 0: the whole answer at once
    size_t chars_per_event = 8;
    std::chrono::milliseconds first_byte{0};
    std::function<std::string(const std::string &)> answer;
    std::string fail_on;
    int fail_status = 500;
    // The first answers wait (at most `gather_for`) until this many are being
    // written, so that a test sees how many run at once however slowly a busy
    // machine starts them. The gateway's first-byte limit must outlast the wait.
    size_t gather = 0;
    std::chrono::milliseconds gather_for{20000};
};

class FakeUpstream
{
public:
    // Listens on 127.0.0.1, on a free port or a given one (for "comes up
    // later" tests), serving up to `threads` connections at once.
    explicit FakeUpstream(int port = 0, int threads = 16);
    ~FakeUpstream();

    int port() const { return port_; }
    std::string url(const std::string &path = "") const;

    // Replies are served in order; the last one repeats.
    void script(std::vector<Canned> replies);
    // GET .../models answered with this (an OpenAI model list), outside the
    // script, as a chat server answers the start-up probe beside its calls.
    void models(Canned reply);
    void respond(Canned reply) { script({std::move(reply)}); }
    // POSTs answered by a paced chat model instead of the script.
    void pace_chat(ChatPace pace);

    // The user messages of chat requests, in arrival order, and their characters.
    std::vector<std::string> user_messages() const;
    size_t user_chars() const;
    // Most answers written at once, and answers being written now.
    size_t peak_writing() const;
    size_t writing() const;
    // Waits (bounded) until exactly n answers are being written.
    bool wait_for_writing(size_t n, std::chrono::milliseconds timeout = 5s) const;

    std::vector<Recorded> requests() const;
    size_t count() const;
    Recorded last() const;
    // Waits (bounded) until at least n requests arrived.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = 5s) const;
    void release();

    // Streamed replies that ended because the gateway closed the connection,
    // and a bounded wait for them.
    size_t abandoned() const;
    bool wait_for_abandoned(size_t n, std::chrono::milliseconds timeout = 5s) const;

private:
    void serve(const httplib::Request &req, httplib::Response &res);
    void serve_chat(const httplib::Request &req, httplib::Response &res);
    void start(int port, int threads);
    bool pause(std::chrono::milliseconds d); // false once released

    httplib::Server server_;
    ListenBacklog backlog_{server_};
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Canned> script_{Canned{}};
    std::optional<Canned> models_;
    size_t next_ = 0;
    std::vector<Recorded> requests_;
    bool released_ = false;
    size_t abandoned_ = 0;
    std::optional<ChatPace> pace_;
    std::vector<std::string> user_messages_;
    size_t writing_ = 0, peak_writing_ = 0;
    bool gathered_ = false;
};

// A Chat Completions reply with one choice.
std::string chat_reply(const json &content, const std::string &finish_reason = "stop",
                       const json &extra_message_fields = json::object());

// Short deadlines so time-out tests finish quickly.
Config test_config();
// The same with the chat back-end at `llm_url` and model "m".
Config chat_test_config(const std::string &llm_url);

// The gateway on 127.0.0.1 with a free port, its log captured.
class RunningGateway
{
public:
    explicit RunningGateway(Config config);
    ~RunningGateway();

    int port() const { return port_; }
    Gateway &gateway() { return *gateway_; }
    httplib::Result post(const std::string &path, const std::string &body, const httplib::Headers &headers = {});
    httplib::Result post_json(const std::string &path, const json &body, const httplib::Headers &headers = {})
    {
        return post(path, body.dump(), headers);
    }
    httplib::Result get(const std::string &path, const httplib::Headers &headers = {});

    std::vector<std::string> log_lines() const;
    std::string log_text() const;
    // Waits (bounded) for a log line containing `needle`.
    bool wait_for_log(const std::string &needle, std::chrono::milliseconds timeout = 5s) const;
    // Waits (bounded) for at least n log lines containing `needle`.
    bool wait_for_log_count(const std::string &needle, size_t n, std::chrono::milliseconds timeout = 5s) const;

private:
    struct Shared
    {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<std::string> lines;
        std::function<void(const std::string &)> tap;
    };
    std::shared_ptr<Shared> log_;
    std::unique_ptr<Gateway> gateway_;
    int port_ = -1;

public:
    // Called with every log line on the logging thread, before it is stored.
    void set_log_tap(std::function<void(const std::string &)> tap);
    // Timers waiting on the gateway's loop.
    size_t timers() const { return gateway_->timers_pending(); }
};

// The reply as the app's service client reads it: {"code": N, "msg": ...}.
json reply_json(const httplib::Result &r);

} // namespace ondrel::gw::test
