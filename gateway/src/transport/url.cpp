#include "transport/url.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace ondrel::gw {

namespace {

void set_why(std::string *why, std::string text)
{
    if (why)
        *why = std::move(text);
}

bool parse_port(const std::string &text, int *port)
{
    const long value = parse_digits(text, 65535);
    if (value < 0)
        return false;
    *port = static_cast<int>(value);
    return true;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". port stays -1 when absent.
bool split_authority(const std::string &authority, std::string *host, int *port, std::string *why)
{
    *port = -1;
    std::string port_text;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            set_why(why, "unclosed '[' in host");
            return false;
        }
        *host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                set_why(why, "unexpected text after ']'");
                return false;
            }
            port_text = after.substr(1);
            if (!parse_port(port_text, port)) {
                set_why(why, "bad port");
                return false;
            }
        }
        in6_addr probe{};
        if (inet_pton(AF_INET6, host->c_str(), &probe) != 1) {
            set_why(why, "bad IPv6 address");
            return false;
        }
    } else {
        const size_t colon = authority.rfind(':');
        if (colon != std::string::npos) {
            if (authority.find(':') != colon) {
                set_why(why, "IPv6 addresses need brackets, e.g. [::1]:8787");
                return false;
            }
            *host = authority.substr(0, colon);
            if (!parse_port(authority.substr(colon + 1), port)) {
                set_why(why, "bad port");
                return false;
            }
        } else {
            *host = authority;
        }
    }
    if (host->empty()) {
        set_why(why, "empty host");
        return false;
    }
    return true;
}

} // namespace

std::string bracket_host(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::origin() const
{
    return scheme + "://" + bracket_host(host) + ":" + std::to_string(port);
}

std::string Url::str() const
{
    return origin() + path;
}

std::optional<Url> parse_url(const std::string &text, std::string *why)
{
    Url url;
    const size_t sep = text.find("://");
    if (sep == std::string::npos) {
        set_why(why, "missing scheme, expected http:// or https://");
        return std::nullopt;
    }
    url.scheme = ascii_lower(text.substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https") {
        set_why(why, "scheme must be http or https");
        return std::nullopt;
    }
    const std::string rest = text.substr(sep + 3);
    if (rest.find_first_of("?#") != std::string::npos) {
        set_why(why, "query and fragment are not allowed");
        return std::nullopt;
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) {
        set_why(why, "credentials in the URL are not allowed; use the API key variable");
        return std::nullopt;
    }
    int port = -1;
    if (!split_authority(authority, &url.host, &port, why))
        return std::nullopt;
    if (port == 0) {
        set_why(why, "port 0 is not a valid back-end port");
        return std::nullopt;
    }
    url.port = port > 0 ? port : (url.scheme == "https" ? 443 : 80);
    url.path = slash == std::string::npos ? std::string() : rest.substr(slash);
    while (!url.path.empty() && url.path.back() == '/')
        url.path.pop_back();
    for (char c : url.path) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            set_why(why, "white space or control characters in the path");
            return std::nullopt;
        }
    }
    return url;
}

std::optional<HostPort> parse_host_port(const std::string &text, std::string *why)
{
    HostPort hp;
    int port = -1;
    if (!split_authority(text, &hp.host, &port, why))
        return std::nullopt;
    if (port < 0) {
        set_why(why, "missing port, expected host:port");
        return std::nullopt;
    }
    hp.port = port;
    return hp;
}

bool is_loopback_host(const std::string &host)
{
    if (ascii_lower(host) == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
    return false;
}

} // namespace ondrel::gw
