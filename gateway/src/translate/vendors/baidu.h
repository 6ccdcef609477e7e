#pragma once
// Baidu Translate, general text API.

#include <cstddef>
#include <string>

namespace ondrel::gw {

// Bytes of q per request, from the vendor's reference.
inline constexpr size_t kBaiduMaxBytes = 6000;

std::string baidu_target(const std::string &target);
// MD5(appid + q + salt + secret), held to the vendor's worked example in tests.
std::string baidu_sign(const std::string &appid, const std::string &q, const std::string &salt,
                       const std::string &secret);

} // namespace ondrel::gw
