/*
 * Checks SHA-1 and SHA-256 against known digests in three ways: in one call, in pieces through
 * update and finalize, and from a file. The vector table serves both tests, which also pick
 * entries by index, so its order matters.
 */
#include "platform/core/PlatformError.hpp"
#include "platform/crypto/Sha1.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace platform::crypto;

namespace {

struct Vector {
    std::string message;
    const char* sha1;
    const char* sha256;
};

// FIPS 180 examples plus the empty message.
const Vector vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

} // namespace

TEST(Digest, KnownAnswersOneShotAndIncremental) {
    for (const auto& v : vectors) {
        // Shortened so that the million-byte message does not flood the failure output.
        SCOPED_TRACE(v.message.substr(0, 20));
        EXPECT_EQ(hexString(Sha1::hash(v.message)), v.sha1);
        EXPECT_EQ(hexString(Sha256::hash(v.message)), v.sha256);

        // Uneven pieces, crossing block boundaries, give the same digest.
        Sha1 sha1;
        Sha256 sha256;
        // Steps grow as 1, 4, 13, 40, 121, so pieces start at 0, 1, 5, 18, 58; the one from 58
        // crosses the 64-byte block boundary. substr trims the last piece, and the empty message
        // gets no update at all.
        for (std::size_t at = 0, step = 1; at < v.message.size(); at += step, step = step * 3 + 1) {
            auto piece = std::string_view(v.message).substr(at, step);
            sha1.update(piece);
            sha256.update(piece);
        }
        EXPECT_EQ(hexString(sha1.finalize()), v.sha1);
        EXPECT_EQ(hexString(sha256.finalize()), v.sha256);
        // finalize starts a new message.
        EXPECT_EQ(hexString(sha256.update("abc").finalize()), vectors[1].sha256);
    }
}

TEST(Digest, HashFileReadsEveryChunkAndReportsMissingFiles) {
    testsupport::TempDir dir;
    const auto& big = vectors[3].message; // spans the 1 MiB read chunk boundary below
    // One copy is 1,000,000 bytes, less than 1 MiB (1,048,576); two are needed to pass the
    // boundary.
    std::string content = big + big;
    std::ofstream(dir / "f", std::ios::binary) << content;
    EXPECT_EQ(Sha256::hashFile(dir / "f"), Sha256::hash(content));
    EXPECT_EQ(Sha1::hashFile(dir / "f"), Sha1::hash(content));
    // Creates a file of zero bytes, whose digest must be that of the empty message.
    std::ofstream(dir / "empty", std::ios::binary).flush();
    EXPECT_EQ(hexString(Sha256::hashFile(dir / "empty")), vectors[0].sha256);

    try {
        // A file that cannot be opened must raise the system's error code, not yield the digest of
        // empty input.
        Sha256::hashFile(dir / "missing");
        FAIL() << "expected an error";
    } catch (const platform::PlatformError& e) {
        EXPECT_TRUE(e.is(platform::ErrorDomain::posix, ENOENT));
    }
}
