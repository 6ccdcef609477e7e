#include "api/token.h"

#include "common/text.h"

namespace ondrel::gw {

bool bearer_token_matches(const char *header, size_t header_size, const std::string &token)
{
    if (token.empty())
        return true;
    if (!header)
        return false;
    const std::string_view h(header, header_size);
    if (!starts_with_ci(h, "bearer "))
        return false;
    size_t b = 7;
    while (b < h.size() && h[b] == ' ')
        ++b;
    size_t e = h.size();
    while (e > b && h[e - 1] == ' ')
        --e;
    return constant_time_equal(h.substr(b, e - b), token);
}

} // namespace ondrel::gw
