// The streamed 200: committed to when the answer takes long, kept alive with
// a space whenever the back-end made progress, and ended by the answer's object.
#include "server/exchange_state.h"

#include <algorithm>
#include <cstring>

namespace ondrel::gw {

void ExchangeSet::Exchange::commit()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (phase == Phase::Waiting)
        commit_locked();
}

void ExchangeSet::Exchange::commit_locked()
{
    phase = Phase::Streaming;
    out = " ";
    progressed = false;
    schedule_keepalive();
    resume_locked();
}

void ExchangeSet::Exchange::keepalive()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (phase != Phase::Streaming || out_done)
        return;
    // Spaces only while the back-end makes progress: a silent back-end
    // must not look alive to the app; its idle limit answers instead.
    if (progressed) {
        progressed = false;
        out += ' ';
        resume_locked();
    }
    schedule_keepalive();
}

void ExchangeSet::Exchange::schedule_keepalive()
{
    std::weak_ptr<Exchange> weak = weak_from_this();
    keepalive_timer = set->loop_.at(Clock::now() + set->config_.timing.keepalive_interval, [weak] {
        if (auto ex = weak.lock())
            ex->keepalive();
    });
}

ssize_t ExchangeSet::Exchange::read_stream(void *cls, uint64_t, char *buf, size_t max)
{
    Exchange *ex = static_cast<std::shared_ptr<Exchange> *>(cls)->get();
    std::lock_guard<std::mutex> lock(ex->mutex);
    if (ex->phase == Phase::Closed || !ex->conn)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (ex->out_pos < ex->out.size()) {
        const size_t n = std::min(max, ex->out.size() - ex->out_pos);
        std::memcpy(buf, ex->out.data() + ex->out_pos, n);
        ex->out_pos += n;
        if (ex->out_pos == ex->out.size()) {
            ex->out.clear();
            ex->out_pos = 0;
        }
        return static_cast<ssize_t>(n);
    }
    if (ex->out_done)
        return MHD_CONTENT_READER_END_OF_STREAM;
    ex->suspend_locked();
    return 0;
}

void ExchangeSet::Exchange::release_stream(void *cls)
{
    delete static_cast<std::shared_ptr<Exchange> *>(cls);
}

MHD_Result ExchangeSet::queue_stream(MHD_Connection *c, const std::shared_ptr<Exchange> &ex)
{
    // The response holds a reference, so the reader never outlives its exchange.
    auto *hold = new std::shared_ptr<Exchange>(ex);
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Exchange::read_stream, hold,
                                                        &Exchange::release_stream);
    if (!r) {
        delete hold;
        return MHD_NO;
    }
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kJsonContentType);
    if (closes(*ex))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const bool ok = MHD_queue_response(c, MHD_HTTP_OK, r) == MHD_YES;
    MHD_destroy_response(r);
    return ok ? MHD_YES : MHD_NO;
}

} // namespace ondrel::gw
