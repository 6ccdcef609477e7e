// The connection set aside (suspended) while a back-end works, watched so
// that the app hanging up ends the call at once, while an app that only
// stopped sending still gets its answer.
#include "server/exchange_state.h"

#include <sys/socket.h>

#include <cerrno>

namespace ondrel::gw {

void ExchangeSet::Exchange::suspend_locked()
{
    suspended = true;
    MHD_suspend_connection(conn);
    watch_client();
}

void ExchangeSet::Exchange::watch_client()
{
    std::weak_ptr<Exchange> weak = weak_from_this();
    if (end_of_input)
        set->loop_.watch(
            key, fd,
            [weak] {
                if (auto ex = weak.lock())
                    ex->client_gone();
            },
            EventLoop::Until::Reset);
    else
        set->loop_.watch(key, fd, [weak] {
            if (auto ex = weak.lock())
                ex->check_client();
        });
}

void ExchangeSet::Exchange::resume_locked()
{
    if (!suspended || !conn)
        return;
    suspended = false;
    set->loop_.unwatch(key);
    MHD_resume_connection(conn);
}

void ExchangeSet::Exchange::check_client()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!suspended || !conn)
        return;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return; // not a hang-up; stop watching until the connection is back in the server's hands
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        watch_client();
        return;
    }
    if (n == 0 && (phase == Phase::Waiting || phase == Phase::Streaming)) {
        // Half-closed or gone: the reply starts now (or gets a space), so
        // that a peer that left answers with a reset, which ends the call,
        // while one that only stopped sending gets its answer.
        end_of_input = true;
        if (phase == Phase::Waiting)
            commit_locked();
        else {
            out += ' ';
            resume_locked();
        }
        return;
    }
    leave_locked();
}

void ExchangeSet::Exchange::client_gone()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (suspended && conn)
        leave_locked();
}

void ExchangeSet::Exchange::leave_locked()
{
    client_left = true;
    phase = Phase::Closed;
    if (call && !call_done)
        call->cancel();
    resume_locked(); // the server then closes the connection
}

} // namespace ondrel::gw
