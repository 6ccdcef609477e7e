// Time a chat answer holds the event loop while its reasoning is removed: the
// answer is read as a stream of small events and its result taken, for answers
// made of " <think></think>" repeated (every tag inside the text), at two sizes.
// Linear work shows as a time ratio near 2 between them.
// Usage: gateway_reasoning_probe [MB]   (the larger size; default 3.2)

#include "chat/stream_reader.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// One answer of about `bytes`, streamed 64 characters per event; milliseconds spent.
double read_answer(size_t bytes)
{
    const std::string unit = " <think></think>";
    std::string stream;
    std::string piece;
    for (size_t n = 0; n < bytes; n += unit.size()) {
        piece += unit;
        if (piece.size() >= 64) {
            stream += "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
            piece.clear();
        }
    }
    stream += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    ondrel::gw::ChatStreamReader reader({}, 8 * 1024 * 1024, false);
    const auto t0 = Clock::now();
    std::string why;
    for (size_t i = 0; i < stream.size(); i += 16384) // what one read of a socket brings
        if (!reader.feed(std::string_view(stream).substr(i, 16384), &why))
            break;
    const ondrel::gw::CallResult r = reader.finish();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.code != 200) {
        std::fprintf(stderr, "unexpected result %d: %s\n", r.code, r.message.c_str());
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const double mb = argc > 1 ? std::atof(argv[1]) : 3.2;
    const auto large = static_cast<size_t>(mb * 1000 * 1000);
    const double half_ms = read_answer(large / 2);
    const double full_ms = read_answer(large);
    std::printf("reasoning removal: %.1f MB in %.1f ms, %.1f MB in %.1f ms, ratio %.2f\n", mb / 2, half_ms, mb, full_ms,
                full_ms / half_ms);
    return 0;
}
