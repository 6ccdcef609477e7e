#pragma once
// Just enough URL handling for back-end base URLs and listen addresses.

#include <optional>
#include <string>

namespace ondrel::gw {

struct Url
{
    std::string scheme; // "http" or "https"
    std::string host;   // without brackets for IPv6 literals
    int port = 0;
    std::string path; // "" or "/v1" style: leading slash, no trailing slash

    // scheme://host:port, always with the port.
    std::string origin() const;
    // origin + path, for messages.
    std::string str() const;
};

// Accepts http(s)://host[:port][/path]. Rejects user:password@ (keys belong in
// the environment), queries and fragments. On failure returns nullopt and says why.
std::optional<Url> parse_url(const std::string &text, std::string *why = nullptr);

struct HostPort
{
    std::string host; // without brackets
    int port = 0;
};

// "host:port" or "[v6]:port"; port 0..65535.
std::optional<HostPort> parse_host_port(const std::string &text, std::string *why = nullptr);

// 127.0.0.0/8, ::1 and "localhost". Anything else, including 0.0.0.0 and ::,
// counts as reachable from other machines.
bool is_loopback_host(const std::string &host);

// Puts brackets around an IPv6 literal for use in a URL or host:port.
std::string bracket_host(const std::string &host);

} // namespace ondrel::gw
