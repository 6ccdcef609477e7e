#include "chat/reasoning.h"

#include "common/text.h"

#include <algorithm>

namespace ondrel::gw {

std::string strip_reasoning(std::string_view text)
{
    static constexpr std::string_view open = "<think>";
    static constexpr std::string_view close = "</think>";

    std::string out;
    std::string_view rest = text;
    bool removed_at_start = false;

    // A closing tag before any opening one: the template opened the block.
    const size_t first_close = rest.find(close);
    if (first_close != std::string_view::npos && rest.substr(0, first_close).find(open) == std::string_view::npos) {
        rest.remove_prefix(first_close + close.size());
        removed_at_start = true;
    }

    for (;;) {
        const size_t o = rest.find(open);
        if (o == std::string_view::npos) {
            out.append(rest);
            break;
        }
        out.append(rest.substr(0, o));
        if (out.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
            removed_at_start = true;
        const size_t c = rest.find(close, o + open.size());
        if (c == std::string_view::npos)
            break; // unterminated: the rest is reasoning
        rest.remove_prefix(c + close.size());
    }
    if (removed_at_start)
        out.erase(out.begin(), std::find_if_not(out.begin(), out.end(), is_ascii_space));
    return out;
}

} // namespace ondrel::gw
