// libFuzzer target: the gateway's reading of a streamed chat answer (server-sent
// events or one JSON object). Input: one byte choosing where the body is split
// between reads, then the body. The same body split differently must give the
// same answer, and nothing may crash or grow without bound.
#include "chat/stream_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

ondrel::gw::CallResult read_in_pieces(std::string_view body, size_t piece)
{
    ondrel::gw::ChatStreamReader reader({"secret-key"}, 64 * 1024);
    std::string why;
    for (size_t i = 0; i < body.size(); i += piece)
        if (!reader.feed(body.substr(i, piece), &why))
            return reader.failed() ? reader.finish() : ondrel::gw::CallResult::failure(502, why);
    return reader.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 17;
    const std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    const ondrel::gw::CallResult whole = read_in_pieces(body, body.size() + 1);
    const ondrel::gw::CallResult split = read_in_pieces(body, piece);
    if (whole.code != split.code || whole.text != split.text || whole.truncated != split.truncated)
        std::abort();
    if (whole.code == 200 && whole.text.find("<think>") != std::string::npos
        && whole.text.find("</think>") == std::string::npos)
        std::abort(); // an unterminated thinking block never reaches the user
    if (whole.message.find("secret-key") != std::string::npos)
        std::abort();
    return 0;
}
