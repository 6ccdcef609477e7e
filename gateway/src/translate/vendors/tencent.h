#pragma once
// Tencent Cloud Machine Translation, TextTranslate, signed with TC3-HMAC-SHA256.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ondrel::gw {

// Characters per request, from the vendor's reference.
inline constexpr size_t kTencentMaxChars = 2000;

std::string tencent_target(const std::string &target);

struct Tc3Input
{
    std::string secret_id, secret_key;
    std::string service;      // "tmt"
    std::string host;         // as sent in the Host header
    std::string action;       // "TextTranslate"
    std::string content_type; // as sent
    std::string payload;      // the request body
    int64_t timestamp = 0;
};
// "2019-02-25" for the UTC day of a Unix time.
std::string utc_date(int64_t unix_seconds);
// The canonical request a TC3-HMAC-SHA256 signature covers: POST to "/",
// signed headers content-type;host;x-tc-action, the payload's SHA-256.
std::string tc3_canonical_request(const Tc3Input &in);
// The Authorization header value of that signed POST.
std::string tc3_authorization(const Tc3Input &in);

} // namespace ondrel::gw
