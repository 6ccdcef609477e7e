// What signed vendor requests are made of: digests, HMAC, form bodies.

#include "translate/signing.h"

#include <gtest/gtest.h>

namespace ondrel::gw::test {
namespace {

TEST(Signing, DigestsOfKnownInputs)
{
    // RFC 1321 and FIPS 180-2 test vectors; RFC 4231 test case 2 for HMAC-SHA256.
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(FormEncode, EscapesEverythingButUnreservedCharacters)
{
    EXPECT_EQ(form_encode({{"q", "a b&c=d+é/~"}, {"to", "zh"}}), "q=a%20b%26c%3Dd%2B%C3%A9%2F~&to=zh");
}

} // namespace
} // namespace ondrel::gw::test
