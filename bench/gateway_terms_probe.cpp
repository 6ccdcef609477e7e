// Names and terms across the pieces of a long translation, against a paced
// fake model that behaves as real ones do with names: it renders a name the
// way its context shows, left alone it may render it another way in each
// call, and asked for a JSON object of a text's names it answers one. A
// 5,000-character Chinese story in twelve paragraphs with ten recurring
// names, three of them in a glossary, is translated
//   - in pieces one after another (the reference time),
//   - in pieces at once without the question for the terms (as before),
//   - in pieces at once after the question (as shipped).
// The gateway runs in this process with its shipped timings; the model writes
// CHARS_PER_SECOND characters a second per answer and reads a prompt twenty
// times as fast.
//
//   gateway_terms_probe [CHARS_PER_SECOND]   (default 1000)
//
// Prints one line per figure and "RESULT terms: PASS|FAIL" last.

#include "support/fake_upstream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace ondrel::gw;
using namespace ondrel::gw::test;

namespace {

struct Name
{
    std::string chinese;
    std::vector<std::string> renderings; // the model's favourite first
};

const std::vector<Name> kNames = {
    {"林晓月", {"Lin Xiaoyue", "Xiaoyue Lin"}},
    {"陈默", {"Chen Mo", "Mo Chen"}},
    {"星河计划", {"Project Galaxy", "Xinghe Plan"}},
    {"梯度裁剪", {"gradient clipping", "gradient cropping"}},
    {"青石镇", {"Qingshi Town", "Bluestone Town"}},
    {"周教授", {"Professor Zhou", "Prof. Zhou"}},
    {"灯塔实验室", {"Lighthouse Lab", "Beacon Lab"}},
    {"赵一鸣", {"Zhao Yiming", "Yiming Zhao"}},
    {"注意力机制", {"attention mechanism", "attention module"}},
    {"白鹭湾", {"Egret Bay", "Bailu Bay"}},
};

// What the glossary pins: three of the names, each not the model's favourite.
const std::vector<std::pair<std::string, std::string>> kGlossary = {
    {"林晓月", "Lin Hsiao-yueh"}, {"星河计划", "Starstream Programme"}, {"梯度裁剪", "gradient norm clipping"}};

class PacedNameModel
{
public:
    explicit PacedNameModel(double chars_per_second) : rate_(chars_per_second)
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.Post(".*", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PacedNameModel()
    {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    struct Call
    {
        std::string system, user;
    };
    std::vector<Call> take_calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        met_.clear();
        return std::exchange(calls_, {});
    }

private:
    void serve(const httplib::Request &req, httplib::Response &res)
    {
        const json body = json::parse(req.body, nullptr, false);
        Call call;
        for (const json &m : body["messages"])
            if (m.value("role", "") == "system")
                call.system += m.value("content", "");
        call.user = body["messages"].back().value("content", "");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
        }
        std::string answer;
        if (call.system.find("JSON object") != std::string::npos) {
            json found = json::object();
            for (const Name &n : kNames)
                if (call.user.find(n.chinese) != std::string::npos)
                    found[n.chinese] = n.renderings.front();
            answer = found.dump();
        } else {
            answer = render(call);
        }
        const double seconds = static_cast<double>(call.user.size() + call.system.size()) / (20 * rate_)
            + static_cast<double>(answer.size()) / rate_;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        res.set_content(chat_reply(answer), "application/json");
    }

    std::string render(const Call &call)
    {
        std::string out = call.user;
        std::vector<const Name *> order;
        for (const Name &n : kNames)
            order.push_back(&n);
        std::sort(order.begin(), order.end(),
                  [](const Name *a, const Name *b) { return a->chinese.size() > b->chinese.size(); });
        for (const Name *n : order) {
            if (out.find(n->chinese) == std::string::npos)
                continue;
            std::string rendering;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rendering = n->renderings[met_[n->chinese]++ % n->renderings.size()];
            }
            const std::string told = "\n" + n->chinese + " = ";
            if (const size_t at = call.system.find(told); at != std::string::npos) {
                const size_t from = at + told.size();
                rendering = call.system.substr(from, call.system.find('\n', from) - from);
            }
            for (size_t at = out.find(n->chinese); at != std::string::npos;
                 at = out.find(n->chinese, at + rendering.size()))
                out.replace(at, n->chinese.size(), rendering);
        }
        return out;
    }

    double rate_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, size_t> met_;
};

size_t chars(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Twelve paragraphs of about 415 characters; every name in about five of them.
std::vector<std::string> paragraphs()
{
    const std::string filler = "这一段继续讲述他们在项目里遇到的困难和各自的想法，";
    std::vector<std::string> out;
    for (size_t p = 0; p < 12; ++p) {
        std::string text;
        for (size_t s = 0; chars(text) < 400; ++s) {
            // Four names a paragraph, a different four in the next.
            const Name &n = kNames[(p * 3 + s % 4) % kNames.size()];
            text += n.chinese + filler;
        }
        while (chars(text) > 414) { // whole characters off the end
            size_t cut = text.size() - 1;
            while ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            text.resize(cut);
        }
        out.push_back(text + "。");
    }
    return out;
}

struct Outcome
{
    double seconds = 0;
    bool ok = false;
    size_t names_two_ways = 0;
    size_t glossary_missed = 0; // occurrences of a glossary term not rendered as it says
    size_t sent_chars = 0;      // system and user messages of every call
    size_t sent_bytes = 0;
    size_t calls = 0;
    size_t stray_entries = 0; // entries told to a call whose text does not hold them
    bool paragraphs_kept = false;
};

Outcome run(PacedNameModel &model, const std::string &text, const std::string &glossary_path, unsigned parallel,
            bool terms_first)
{
    Config c = chat_test_config(model.url());
    c.timing = Timing{};
    c.cache_bytes = 0;
    c.llm_parallel = parallel;
    c.llm_terms_first = terms_first;
    c.glossary_file = glossary_path;
    c.log_sink = [](const std::string &) {};
    RunningGateway gw(c);
    model.take_calls();
    const auto start = std::chrono::steady_clock::now();
    const auto r = gw.post_json("/gcloud/translate", {{"content", text}, {"target", "en"}});
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const json reply = r ? json::parse(r->body, nullptr, false) : json();
    o.ok = reply.is_object() && reply.value("code", 0) == 200;
    const std::string out = o.ok ? reply["msg"]["translatedText"].get<std::string>() : std::string();
    for (const Name &n : kNames) {
        size_t ways = 0;
        for (const std::string &rendering : n.renderings)
            ways += out.find(rendering) != std::string::npos;
        for (const auto &g : kGlossary)
            if (g.first == n.chinese)
                ways += out.find(g.second) != std::string::npos;
        o.names_two_ways += ways > 1;
    }
    // A glossary name rendered the model's way instead is a miss.
    for (const auto &g : kGlossary)
        for (const Name &n : kNames)
            if (n.chinese == g.first)
                for (const std::string &rendering : n.renderings)
                    for (size_t at = out.find(rendering); at != std::string::npos; at = out.find(rendering, at + 1))
                        ++o.glossary_missed;
    o.paragraphs_kept = o.ok && std::count(out.begin(), out.end(), '\n') == std::count(text.begin(), text.end(), '\n');
    for (const auto &call : model.take_calls()) {
        ++o.calls;
        o.sent_chars += chars(call.system) + chars(call.user);
        o.sent_bytes += call.system.size() + call.user.size();
        if (call.system.find("JSON object") != std::string::npos)
            continue;
        for (size_t at = call.system.find("\n"); at != std::string::npos; at = call.system.find('\n', at + 1)) {
            const size_t eq = call.system.find(" = ", at);
            const size_t end = call.system.find('\n', at + 1);
            if (eq == std::string::npos || (end != std::string::npos && eq > end))
                continue;
            const std::string term = call.system.substr(at + 1, eq - at - 1);
            o.stray_entries += call.user.find(term) == std::string::npos;
        }
    }
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? std::atof(argv[1]) : 1000;
    const std::vector<std::string> p = paragraphs();
    std::string text;
    for (size_t i = 0; i < p.size(); ++i)
        text += (i ? "\n\n" : "") + p[i];
    const std::string glossary_path = "/tmp/ondrel-terms-probe-" + std::to_string(::getpid()) + ".tsv";
    {
        std::ofstream g(glossary_path);
        for (const auto &e : kGlossary)
            g << e.first << '\t' << e.second << '\n';
    }
    PacedNameModel model(rate);
    const Outcome seq = run(model, text, glossary_path, 1, false);
    const Outcome before = run(model, text, glossary_path, 4, false);
    const Outcome now = run(model, text, glossary_path, 4, true);
    std::remove(glossary_path.c_str());

    const double text_chars = static_cast<double>(chars(text));
    std::printf("text_chars: %zu\n", chars(text));
    std::printf("pieces_one_after_another_s: %.2f\n", seq.seconds);
    std::printf("pieces_at_once_without_terms_s: %.2f (%.2fx)\n", before.seconds, before.seconds / seq.seconds);
    std::printf("pieces_at_once_with_terms_s: %.2f (%.2fx)\n", now.seconds, now.seconds / seq.seconds);
    std::printf("names_two_ways_without_terms: %zu of %zu\n", before.names_two_ways, kNames.size());
    std::printf("names_two_ways_with_terms: %zu of %zu\n", now.names_two_ways, kNames.size());
    std::printf("glossary_occurrences_missed_without_terms: %zu\n", before.glossary_missed);
    std::printf("glossary_occurrences_missed_with_terms: %zu\n", now.glossary_missed);
    std::printf("calls_with_terms: %zu\n", now.calls);
    std::printf("sent_with_terms_chars: %zu (%.2fx the text)\n", now.sent_chars, now.sent_chars / text_chars);
    std::printf("sent_with_terms_bytes: %zu (%.2fx the text)\n", now.sent_bytes,
                static_cast<double>(now.sent_bytes) / static_cast<double>(text.size()));
    std::printf("sent_without_terms_chars: %zu (%.2fx the text)\n", before.sent_chars, before.sent_chars / text_chars);
    std::printf("entries_told_to_a_call_without_them: %zu\n", now.stray_entries);
    std::printf("paragraphs_kept: %s\n", now.paragraphs_kept ? "yes" : "no");
    const bool pass = seq.ok && before.ok && now.ok && now.names_two_ways == 0 && now.glossary_missed == 0
        && now.seconds <= 0.4 * seq.seconds && now.sent_chars <= 2.5 * text_chars && now.stray_entries == 0
        && now.paragraphs_kept;
    std::printf("RESULT terms: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
