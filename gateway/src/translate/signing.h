#pragma once
// What signed vendor requests are made of: digests, HMAC, form bodies, and
// the salt and clock that go into a signature.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::gw {

// Lower-case hex of a digest.
std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Raw HMAC-SHA256 bytes (used as the next key when keys are chained).
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);

// application/x-www-form-urlencoded, in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields);

// Salt and clock for signed requests; tests fix them, empty members mean real ones.
struct SigningSource
{
    std::function<std::string()> salt;     // a fresh random token per request
    std::function<int64_t()> unix_seconds; // current time
    std::string next_salt() const;
    int64_t now() const;
};

} // namespace ondrel::gw
