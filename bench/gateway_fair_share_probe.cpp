// One gateway, two users of one keys file, the shipped bound of 4 chat calls
// at once (ONDREL_LLM_MAX_CALLS=4 here) against a paced fake model with room
// for all of them, without the cache: a short text of three pieces from "light", alone and then
// while "heavy" keeps eight long texts (twelve pieces each) in flight.
//
//   gateway_fair_share_probe [CHARS_PER_SECOND] [RUNS]   (default 2000, 7)
//
// Prints one line per figure and "RESULT fair_share: PASS|FAIL" last.

#include "api/client_keys.h"
#include "support/fake_upstream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ondrel::gw;
using namespace ondrel::gw::test;

namespace {

// n paragraphs of 415 characters: each one piece of the shipped 600.
std::string text_of(const std::string &who, int n)
{
    std::string text;
    for (int p = 0; p < n; ++p) {
        std::string para;
        for (int s = 0; para.size() < 415; ++s)
            para += who + " paragraph " + std::to_string(p + 1) + " sentence " + std::to_string(s + 1)
                + " says a little more about the subject. ";
        para.resize(415);
        para.back() = '.';
        text += (p ? "\n\n" : "") + para;
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const double cps = argc > 1 ? std::atof(argv[1]) : 2000.0;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;

    char path[] = "/tmp/ondrel-fair-keys-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    ::unlink(path);
    std::string why;
    const auto heavy_token = add_client_key(path, "heavy", &why);
    const auto light_token = add_client_key(path, "light", &why);
    if (!heavy_token || !light_token) {
        std::printf("keys: %s\nRESULT fair_share: FAIL\n", why.c_str());
        return 1;
    }

    FakeUpstream llm(0, 64);
    ChatPace pace;
    pace.slots = 32;
    pace.chars_per_second = cps;
    pace.chars_per_event = 32;
    // The question for a text's names is the whole text (longer than a
    // piece); a model answers it with a short object, pieces in full.
    pace.answer = [](const std::string &user) {
        if (user.size() > 600)
            return std::string("{}");
        std::string out = user;
        for (char &c : out)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    };
    llm.pace_chat(pace);

    Config c;
    c.llm_url = llm.url("/v1");
    c.llm_model = "m";
    c.startup_check = false;
    c.llm_max_calls = 4;
    c.cache_bytes = 0; // every run asks the model again
    c.client_keys_file = path;
    c.log_sink = [](const std::string &) {};
    RunningGateway gw(c);

    const httplib::Headers heavy{{"Authorization", "Bearer " + heavy_token->token}};
    const httplib::Headers light{{"Authorization", "Bearer " + light_token->token}};
    const std::string short_text = text_of("light", 3);
    auto light_once = [&] {
        const auto t = std::chrono::steady_clock::now();
        const auto r = gw.post_json("/gcloud/translate", {{"content", short_text}, {"target", "zh-cn"}}, light);
        const json j = reply_json(r);
        return std::make_pair(seconds_since(t), j.is_object() && j.value("code", 0) == 200);
    };

    bool ok = true;
    std::vector<double> alone;
    for (int i = 0; i < runs; ++i) {
        auto [s, good] = light_once();
        alone.push_back(s);
        ok = ok && good;
    }

    // Heavy keeps eight long texts in flight for as long as light measures.
    std::atomic<bool> stop{false};
    std::atomic<int> heavy_done{0}, heavy_failed{0};
    std::vector<std::thread> heavies;
    for (int t = 0; t < 8; ++t)
        heavies.emplace_back([&, t] {
            const std::string long_text = text_of("heavy" + std::to_string(t), 12);
            while (!stop) {
                const json j = reply_json(
                    gw.post_json("/gcloud/translate", {{"content", long_text}, {"target", "zh-cn"}}, heavy));
                ++(j.is_object() && j.value("code", 0) == 200 ? heavy_done : heavy_failed);
            }
        });
    // Until the bound is full and pieces queue behind it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (llm.writing() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> loaded;
    for (int i = 0; i < runs; ++i) {
        auto [s, good] = light_once();
        loaded.push_back(s);
        ok = ok && good;
    }
    stop = true;
    for (auto &t : heavies)
        t.join();
    ::unlink(path);

    const double a = median(alone), l = median(loaded);
    const double worst = *std::max_element(loaded.begin(), loaded.end());
    const double piece = 415.0 / cps;
    std::printf("pace: %.0f chars/s per answer, one piece %.2f s, max calls 4, runs %d\n", cps, piece, runs);
    std::printf("light alone: median %.3f s\n", a);
    std::printf("light beside heavy: median %.3f s = %.2fx, worst %.3f s = %.2fx\n", l, l / a, worst, worst / a);
    std::printf("heavy texts: done %d failed %d\n", heavy_done.load(), heavy_failed.load());
    const bool pass = ok && heavy_failed == 0 && l / a <= 2.5;
    std::printf("ratio: loaded/alone %.2f (goal <= 2.5)\n", l / a);
    std::printf("RESULT fair_share: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
