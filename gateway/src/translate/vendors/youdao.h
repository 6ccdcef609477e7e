#pragma once
// Youdao text translation, v3 signature.

#include <cstddef>
#include <string>

namespace ondrel::gw {

// Characters per request, from the vendor's reference.
inline constexpr size_t kYoudaoMaxChars = 5000;

std::string youdao_target(const std::string &target);
// How q's length and ends are counted for the signature.
enum class YoudaoCount { Utf16Units, CodePoints };

// q itself up to 20 characters, else its first 10, its length and its last 10.
std::string youdao_input(const std::string &q, YoudaoCount count);
std::string youdao_sign(const std::string &app_key, const std::string &q, const std::string &salt,
                        const std::string &curtime, const std::string &app_secret, YoudaoCount count);

} // namespace ondrel::gw
