#include "chat/stream_reader.h"

#include "chat/chat_reply.h"
#include "common/json.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

ChatStreamReader::ChatStreamReader(std::vector<std::string> secrets, size_t max_bytes, bool tags_in_prompt)
    : secrets_(std::move(secrets)),
      max_bytes_(max_bytes),
      tags_in_prompt_(tags_in_prompt),
      sse_(max_bytes)
{}

bool ChatStreamReader::feed(std::string_view bytes, std::string *why)
{
    if (failed_)
        return false;
    if (mode_ != Mode::Events && json_.size() + bytes.size() > max_bytes_) {
        failed_ = true;
        error_ = too_large();
        return false;
    }
    if (mode_ == Mode::Unknown) {
        // Decided by the first byte that is not white space.
        json_.append(bytes);
        const size_t first = json_.find_first_not_of(" \t\r\n");
        if (first == std::string::npos)
            return true;
        mode_ = (json_[first] == '{' || json_[first] == '[') ? Mode::Json : Mode::Events;
        if (mode_ == Mode::Json)
            return true;
        std::string held;
        held.swap(json_);
        return feed_events(held, why);
    }
    if (mode_ == Mode::Json) {
        json_.append(bytes);
        return true;
    }
    return feed_events(bytes, why);
}

CallResult ChatStreamReader::too_large() const
{
    return CallResult::failure(502,
                               "upstream answer larger than " + std::to_string(max_bytes_ / (1024 * 1024)) + " MiB");
}

bool ChatStreamReader::feed_events(std::string_view bytes, std::string *why)
{
    if (complete())
        return false;
    return sse_.feed(
        bytes, [this](std::string_view d) { return on_event(d) && !complete(); }, why);
}

bool ChatStreamReader::on_event(std::string_view data)
{
    events_ = true;
    if (complete())
        return true; // nothing counts after the end marker
    if (data == "[DONE]") {
        done_ = true;
        return true;
    }
    const json j = parse_json(data);
    if (!j.is_object()) {
        failed_ = true;
        error_ = CallResult::bad_reply("upstream stream event is not a JSON object");
        return false;
    }
    const auto error = j.find("error");
    if (error != j.end() && !error->is_null()) {
        // Providers report failures that happen mid-answer inside the stream.
        const std::string reason = backend_message(std::string(data), "application/json", secrets_);
        failed_ = true;
        error_ = CallResult::failure(502, reason.empty() ? "upstream error" : "upstream error: " + reason);
        return false;
    }
    const auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty())
        return true; // usage-only and other bookkeeping events
    const json &first = (*choices)[0];
    if (!first.is_object())
        return true;
    const auto delta = first.find("delta");
    if (delta != first.end() && delta->is_object()) {
        // reasoning_content / reasoning sit beside content and are never read.
        const auto content = delta->find("content");
        if (content != delta->end()) {
            if (content->is_string()) {
                text_ += content->get_ref<const std::string &>();
            } else if (content->is_array()) {
                for (const json &part : *content)
                    if (part.is_object() && part.contains("text") && part["text"].is_string())
                        text_ += part["text"].get_ref<const std::string &>();
            }
        }
    }
    const auto finish = first.find("finish_reason");
    if (finish != first.end() && finish->is_string())
        finish_reason_ = finish->get<std::string>();
    if (text_.size() > max_bytes_) {
        failed_ = true;
        error_ = too_large();
        return false;
    }
    return true;
}

CallResult ChatStreamReader::finish()
{
    if (failed_)
        return error_;
    if (mode_ == Mode::Json || mode_ == Mode::Unknown)
        return parse_chat_reply(json_, secrets_, tags_in_prompt_);
    std::string why;
    if (!sse_.finish([this](std::string_view d) { return on_event(d); }, &why) && !failed_)
        return CallResult::failure(502, "upstream stream: " + why);
    if (failed_)
        return error_;
    if (!events_)
        return CallResult::bad_reply("upstream reply is not a JSON object or an event stream");
    if (!done_ && finish_reason_.empty())
        return CallResult::bad_reply("upstream stream ended before the answer was complete");
    return chat_answer(text_, finish_reason_, tags_in_prompt_);
}

} // namespace ondrel::gw
