#include "common/json.h"

namespace ondrel::gw {

namespace {

// One pass over the text before the parser sees it: nesting depth and items
// (a container's first item follows its bracket, every other one a comma)
// outside strings, and NUL anywhere (the parser stops at a NUL as if the input ended, which would
// let trailing bytes through).
bool within_bounds_and_nul_free(std::string_view text, size_t max_depth, size_t max_items)
{
    size_t depth = 0;
    size_t items = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0')
            return false;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '{':
        case '[':
            if (++depth > max_depth || ++items > max_items)
                return false;
            break;
        case ',':
            if (++items > max_items)
                return false;
            break;
        case '}':
        case ']':
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
    return true;
}

} // namespace

nlohmann::json parse_json(std::string_view text, size_t max_depth, size_t max_items)
{
    if (!within_bounds_and_nul_free(text, max_depth, max_items))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

std::string dump_json(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json *json_member(const nlohmann::json &j, const char *name)
{
    if (!j.is_object())
        return nullptr;
    const auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

const std::string *json_string(const nlohmann::json &j, const char *name)
{
    const nlohmann::json *m = json_member(j, name);
    return m && m->is_string() ? m->get_ptr<const std::string *>() : nullptr;
}

const nlohmann::json *json_object(const nlohmann::json &j, const char *name)
{
    const nlohmann::json *m = json_member(j, name);
    return m && m->is_object() ? m : nullptr;
}

const nlohmann::json *json_items(const nlohmann::json &j, const char *name)
{
    const nlohmann::json *m = json_member(j, name);
    return m && m->is_array() && !m->empty() ? m : nullptr;
}

std::string json_code(const nlohmann::json *value, const std::string &other)
{
    if (!value)
        return other;
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_integer())
        return value->dump();
    return other;
}

} // namespace ondrel::gw
