#pragma once

#include <QByteArray>
#include <QString>

class QUrl;

namespace ondrel::service {

// What one exchange brought back.
struct HttpReply
{
    int status = 0;
    QByteArray content_type;
    QByteArray body;
};

// Sends one HTTP/1.1 POST with a JSON body to url over a socket of the calling thread and
// blocks until the whole reply is in or the exchange failed. timeout_ms bounds the set-up
// and each single wait for data, not the whole exchange; 0 or less waits for ever. A
// bearer_token that is not empty goes out as "Authorization: Bearer <token>". The request
// is sent once, never again. Needs a QCoreApplication; any thread but the GUI thread.
// Returns false with a one-line reason in *failure.
bool post_json(const QUrl &url, const QByteArray &body, const QByteArray &bearer_token, int timeout_ms,
               HttpReply *reply, QString *failure);

// The same for one HTTP/1.1 GET without a body.
bool get(const QUrl &url, const QByteArray &bearer_token, int timeout_ms, HttpReply *reply, QString *failure);

// Aborts every exchange in flight at this moment (thread-safe): each returns promptly with
// a failure. Lets a closing window end without waiting out a 60 s time-out.
void abort_all_calls();

} // namespace ondrel::service
