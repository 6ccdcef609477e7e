// libFuzzer target: every translation vendor's reading of a reply. Input: one
// byte choosing the vendor, one choosing the HTTP status, then the body.
// Nothing may throw or crash, a reply is a translation only with a 2xx
// status, and a key never shows in the reason.
#include "translate/vendor.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace ondrel::gw;

const std::string kSecret = "secret-key-0001";

std::shared_ptr<Backend> backend()
{
    static EventLoop loop;
    static auto b = std::make_shared<Backend>(BackendSpec{*parse_url("http://127.0.0.1:1"), "vendor", "start it"}, loop,
                                              Timing{}, 1 << 20, Log([](const std::string &) {}));
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<const Vendor *> readers;
    for (const Vendor *v : vendors())
        if (v->read_reply)
            readers.push_back(v);
    const Vendor &vendor = *readers[data[0] % readers.size()];
    static const int kStatuses[] = {200, 200, 200, 201, 400, 401, 403, 404, 429, 456, 500, 503};
    BackendReply r;
    r.status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
    r.attempts = {r.status};
    r.content_type = "application/json";
    r.body.assign(reinterpret_cast<const char *>(data + 2), size - 2);
    const ReplyReading how{backend(), {kSecret}, "the text " + kSecret, (data[1] & 0x80) != 0};
    const CallResult out = vendor.read_reply(r, how);
    if (out.code == 200 && (r.status < 200 || r.status >= 300))
        std::abort();
    if (out.code != 200 && out.message.find(kSecret) != std::string::npos)
        std::abort();
    return 0;
}
