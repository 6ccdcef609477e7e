#include "chat/reasoning.h"

namespace ondrel::gw {

namespace {
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";
constexpr const char *kSpace = " \t\r\n\f\v";
} // namespace

bool mentions_reasoning_tags(std::string_view prompt)
{
    return prompt.find(kOpen) != std::string_view::npos || prompt.find(kClose) != std::string_view::npos;
}

std::string strip_reasoning(std::string_view text, bool tags_in_prompt)
{
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return std::string(text);
    std::string_view rest;
    if (text.substr(first, kOpen.size()) == kOpen) {
        const size_t close = text.find(kClose, first + kOpen.size());
        if (close == std::string_view::npos)
            return tags_in_prompt ? std::string(text) : std::string();
        rest = text.substr(close + kClose.size());
    } else {
        if (tags_in_prompt)
            return std::string(text);
        // A closing tag with no opening one before it: the template opened the block.
        const size_t close = text.find(kClose);
        if (close == std::string_view::npos || text.substr(0, close).find(kOpen) != std::string_view::npos)
            return std::string(text);
        rest = text.substr(close + kClose.size());
    }
    const size_t answer = rest.find_first_not_of(kSpace);
    return answer == std::string_view::npos ? std::string() : std::string(rest.substr(answer));
}

} // namespace ondrel::gw
