#pragma once
// Server-sent events, as OpenAI-compatible servers stream chat answers:
// "data:" lines joined per event, comments and other fields skipped, lines
// ended by CRLF, LF or CR, a leading byte order mark ignored, and events split
// anywhere between reads.

#include <functional>
#include <string>
#include <string_view>

namespace ondrel::gw {

class SseParser
{
public:
    // An event (or a line) longer than max_event_bytes is refused.
    explicit SseParser(size_t max_event_bytes) : max_(max_event_bytes) {}

    using OnEvent = std::function<bool(std::string_view data)>; // false stops parsing

    // Feeds the next bytes; on_event gets the data of each complete event.
    // False when on_event said stop or an event grew past the bound (why says so).
    bool feed(std::string_view bytes, const OnEvent &on_event, std::string *why);
    // At the end of the stream: an event that lacks only its closing blank line is
    // still delivered (some servers end with "data: [DONE]\n").
    bool finish(const OnEvent &on_event, std::string *why);

private:
    bool line_done(const OnEvent &on_event, std::string *why);
    bool dispatch(const OnEvent &on_event);

    size_t max_;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
    bool after_cr_ = false; // the last byte was CR: a following LF belongs to it
    bool first_line_ = true;
};

} // namespace ondrel::gw
