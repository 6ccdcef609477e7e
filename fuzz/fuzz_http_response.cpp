// libFuzzer target: the incremental HTTP/1.x response reader. The same bytes are fed whole
// and in pieces whose sizes come from the input itself; both readers must agree.
#include "core/http_response_reader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool close_after = data[0] & 1;
    const unsigned step_seed = data[1];
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    const qsizetype n = qsizetype(size - 2);

    using Reader = ondrel::service::ResponseReader;
    Reader whole;
    whole.feed(QByteArrayView(bytes, n));
    Reader pieces;
    for (qsizetype at = 0, i = 0; at < n; ++i) {
        const qsizetype step = std::min<qsizetype>(n - at, 1 + qsizetype((step_seed * (i + 7)) % 13));
        pieces.feed(QByteArrayView(bytes + at, step));
        at += step;
    }
    if (close_after) {
        whole.end_of_stream();
        pieces.end_of_stream();
    }

    if (whole.state() != pieces.state())
        std::abort();
    if (whole.state() == Reader::State::Done) {
        if (whole.body() != pieces.body() || whole.status() != pieces.status())
            std::abort();
        if (whole.body().size() > Reader::max_body || whole.status() < 100 || whole.status() > 999)
            std::abort();
    }
    if ((whole.state() == Reader::State::Failed) == whole.failure().isEmpty())
        std::abort();
    return 0;
}
