#include "chat/sse.h"

namespace ondrel::gw {

bool SseParser::feed(std::string_view bytes, const OnEvent &on_event, std::string *why)
{
    size_t i = 0;
    while (i < bytes.size()) {
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        const size_t end = bytes.find_first_of("\r\n", i);
        const size_t stop = end == std::string_view::npos ? bytes.size() : end;
        if (line_.size() + (stop - i) > max_) {
            *why = "stream event larger than " + std::to_string(max_ / 1024) + " KiB";
            return false;
        }
        line_.append(bytes.data() + i, stop - i);
        if (end == std::string_view::npos)
            break;
        after_cr_ = bytes[end] == '\r';
        i = end + 1;
        if (!line_done(on_event, why))
            return false;
    }
    return true;
}

bool SseParser::finish(const OnEvent &on_event, std::string *why)
{
    if (!line_.empty() && !line_done(on_event, why))
        return false;
    return dispatch(on_event);
}

bool SseParser::line_done(const OnEvent &on_event, std::string *why)
{
    std::string_view line(line_);
    // A stream may open with a byte order mark; it is not part of the first field's name.
    if (first_line_) {
        first_line_ = false;
        if (line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
    }
    if (line.empty()) {
        const bool go_on = dispatch(on_event);
        line_.clear();
        return go_on;
    }
    if (line.front() != ':') { // a comment (": keep-alive") otherwise
        const size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (field == "data") {
            if (data_.size() + value.size() + 1 > max_) {
                *why = "stream event larger than " + std::to_string(max_ / 1024) + " KiB";
                line_.clear();
                return false;
            }
            if (has_data_)
                data_ += '\n';
            data_.append(value);
            has_data_ = true;
        }
    }
    line_.clear();
    return true;
}

bool SseParser::dispatch(const OnEvent &on_event)
{
    if (!has_data_)
        return true;
    const bool go_on = on_event(data_);
    data_.clear();
    has_data_ = false;
    return go_on;
}

} // namespace ondrel::gw
