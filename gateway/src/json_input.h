#pragma once
// JSON that comes from outside (the app, a back-end): parsed only when its
// nesting stays within a bound, and never with bytes the parser would take as
// the end of input.

#include <nlohmann/json.hpp>

#include <string_view>

namespace ondrel::gw {

// Deeper than any reply a back-end sends, far below what would strain the stack.
inline constexpr size_t kMaxJsonDepth = 64;

// The value, or a discarded value (is_discarded()) when the text is not
// exactly one JSON value (white space around it allowed), is nested deeper
// than max_depth, or holds a NUL byte.
nlohmann::json parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

} // namespace ondrel::gw
