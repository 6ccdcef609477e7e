#pragma once
// The client token: "Authorization: Bearer <token>", compared in constant time.

#include <optional>
#include <string>
#include <string_view>

namespace ondrel::gw {

// The token an Authorization header's value carries, or nullopt when it
// carries none (no header, another scheme).
std::optional<std::string_view> bearer_token(const char *header, size_t header_size);

// Whether the Authorization header's value carries `token`; an empty token
// lets every request in.
bool bearer_token_matches(const char *header, size_t header_size, const std::string &token);

} // namespace ondrel::gw
