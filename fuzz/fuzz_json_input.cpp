// libFuzzer target: the gateway's bounded JSON parsing of outside input and the
// escaping of request fields for the log. parse_json must accept exactly what
// the plain parser accepts when the text is shallow and free of NUL bytes;
// a log field must never hold a byte that could end or split a log line.
#include "common/json.h"
#include "common/text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const nlohmann::json bounded = ondrel::gw::parse_json(text, 8);
    if (!bounded.is_discarded()) {
        if (text.find('\0') != std::string::npos)
            std::abort();
        const nlohmann::json plain = nlohmann::json::parse(text, nullptr, false);
        if (plain.is_discarded() || plain != bounded)
            std::abort();
    }
    const std::string field = ondrel::gw::log_field(text, 64);
    if (field.size() > 64 + 3)
        std::abort();
    for (const char c : field) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f)
            std::abort();
    }
    if (field.find("\xE2\x80\xA8") != std::string::npos || field.find("\xE2\x80\xA9") != std::string::npos
        || field.find("\xC2\x85") != std::string::npos)
        std::abort();
    return 0;
}
