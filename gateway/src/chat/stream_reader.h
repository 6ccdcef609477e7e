#pragma once
// Reads a Chat Completions answer as it arrives: server-sent events with
// "delta" pieces (what a streamed request gets), or one JSON object from a
// back-end that ignores "stream". Reasoning never reaches the answer.

#include "chat/sse.h"
#include "transport/call.h"

#include <string>
#include <string_view>
#include <vector>

namespace ondrel::gw {

class ChatStreamReader
{
public:
    // max_bytes bounds what is kept: the answer, one event, a whole JSON reply.
    // Reasoning is not kept, so only the call's time limits bound it.
    ChatStreamReader(std::vector<std::string> secrets, size_t max_bytes, bool tags_in_prompt);

    // The next body bytes of a 2xx reply. False stops the transfer: an event
    // over the bound (why says so), an answer that failed() already, or the
    // end of the answer ("[DONE]" or a finish_reason; why stays empty), which
    // need not wait for the back-end to close the connection.
    bool feed(std::string_view bytes, std::string *why);
    // The stream carried an error or unusable data; finish() says which.
    bool failed() const { return failed_; }
    bool complete() const { return done_ || !finish_reason_.empty(); }
    // After the reply ended (or failed()): the answer, or why there is none.
    CallResult finish();

private:
    bool feed_events(std::string_view bytes, std::string *why);
    bool on_event(std::string_view data);
    CallResult too_large() const;

    enum class Mode { Unknown, Events, Json };
    Mode mode_ = Mode::Unknown;
    std::vector<std::string> secrets_;
    size_t max_bytes_;
    bool tags_in_prompt_;
    SseParser sse_;
    std::string json_; // the whole body in Json mode
    std::string text_; // delta.content joined
    std::string finish_reason_;
    bool events_ = false; // any event seen
    bool done_ = false;   // "[DONE]" seen
    bool failed_ = false;
    CallResult error_;
};

} // namespace ondrel::gw
