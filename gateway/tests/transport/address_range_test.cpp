// Addresses and networks as the trusted-proxy setting writes them.

#include "transport/address_range.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(AddressRange, MatchesWhatItSaysAndABadEntryIsNamed)
{
    // The /25 rows sit on either side of a prefix that ends inside a byte: 25 bits leave 7 for
    // hosts, so .127 is in and .128 is out. A zero-length IPv4 prefix still excludes IPv6, and
    // text that is no address simply does not match.
    const struct
    {
        const char *range, *address;
        bool in;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"10.0.0.5", "not an address", false},
    };
    for (const auto &c : cases) {
        const auto r = AddressRange::parse(c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->contains(c.address), c.in) << c.range << " " << c.address;
    }
    std::string why;
    // Each bad entry follows a good one, so a single mistake must reject the whole list, and the
    // message must quote the entry at fault.
    for (const char *bad : {"10.0.0.0/33", "::/129", "10.0.0", "proxy.example", "10.0.0.1/x", "10.0.0.1/"}) {
        EXPECT_FALSE(parse_address_ranges(std::string("127.0.0.1, ") + bad, &why)) << bad;
        EXPECT_NE(why.find(bad), std::string::npos) << why;
    }
    // Spaces around entries are dropped and the empty item between the commas is skipped, leaving
    // two ranges.
    const auto list = parse_address_ranges(" 10.0.0.1 ,, 192.168.0.0/16 ", &why);
    ASSERT_TRUE(list) << why;
    EXPECT_EQ(list->size(), 2u);
}

} // namespace
} // namespace ondrel::gw::test
