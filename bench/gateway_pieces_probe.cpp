// Long translations through the chat model, against a paced fake model server
// (8 slots, 80 characters per second per answer): a 5,000-character text of
// twelve paragraphs sent as one request (as before pieces), in pieces at once, through a server with one slot, and again after one paragraph
// changed. The gateway runs in this process with its shipped timings.
//
//   gateway_pieces_probe [CHARS_PER_SECOND]   (default 80)
//
// Prints one line per figure and "RESULT pieces: PASS|FAIL" last.

#include "support/fake_upstream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ondrel::gw;
using namespace ondrel::gw::test;

namespace {

// Twelve paragraphs of about 415 characters, 5,000 in all with their separators.
std::vector<std::string> paragraphs()
{
    std::vector<std::string> out;
    for (int p = 0; p < 12; ++p) {
        std::string text;
        for (int s = 0; text.size() < 400; ++s)
            text += "Paragraph " + std::to_string(p + 1) + " sentence " + std::to_string(s + 1)
                + " says a little more about the subject at hand. ";
        text.resize(415);
        text.back() = '.';
        out.push_back(text);
    }
    return out;
}

std::string join(const std::vector<std::string> &p)
{
    std::string text;
    for (size_t i = 0; i < p.size(); ++i)
        text += (i ? "\n\n" : "") + p[i];
    return text;
}

struct Run
{
    double seconds = 0;
    size_t chars_sent = 0;
    bool ok = false;
};

Run translate(RunningGateway &gw, FakeUpstream &llm, const std::string &text)
{
    const size_t before = llm.user_chars();
    const auto start = std::chrono::steady_clock::now();
    const auto r = gw.post_json("/gcloud/translate", {{"content", text}, {"target", "zh-cn"}});
    Run out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.chars_sent = llm.user_chars() - before;
    const json j = reply_json(r);
    out.ok = j.is_object() && j.value("code", 0) == 200;
    return out;
}

// piece_chars 0: as shipped.
Config config_for(const FakeUpstream &llm, unsigned parallel, size_t piece_chars = 0)
{
    Config c;
    c.llm_url = llm.url("/v1");
    c.llm_model = "m";
    c.startup_check = false;
    c.llm_parallel = parallel;
    if (piece_chars)
        c.llm_piece_chars = piece_chars;
    c.log_sink = [](const std::string &) {};
    return c;
}

} // namespace

int main(int argc, char **argv)
{
    const double cps = argc > 1 ? std::atof(argv[1]) : 80.0;
    const std::vector<std::string> paras = paragraphs();
    const std::string text = join(paras);
    std::printf("text: chars %zu paragraphs %zu pace %.0f chars/s slots 8\n", text.size(), paras.size(), cps);

    auto scenario = [&](const char *name, size_t slots, unsigned parallel, size_t piece_chars) {
        FakeUpstream llm(0, 32);
        ChatPace pace;
        pace.slots = slots;
        pace.chars_per_second = cps;
        llm.pace_chat(pace);
        RunningGateway gw(config_for(llm, parallel, piece_chars));
        const Run r = translate(gw, llm, text);
        std::printf("%s: seconds %.2f requests %zu ok %d\n", name, r.seconds, llm.user_messages().size(), r.ok);
        std::fflush(stdout);
        return r;
    };
    // The reference: the whole text as one request, as before pieces.
    const Run sequential = scenario("sequential", 8, 1, text.size() + 1);
    const Run parallel = scenario("parallel", 8, 4, 0);
    const Run one_slot = scenario("one_slot", 1, 4, 0);

    // Re-translation after one sentence of one paragraph changed.
    FakeUpstream llm(0, 32);
    ChatPace pace;
    pace.chars_per_second = cps;
    llm.pace_chat(pace);
    RunningGateway gw(config_for(llm, 4));
    const Run first = translate(gw, llm, text);
    std::vector<std::string> edited = paras;
    edited[6].replace(0, 11, "Paragraph 7, edited,");
    const Run again = translate(gw, llm, join(edited));
    const Run same = translate(gw, llm, join(edited));
    const double share = static_cast<double>(again.chars_sent) / static_cast<double>(join(edited).size());
    std::printf("retranslate: seconds %.2f chars_sent %zu share %.3f first_seconds %.2f ok %d\n", again.seconds,
                again.chars_sent, share, first.seconds, again.ok && first.ok);
    std::printf("unchanged: seconds %.3f chars_sent %zu\n", same.seconds, same.chars_sent);

    const double par_ratio = parallel.seconds / sequential.seconds;
    const double one_ratio = one_slot.seconds / sequential.seconds;
    std::printf("ratio: parallel/sequential %.3f (goal <= 0.3) one_slot/sequential %.3f (goal <= 1.0, 2 %% noise) "
                "resent %.3f (goal <= 0.15)\n",
                par_ratio, one_ratio, share);
    const bool pass = sequential.ok && parallel.ok && one_slot.ok && again.ok && same.ok && par_ratio <= 0.3
        && one_ratio <= 1.02 && share <= 0.15 && same.chars_sent == 0;
    std::printf("RESULT pieces: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
