#include "server/client_caps.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace ondrel::gw {

namespace {

// The address's bytes, or nullopt when it is not a plain IP address.
std::optional<std::pair<int, std::array<unsigned char, 16>>> address_bytes(const std::string &text)
{
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return std::make_pair(AF_INET, bytes);
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
        return std::make_pair(AF_INET6, bytes);
    return std::nullopt;
}

// Splits at commas, trimming spaces; empty pieces dropped.
std::vector<std::string> comma_list(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        const std::string_view piece = trim_ascii_space(text.substr(start, comma - start));
        if (!piece.empty())
            out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

// One node of Forwarded's for= or of X-Forwarded-For as a bare address:
// quotes, "[v6]" brackets and ports taken off.
std::string bare_address(std::string node)
{
    if (node.size() >= 2 && node.front() == '"' && node.back() == '"')
        node = node.substr(1, node.size() - 2);
    if (!node.empty() && node.front() == '[') {
        const size_t close = node.find(']');
        return close == std::string::npos ? std::string() : node.substr(1, close - 1);
    }
    if (std::count(node.begin(), node.end(), ':') == 1) // v4 with a port
        node = node.substr(0, node.find(':'));
    return node;
}

} // namespace

std::optional<AddressRange> AddressRange::parse(const std::string &text)
{
    const size_t slash = text.find('/');
    const auto bytes = address_bytes(text.substr(0, slash));
    if (!bytes)
        return std::nullopt;
    AddressRange r;
    r.family = bytes->first;
    r.bytes = bytes->second;
    const unsigned max = r.family == AF_INET ? 32 : 128;
    r.prefix = max;
    if (slash != std::string::npos) {
        const long bits = parse_digits(text.substr(slash + 1), max);
        if (bits < 0)
            return std::nullopt;
        r.prefix = static_cast<unsigned>(bits);
    }
    return r;
}

bool AddressRange::contains(const std::string &address) const
{
    const auto bytes = address_bytes(address);
    if (!bytes || bytes->first != family)
        return false;
    for (unsigned bit = 0; bit < prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((bytes->second[bit / 8] & mask) != (this->bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

std::optional<std::vector<AddressRange>> parse_address_ranges(const std::string &text, std::string *why)
{
    std::vector<AddressRange> out;
    for (const std::string &entry : comma_list(text)) {
        const auto range = AddressRange::parse(entry);
        if (!range) {
            *why = "\"" + entry + "\" is not an IP address or a network such as 10.0.0.0/8";
            return std::nullopt;
        }
        out.push_back(*range);
    }
    return out;
}

std::optional<std::string> forwarded_client(const char *forwarded, const char *x_forwarded_for,
                                            const std::vector<AddressRange> &trusted)
{
    // X-Forwarded-For first: what nginx (proxy_add_x_forwarded_for) and
    // HAProxy (option forwardfor) add to, while both pass a Forwarded the
    // client wrote on untouched.
    std::vector<std::string> chain;
    if (x_forwarded_for) {
        for (const std::string &node : comma_list(x_forwarded_for))
            chain.push_back(bare_address(node));
    } else if (forwarded) {
        for (const std::string &element : comma_list(forwarded))
            for (size_t at = 0; at < element.size();) {
                size_t semi = element.find(';', at);
                if (semi == std::string::npos)
                    semi = element.size();
                const std::string_view pair = trim_ascii_space(std::string_view(element).substr(at, semi - at));
                if (pair.size() > 4 && starts_with_ci(pair, "for="))
                    chain.push_back(bare_address(std::string(pair.substr(4))));
                at = semi + 1;
            }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        bool is_trusted = false;
        for (const AddressRange &r : trusted)
            is_trusted = is_trusted || r.contains(*it);
        if (!is_trusted)
            // An entry that is no address ("unknown", a hidden name) still
            // names one client; a bounded key keeps the count's map small.
            return it->size() <= 64 ? *it : it->substr(0, 64);
    }
    return std::nullopt;
}

std::string address_text(const sockaddr *addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!addr)
        return {};
    if (addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, text, sizeof text);
    return text;
}

ClientCaps::ClientCaps(unsigned per_client, std::vector<AddressRange> trusted)
    : per_client_(per_client),
      trusted_(std::move(trusted))
{}

bool ClientCaps::is_trusted(const std::string &address) const
{
    for (const AddressRange &r : trusted_)
        if (r.contains(address))
            return true;
    return false;
}

bool ClientCaps::enter(const std::string &key)
{
    if (per_client_ == 0)
        return true;
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned &n = open_[key];
    if (n >= per_client_)
        return false;
    ++n;
    return true;
}

void ClientCaps::leave(const std::string &key)
{
    if (per_client_ == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0)
        open_.erase(it);
}

} // namespace ondrel::gw
