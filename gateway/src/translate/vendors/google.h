#pragma once
// Google Cloud Translation, Basic edition (v2).

#include <cstddef>
#include <string>

namespace ondrel::gw {

// Characters per request, from the vendor's reference.
inline constexpr size_t kGoogleMaxChars = 5000;

std::string google_target(const std::string &target);

} // namespace ondrel::gw
