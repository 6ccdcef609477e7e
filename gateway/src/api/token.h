#pragma once
// The client token: "Authorization: Bearer <token>", compared in constant time.

#include <string>
#include <string_view>

namespace ondrel::gw {

// Whether the Authorization header's value carries `token`; an empty token
// lets every request in.
bool bearer_token_matches(const char *header, size_t header_size, const std::string &token);

} // namespace ondrel::gw
