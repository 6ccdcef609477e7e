#pragma once
// JSON that comes from outside (the app, a back-end): parsed only when its
// nesting stays within a bound, and never with bytes the parser would take as
// the end of input.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace ondrel::gw {

// Deeper than any reply a back-end sends, far below what would strain the stack.
inline constexpr size_t kMaxJsonDepth = 64;
// More items than any reply a back-end sends (a long model list has some
// thousands). Parsed, each costs about 60 bytes however short its text: 8 MiB
// of "{}," would take some 200 MiB.
inline constexpr size_t kMaxJsonItems = 100000;

// The value, or a discarded value (is_discarded()) when the text is not
// exactly one JSON value (white space around it allowed), is nested deeper
// than max_depth, holds more than max_items items (a container's values or
// members, and each container counts once more), or holds a NUL byte.
nlohmann::json parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth, size_t max_items = kMaxJsonItems);

// JSON text for the wire: invalid UTF-8 (from the app or a back-end) is
// replaced rather than thrown on.
std::string dump_json(const nlohmann::json &value);

// A member of an object, or null when j is no object or lacks it.
const nlohmann::json *json_member(const nlohmann::json &j, const char *name);
// The same, only when the member is a string.
const std::string *json_string(const nlohmann::json &j, const char *name);
// The same, only when the member is an object / a non-empty array.
const nlohmann::json *json_object(const nlohmann::json &j, const char *name);
const nlohmann::json *json_items(const nlohmann::json &j, const char *name);
// A code as back-ends send it, a string or an integer, as text; `other` when
// it is absent (null pointer) or of another type.
std::string json_code(const nlohmann::json *value, const std::string &other = "?");

} // namespace ondrel::gw
