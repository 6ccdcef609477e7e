#pragma once
// IP addresses and networks as written in settings ("10.0.0.0/8, ::1"):
// the proxies trusted to name a client.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::gw {

// An address, or a network "10.0.0.0/8".
struct AddressRange
{
    int family = 0; // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0; // bits that must match

    // nullopt when `text` is neither an address nor an address/bits.
    static std::optional<AddressRange> parse(const std::string &text);
    bool contains(const std::string &address) const;
};

// "10.0.0.1, 192.168.0.0/16" as ranges; nullopt with *why naming the bad entry.
std::optional<std::vector<AddressRange>> parse_address_ranges(const std::string &text, std::string *why);

} // namespace ondrel::gw
