#include "chat/chat_reply.h"

#include "chat/reasoning.h"
#include "common/json.h"
#include "common/text.h"
#include "transport/failure.h"

namespace ondrel::gw {

using nlohmann::json;

CallResult chat_answer(std::string_view text, const std::string &finish_reason, bool tags_in_prompt)
{
    std::string answer = strip_reasoning(text, tags_in_prompt);
    if (is_blank(answer)) {
        std::string why = "upstream returned no answer text";
        if (!finish_reason.empty())
            why += " (finish_reason " + one_line(finish_reason, 40) + ")";
        return CallResult::failure(502, why);
    }
    CallResult r;
    r.text = std::move(answer);
    // Cut at the token limit: the partial answer is still worth showing.
    r.truncated = finish_reason == "length";
    return r;
}

CallResult parse_chat_reply(const std::string &body, const std::vector<std::string> &secrets, bool tags_in_prompt)
{
    const json j = parse_json(body);
    if (!j.is_object())
        return CallResult::bad_reply("upstream reply is not a JSON object");
    const json *error = json_member(j, "error");
    if (error && !error->is_null()) {
        // Some servers report failures with status 200 and the OpenAI error envelope.
        const std::string reason = backend_message(body, "application/json", secrets);
        return CallResult::failure(502, reason.empty() ? "upstream error" : "upstream error: " + reason);
    }
    const json *choices = json_member(j, "choices");
    if (!choices || !choices->is_array() || choices->empty())
        return CallResult::bad_reply("upstream reply has no choices");
    const json &first = (*choices)[0];
    const json *message = json_member(first, "message");
    std::string text;
    if (const json *content = message ? json_member(*message, "content") : nullptr) {
        if (content->is_string()) {
            text = content->get<std::string>();
        } else if (content->is_array()) {
            // Content given as parts: [{"type":"text","text":"..."}, ...]
            for (const json &part : *content)
                if (const std::string *t = json_string(part, "text"))
                    text += *t;
        }
    }
    const std::string *finish = json_string(first, "finish_reason");
    return chat_answer(text, finish ? *finish : std::string(), tags_in_prompt);
}

} // namespace ondrel::gw
