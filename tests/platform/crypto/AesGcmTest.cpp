/*
 * Checks AES-GCM sealing and opening against published vectors, then with random keys and
 * messages, then with inputs that must be refused. A sealed box is one byte string made of the
 * 12-byte nonce, the ciphertext and the 16-byte tag, so open needs only the box, the key and the
 * same associated data. Refusals are told apart by the kind of CryptoError.
 */
#include "platform/crypto/AesGcm.hpp"
#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "tests/platform/crypto/Hex.hpp"

#include <gtest/gtest.h>

using namespace platform::crypto;
using cryptotest::fromHex;

namespace {

// Gives the kind of error that opening the box throws. The value after ADD_FAILURE only satisfies
// the return type, since the test has failed by then.
CryptoError::Case failureOf(ByteView box, const SymmetricKey& key, ByteView aad) {
    try {
        AesGcm::open(box, key, aad);
    } catch (const CryptoError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "box opened";
    return CryptoError::Case::library;
}

} // namespace

// The 256-bit, 96-bit-nonce cases (13 to 16) of the original GCM specification's test vectors.
TEST(AesGcm, NistKnownAnswers) {
    struct Case {
        std::string key, nonce, plaintext, aad, ciphertext, tag;
    };
    // Two hex digits make a byte: all 64 are a 32-byte key, 24 a nonce and 32 one 16-byte block.
    const std::string zeros(64, '0');
    const std::string key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string p15 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
        "25b16aedf5aa0de657ba637b391aafd255";
    const std::string c15 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
        "8838c5f61e6393ba7a0abcc9f662898015ad";
    // GCM encrypts in counter mode, so cutting the plaintext to 60 bytes (120 digits) cuts the
    // ciphertext at the same place. The tag covers the associated data and the lengths, so it
    // differs.
    const Case cases[] = {
        {zeros, zeros.substr(0, 24), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {zeros, zeros.substr(0, 24), zeros.substr(0, 32), "", "cea7403d4d606b6e074ec5d3baf39d18",
         "d0d1c8a799996bf0265b98b5d48ab919"},
        {key15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
        // Case 16: the first 60 bytes of case 15, with associated data.
        {key15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        SymmetricKey key(fromHex(c.key));
        Bytes plaintext = fromHex(c.plaintext);
        Bytes aad = fromHex(c.aad);
        Bytes box = AesGcm::sealWithNonce(plaintext, key, fromHex(c.nonce), aad);
        EXPECT_EQ(hexString(box), c.nonce + c.ciphertext + c.tag);
        EXPECT_EQ(AesGcm::open(box, key, aad), plaintext);
    }
}

TEST(AesGcm, SealsUnderFreshNoncesAndRefusesEveryAlteration) {
    SymmetricKey key = SymmetricKey::random();
    ASSERT_EQ(key.size(), 32u);
    Bytes message = SecureRandom::bytes(100);
    Bytes aad = fromHex("0102030405");
    Bytes box = AesGcm::seal(message, key, aad);
    ASSERT_EQ(box.size(), message.size() + AesGcm::overhead);
    // Same message, key and associated data, yet another box, because seal picks a new nonce on
    // each call.
    EXPECT_NE(AesGcm::seal(message, key, aad), box);
    EXPECT_EQ(AesGcm::open(box, key, aad), message);
    EXPECT_TRUE(AesGcm::open(AesGcm::seal({}, key), key).empty());

    // One flipped bit in each part of the 128-byte box: the first and last nonce bytes (0 and 11),
    // the first ciphertext byte (12), one in the middle (60) and the last tag byte.
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{60}, box.size() - 1}) {
        Bytes altered = box;
        altered[at] ^= 0x01;
        EXPECT_EQ(failureOf(altered, key, aad), CryptoError::Case::authenticationFailure) << at;
    }
    EXPECT_EQ(failureOf(box, SymmetricKey::random(), aad), CryptoError::Case::authenticationFailure);
    EXPECT_EQ(failureOf(box, key, fromHex("0102030406")), CryptoError::Case::authenticationFailure);
    EXPECT_EQ(failureOf(Bytes(box.begin(), box.end() - 1), key, aad), CryptoError::Case::authenticationFailure);
    // A nonce and a tag need 28 bytes, so 27 cannot be split into parts. With 28 the box is well
    // formed with an empty ciphertext, and it fails only at the tag check.
    EXPECT_EQ(failureOf(Bytes(27), key, aad), CryptoError::Case::malformedBox);
    EXPECT_EQ(failureOf(Bytes(28), key, aad), CryptoError::Case::authenticationFailure);
}

TEST(AesGcm, RefusesBadKeyAndNonceSizes) {
    // A call that throws nothing yields library, which none of the checks below expects, so a
    // missing error still fails the test.
    auto kindOf = [](auto call) {
        try {
            call();
        } catch (const CryptoError& e) {
            return e.kind();
        }
        return CryptoError::Case::library;
    };
    EXPECT_EQ(kindOf([] { AesGcm::seal({}, SymmetricKey(Bytes(31))); }), CryptoError::Case::invalidKeySize);
    // Forty bytes are enough for a box, so the empty key is the only thing to refuse.
    EXPECT_EQ(kindOf([] { AesGcm::open(Bytes(40), SymmetricKey(Bytes(0))); }), CryptoError::Case::invalidKeySize);
    EXPECT_EQ(kindOf([] { AesGcm::sealWithNonce({}, SymmetricKey(Bytes(32)), Bytes(16)); }),
              CryptoError::Case::invalidNonceSize);
    // The smaller AES variants work too.
    for (std::size_t size : {16, 24}) {
        SymmetricKey key = SymmetricKey::random(size);
        EXPECT_EQ(AesGcm::open(AesGcm::seal(fromHex("aa"), key), key), fromHex("aa"));
    }
}
