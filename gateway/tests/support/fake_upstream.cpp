/*
 * Runs the two ends of a gateway test inside the test process: an HTTP server that plays the
 * back-end, and a real gateway on a free loopback port with its log captured. A request reaches
 * serve(), which hands it to serve_chat() once a chat pace is set and it is a POST, and otherwise
 * answers from the script or the model list. Handlers and the waiting test share one mutex and one
 * condition variable: state changes under the lock, then a notify wakes the waiters. release()
 * ends the handlers' waits, which shutdown depends on. The free functions build chat replies,
 * event streams and configurations.
 */
#include "support/fake_upstream.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/socket.h>

namespace ondrel::gw::test {

namespace {
// A peer closing early must fail a write, not kill the test binary.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
} // namespace

// The descriptor exists only once the server creates its socket, so the option callback stores it
// then; construct this before binding. The value is shared with the callback, which may outlive
// this object.
ListenBacklog::ListenBacklog(httplib::Server &server) : fd_(std::make_shared<std::atomic<int>>(-1))
{
    auto fd = fd_;
    server.set_socket_options([fd](socket_t sock) {
        // This callback replaces the library's own, so address reuse has to be set here again.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        fd->store(sock);
    });
}

// Calling listen() again on a listening socket just changes its queue length. Before the socket
// exists the descriptor is -1 and nothing happens.
void ListenBacklog::raise(int backlog) const
{
    const int sock = fd_->load();
    if (sock >= 0)
        ::listen(sock, backlog);
}

std::string Recorded::header(const std::string &name) const
{
    // A missing header and an empty one both come back as an empty string.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FakeUpstream::FakeUpstream(int port, int threads)
{
    start(port, threads);
}

void FakeUpstream::start(int port, int threads)
{
    // The server takes ownership of the pool. A connection keeps its worker while it is served, so
    // `threads` also limits how many replies can hang or stream at once.
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    if (port == 0) {
        port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
        port_ = port;
    }
    if (port_ <= 0)
        throw std::runtime_error("fake upstream cannot bind");
    // Has to follow the bind, which creates the socket and so fills in the descriptor.
    backlog_.raise();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so hand out only a fake
    // that can be stopped; a loop that never starts fails the test instead.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("fake upstream did not start");
        std::this_thread::sleep_for(1ms);
    }
}

// The order matters: release() wakes handlers that are hanging or pausing, because the accept
// thread waits for its workers before it ends. Without it, join() could block for as long as a
// handler does.
FakeUpstream::~FakeUpstream()
{
    release();
    server_.stop();
    thread_.join();
}

std::string FakeUpstream::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Starts again at the first reply. The list must hold at least one, since serve() repeats the last
// one when the script runs out.
void FakeUpstream::script(std::vector<Canned> replies)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(replies);
    next_ = 0;
}

std::vector<Recorded> FakeUpstream::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeUpstream::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

Recorded FakeUpstream::last() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? Recorded{} : requests_.back();
}

// Requests are recorded before they are answered, so true means that `n` have arrived, not that
// they have their replies. Earlier requests count too.
bool FakeUpstream::wait_for(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeUpstream::release()
{
    {
        // Set under the lock, so that a waiter that has just tested the flag cannot miss the
        // wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

size_t FakeUpstream::abandoned() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

bool FakeUpstream::wait_for_abandoned(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return abandoned_ >= n; });
}

// True when the whole time has passed, false when release() cut it short. Other notifications on
// the shared condition only test the flag again and do not shorten the pause.
bool FakeUpstream::pause(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return released_; });
}

// Once set, a GET whose path ends in /models gets this reply and uses up no step of the script.
void FakeUpstream::models(Canned reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    models_ = std::move(reply);
}

// Switches POST requests from the script to serve_chat(). Each request copies the pace when it
// arrives, so a change does not touch answers already under way.
void FakeUpstream::pace_chat(ChatPace pace)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pace_ = std::move(pace);
}

std::vector<std::string> FakeUpstream::user_messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_messages_;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts.
size_t FakeUpstream::user_chars() const
{
    size_t n = 0;
    for (const std::string &m : user_messages())
        for (unsigned char c : m)
            n += (c & 0xC0) != 0x80;
    return n;
}

size_t FakeUpstream::peak_writing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_writing_;
}

size_t FakeUpstream::writing() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writing_;
}

// Waits for exactly `n`, so 0 can be used to wait for all answers to end. A number passed through
// only briefly may be missed.
bool FakeUpstream::wait_for_writing(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writing_ == n; });
}

// Records the request, may refuse it, then waits for a slot and streams the answer. Whoever takes
// a slot must give it back on every path, or later requests wait until release().
void FakeUpstream::serve_chat(const httplib::Request &req, httplib::Response &res)
{
    // Bad JSON gives a discarded value instead of an exception; it is no object, so the user text
    // stays empty.
    const json body = json::parse(req.body, nullptr, false);
    std::string user;
    // Each match overwrites the one before, so the last user message is the one answered.
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
        for (const json &m : body["messages"])
            if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                user = m["content"].get<std::string>();
    ChatPace pace;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(Recorded{req.method, req.path, req.body, req.headers, req.remote_port, req.target});
        user_messages_.push_back(user);
        pace = *pace_;
    }
    changed_.notify_all();
    // A refusal comes after the recording but before the slot: it shows in the counts of requests,
    // never in those of writers.
    if (!pace.fail_on.empty() && user.find(pace.fail_on) != std::string::npos) {
        res.status = pace.fail_status;
        res.set_content(R"({"error":{"message":"piece refused"}})", "application/json");
        return;
    }
    // The server's queue: no byte until a slot is free.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return released_ || writing_ < pace.slots; });
        if (released_) {
            res.status = 500;
            return;
        }
        // Raised under the same lock that saw a free slot, so two requests cannot both take the
        // last one.
        peak_writing_ = std::max(peak_writing_, ++writing_);
        // With gather at 3, the first two writers wait below until the third makes writing_ 3;
        // then all go on. The flag stays set, so later answers do not wait.
        gathered_ = gathered_ || writing_ >= pace.gather;
        changed_.notify_all();
        // Bounded only so that a gateway that never sends that many at once fails
        // instead of hanging; once given up, no later answer waits again.
        changed_.wait_for(lock, pace.gather_for, [&] { return released_ || gathered_; });
        gathered_ = true;
    }
    // A model being loaded: not even the head goes out before it is ready.
    if (pace.first_byte.count() > 0 && !pause(pace.first_byte)) {
        {
            // free_slot does not exist yet at this point, so the slot is given back by hand.
            std::lock_guard<std::mutex> lock(mutex_);
            --writing_;
        }
        changed_.notify_all();
        res.status = 500;
        return;
    }
    // Without an answer function the reply is the user's text with ASCII letters in upper case;
    // other bytes stay as they are, so UTF-8 survives.
    std::string answer = pace.answer ? pace.answer(user) : user;
    if (!pace.answer)
        for (char &c : answer)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    // The delay per event follows from the rate: 4 characters per event at 200 per second is 1000
    // * 4 / 200 = 20 ms. Fractions are cut off, and a rate of 0 means no delay.
    std::vector<Piece> pieces = sse_answer(
        answer, pace.chars_per_event,
        std::chrono::milliseconds(
            pace.chars_per_second > 0 ? static_cast<long>(1000.0 * pace.chars_per_event / pace.chars_per_second) : 0));
    // Held by pointer because the provider runs after this function has returned and may be
    // copied; all copies must advance the same position.
    auto next = std::make_shared<size_t>(0);
    // The slot is free once the answer is written, before the gateway can read its end
    // and start another: counted later, the same slot would seem taken twice.
    auto slot = std::make_shared<std::atomic<bool>>(true);
    // Called before the last piece and again when the response is finished or broken off. The
    // exchange lets only the first call lower writing_.
    auto free_slot = [this, slot] {
        if (!slot->exchange(false))
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --writing_;
        }
        changed_.notify_all();
    };
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, pieces, next, free_slot](size_t, httplib::DataSink &sink) {
            // Reached on the call after the last piece: only then is the closing chunk sent.
            if (*next == pieces.size()) {
                sink.done();
                return true;
            }
            const Piece &p = pieces[(*next)++];
            if (p.delay.count() > 0 && !pause(p.delay))
                return false;
            // `next` has already moved on, so this holds for the last piece only.
            if (*next == pieces.size())
                free_slot();
            if (!sink.is_writable() || !sink.write(p.bytes.data(), p.bytes.size())) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++abandoned_;
                }
                changed_.notify_all();
                return false;
            }
            return true;
        },
        [free_slot](bool) { free_slot(); });
}

void FakeUpstream::serve(const httplib::Request &req, httplib::Response &res)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pace_ && req.method == "POST") {
            // serve_chat() takes the same mutex itself, so holding it here would deadlock.
            lock.unlock();
            serve_chat(req, res);
            return;
        }
    }
    // Copied out under the lock, so the waits and writes below hold up neither other requests nor
    // a new script.
    Canned reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(Recorded{req.method, req.path, req.body, req.headers, req.remote_port, req.target,
                                     std::chrono::steady_clock::now()});
        // 7 is the length of "/models"; testing the size first keeps the subtraction from wrapping
        // on shorter paths.
        const bool model_list = models_ && req.method == "GET" && req.path.size() >= 7
            && req.path.compare(req.path.size() - 7, 7, "/models") == 0;
        if (model_list) {
            reply = *models_;
        } else {
            // With two replies, requests one, two and three get entries 0, 1 and 1.
            reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
        }
    }
    changed_.notify_all();

    if (reply.hang) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
        res.status = 500;
        return;
    }
    if (reply.head_delay.count() > 0 && !pause(reply.head_delay))
        return; // released: the test is over
    res.status = reply.status;
    for (const auto &h : reply.headers)
        res.set_header(h.first, h.second);
    if (reply.stream) {
        // The provider is called again after each piece; `next` walks the script.
        auto next = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(reply.content_type, [this, reply, next](size_t, httplib::DataSink &sink) {
            if (*next == reply.pieces.size()) {
                if (!reply.complete)
                    return false; // drop the connection before the last chunk
                sink.done();
                return true;
            }
            const Piece &p = reply.pieces[(*next)++];
            if (p.delay.count() > 0 && !pause(p.delay))
                return false;
            // A write that fails, or a peer that went away, means the gateway hung up.
            if (!sink.is_writable() || !sink.write(p.bytes.data(), p.bytes.size())) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++abandoned_;
                }
                changed_.notify_all();
                return false;
            }
            return true;
        });
        return;
    }
    // Sends a space every 50 ms and never ends the body before release(), so the reader keeps
    // seeing progress without ever getting an answer.
    if (reply.trickle) {
        res.set_chunked_content_provider(reply.content_type, [this](size_t, httplib::DataSink &sink) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, 50ms, [this] { return released_; })) {
                sink.done();
                return true;
            }
            // A write can block on a slow peer, and other handlers need the mutex meanwhile.
            lock.unlock();
            return sink.write(" ", 1);
        });
        return;
    }
    res.set_content(reply.body, reply.content_type);
}

// `content` is JSON rather than a string, so it can also be null or an array. Extra fields are
// applied last and replace a role or content of the same name.
std::string chat_reply(const json &content, const std::string &finish_reason, const json &extra_message_fields)
{
    json message = {{"role", "assistant"}, {"content", content}};
    for (auto it = extra_message_fields.begin(); it != extra_message_fields.end(); ++it)
        message[it.key()] = it.value();
    return json{{"id", "chatcmpl-test"},
                {"object", "chat.completion"},
                {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish_reason}}})}}
        .dump();
}

// One server-sent event; the blank line ends it. finish_reason stays null until sse_finish() sends
// the closing event.
std::string sse_delta(const json &delta)
{
    const json event = {{"id", "chatcmpl-test"},
                        {"object", "chat.completion.chunk"},
                        {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
    return "data: " + event.dump() + "\n\n";
}

std::string sse_finish(const std::string &finish_reason)
{
    const json event = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion.chunk"},
        {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", finish_reason}}})}};
    return "data: " + event.dump() + "\n\n";
}

// Cuts the text into events of `chars` code points: "héllo" by 2 gives "hé", "ll", "o" and the
// closing piece. `chars` must be at least 1, or the loop makes no headway. An empty text gives the
// closing piece alone.
std::vector<Piece> sse_answer(const std::string &text, size_t chars, std::chrono::milliseconds every)
{
    std::vector<Piece> out;
    size_t i = 0;
    while (i < text.size()) {
        // Count code points, not bytes, so no character is split.
        size_t j = i, n = 0;
        while (j < text.size() && n < chars) {
            ++j;
            while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
                ++j;
            ++n;
        }
        out.push_back({every, sse_delta({{"content", text.substr(i, j - i)}})});
        i = j;
    }
    // The finish event and the end mark share one piece, so the last piece of a list is always the
    // true end of the answer.
    out.push_back({every, sse_finish() + kSseDone});
    return out;
}

Config test_config()
{
    Config c;
    c.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free one, so gateways in parallel tests do not collide.
    c.listen_port = 0;
    c.startup_check = false;
    c.timing.connect_timeout = 2000ms;
    c.timing.translate_idle = 3000ms;
    c.timing.chat_idle = 3000ms;
    c.timing.first_byte = 3000ms;
    c.timing.vendor_deadline = 3000ms;
    c.timing.call_cap = 10000ms;
    c.timing.retry_pause = 20ms;
    c.timing.scale = 0.01; // vendors' documented rates and waits: a second takes 10 ms
    return c;
}

Config chat_test_config(const std::string &llm_url)
{
    Config c = test_config();
    c.llm_url = llm_url;
    c.llm_model = "m";
    return c;
}

// Host and port are overridden whatever the caller's config says. Client keys and glossary are
// loaded before the start, so a bad one throws before the gateway accepts anything.
RunningGateway::RunningGateway(Config config) : log_(std::make_shared<Shared>())
{
    config.listen_host = "127.0.0.1";
    config.listen_port = 0;
    // The sink holds only a weak reference, so a line logged after the shared log is gone is
    // dropped.
    std::weak_ptr<Shared> weak = log_;
    config.log_sink = [weak](const std::string &line) {
        const auto shared = weak.lock();
        if (!shared)
            return;
        std::function<void(const std::string &)> tap;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // Copied so that it runs without the lock: a tap may then read the log or replace
            // itself without a deadlock.
            tap = shared->tap;
        }
        if (tap)
            tap(line);
        {
            // Stored after the tap has run, so a test woken by wait_for_log() knows that the tap
            // has seen that line.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->lines.push_back(line);
        }
        shared->changed.notify_all();
    };
    gateway_ = std::make_unique<Gateway>(config);
    if (std::string why; !gateway_->reload_client_keys(&why))
        throw std::runtime_error("client keys: " + why);
    if (std::string why; !gateway_->reload_glossary(&why))
        throw std::runtime_error("glossary: " + why);
    port_ = gateway_->start();
    if (port_ <= 0)
        throw std::runtime_error("gateway did not start");
}

RunningGateway::~RunningGateway()
{
    gateway_->stop();
}

void RunningGateway::set_log_tap(std::function<void(const std::string &)> tap)
{
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->tap = std::move(tap);
}

// Each call opens its own connection. The 20 s wait is longer than the 10 s call cap in
// test_config(), so a slow call can end in the gateway's own reply.
httplib::Result RunningGateway::post(const std::string &path, const std::string &body, const httplib::Headers &headers)
{
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    client.set_tcp_nodelay(true);
    return client.Post(path.c_str(), headers, body, "application/json");
}

httplib::Result RunningGateway::get(const std::string &path, const httplib::Headers &headers)
{
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    client.set_tcp_nodelay(true);
    return client.Get(path.c_str(), headers);
}

std::vector<std::string> RunningGateway::log_lines() const
{
    std::lock_guard<std::mutex> lock(log_->mutex);
    return log_->lines;
}

std::string RunningGateway::log_text() const
{
    std::string all;
    for (const auto &l : log_lines())
        all += l + "\n";
    return all;
}

bool RunningGateway::wait_for_log(const std::string &needle, std::chrono::milliseconds timeout) const
{
    return wait_for_log_count(needle, 1, timeout);
}

// Counts matching lines, not matches within a line, over the whole log, so lines written before
// the call count as well.
bool RunningGateway::wait_for_log_count(const std::string &needle, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(log_->mutex);
    return log_->changed.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const auto &l : log_->lines)
            seen += l.find(needle) != std::string::npos;
        return seen >= n;
    });
}

// Null when there was no reply, a discarded value when the body is not JSON; neither throws here.
json reply_json(const httplib::Result &r)
{
    if (!r)
        return json();
    return json::parse(r->body, nullptr, false);
}

} // namespace ondrel::gw::test
