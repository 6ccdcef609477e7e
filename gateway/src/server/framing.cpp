#include "server/framing.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace ondrel::gw {

namespace {

bool is_token_char(unsigned char ch)
{
    return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// What the head's lines say of the body's framing.
struct Framing
{
    const char *length = nullptr;
    size_t lengths = 0;
    bool lengths_differ = false;
    size_t codings = 0;
    bool bad_name = false;
    bool folded = false;
};

MHD_Result note_header(void *cls, MHD_ValueKind, const char *key, size_t key_size, const char *value, size_t)
{
    auto *f = static_cast<Framing *>(cls);
    for (const char *p = key; *p; ++p)
        f->bad_name = f->bad_name || !is_token_char(static_cast<unsigned char>(*p));
    if (!*key)
        f->bad_name = true;
    // libmicrohttpd (0.9.75) glues a folded line onto the field's name, not
    // its value ("Content-Length:" + " 35" reads as "Content-Length35", no
    // length), and copies that name out of the request's buffer to do so.
    // Every other name lies in that buffer just before its value, so a name
    // found anywhere else marks a folded line, even one of blanks only.
    const auto name_at = reinterpret_cast<uintptr_t>(key);
    const auto value_at = reinterpret_cast<uintptr_t>(value);
    if (value && (value_at <= name_at || value_at - name_at <= key_size))
        f->folded = true;
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
        if (f->length && std::strcmp(f->length, value ? value : "") != 0)
            f->lengths_differ = true;
        f->length = value ? value : "";
        ++f->lengths;
    } else if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) {
        ++f->codings;
    }
    return MHD_YES;
}

} // namespace

std::optional<Reply> ambiguous_framing(MHD_Connection *c)
{
    Framing f;
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, &note_header, &f);
    const char *coding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    std::string why;
    if (f.folded)
        why = "header line folded";
    else if (f.bad_name)
        why = "header name is not a token";
    else if (f.lengths_differ)
        why = "Content-Length given twice";
    else if (f.codings > 0 && f.lengths > 0)
        why = "Content-Length with Transfer-Encoding";
    else if (f.codings > 1 || (coding && strcasecmp(coding, "chunked") != 0))
        why = "Transfer-Encoding other than chunked";
    if (why.empty())
        return std::nullopt;
    Reply r = Reply::error(400, "bad request framing: " + why);
    r.close = true;
    return r;
}

} // namespace ondrel::gw
