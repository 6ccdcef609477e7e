/*
 * Takes the token out of an Authorization value, then compares it with the expected one; an empty
 * expected token skips the header altogether.
 */
#include "api/token.h"

#include "common/text.h"

namespace ondrel::gw {

// The result is a view into the caller's buffer, so it must not outlive the header.
std::optional<std::string_view> bearer_token(const char *header, size_t header_size)
{
    if (!header)
        return std::nullopt;
    const std::string_view h(header, header_size);
    if (!starts_with_ci(h, "bearer "))
        return std::nullopt;
    // 7 is the length of "bearer "; further spaces on both sides are dropped, so "Bearer  abc "
    // gives "abc".
    size_t b = 7;
    while (b < h.size() && h[b] == ' ')
        ++b;
    size_t e = h.size();
    while (e > b && h[e - 1] == ' ')
        --e;
    return h.substr(b, e - b);
}

bool bearer_token_matches(const char *header, size_t header_size, const std::string &token)
{
    if (token.empty())
        return true;
    const auto sent = bearer_token(header, header_size);
    return sent && constant_time_equal(*sent, token);
}

} // namespace ondrel::gw
