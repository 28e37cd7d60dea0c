/*
 * Checks HKDF with SHA-256 against published vectors and at the edges of its output length. The
 * hexadecimal text of a case is decoded to learn the length to ask for, and the result is compared
 * as text, so a mismatch prints readably. The key form is then held to the first case.
 */
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "tests/platform/crypto/Hex.hpp"

#include <gtest/gtest.h>

using namespace platform::crypto;
using cryptotest::fromHex;

namespace {

Bytes range(int from, int to) {
    Bytes bytes;
    // Both ends are included, and the counter is an int because a byte could never pass 0xff:
    // range(0xb0, 0xff) gives 80 bytes and stops.
    for (int b = from; b <= to; ++b)
        bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

} // namespace

// RFC 5869 appendix A, the SHA-256 cases 1 to 3 (case 3: empty salt and info).
TEST(Hkdf, Rfc5869KnownAnswers) {
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    };
    const Case cases[] = {
        {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
         "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        Bytes expected = fromHex(c.okm);
        EXPECT_EQ(hexString(Hkdf::deriveBytes(c.ikm, c.salt, c.info, expected.size())), c.okm);
    }
    // An empty salt is the same as HashLen zero bytes.
    EXPECT_EQ(Hkdf::deriveBytes(Bytes(22, 0x0b), Bytes(32, 0), {}, 42), fromHex(cases[2].okm));

    SymmetricKey ikm(Bytes(22, 0x0b));
    EXPECT_EQ(Hkdf::deriveKey(ikm, range(0x00, 0x0c), range(0xf0, 0xf9), 42), SymmetricKey(fromHex(cases[0].okm)));
}

TEST(Hkdf, RefusesImpossibleLengths) {
    // HKDF numbers its 32-byte blocks with a single byte, so 255 * 32 = 8160 bytes is the most it
    // can give; 8161 and 0 are refused.
    for (std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
        EXPECT_THROW(Hkdf::deriveBytes(Bytes(32, 1), {}, {}, length), CryptoError) << length;
    }
    EXPECT_EQ(Hkdf::deriveBytes(Bytes(32, 1), {}, {}, 255 * 32).size(), 255u * 32);
}
