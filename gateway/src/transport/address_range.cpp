#include "transport/address_range.h"

#include "common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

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

} // namespace ondrel::gw
