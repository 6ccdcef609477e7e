#pragma once
// Requests whose framing a proxy in front could read otherwise, so that part
// of a body would run as a request of its own here (request smuggling).

#include "server/reply.h"

#include <microhttpd.h>

#include <optional>

namespace ondrel::gw {

// The 400 reply (closing its connection) for a request framed ambiguously:
// a length beside chunked coding, two lengths, a header name holding a
// space (from "Content-Length :"), a folded line, a coding other than
// chunked. libmicrohttpd reads such requests without complaint, even in its
// strict mode. nullopt for a request framed one way only.
std::optional<Reply> ambiguous_framing(MHD_Connection *c);

} // namespace ondrel::gw
