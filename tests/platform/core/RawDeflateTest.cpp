/*
 * Checks raw deflate streams, those without a zlib header or checksum, in both directions. Fixture
 * helpers produce reference streams for the inflater, then the deflater's output is both inflated
 * again and compared byte for byte with such a reference. Damaged or wrongly framed input must end
 * in a corrupt-file error that carries zlib's message.
 */
#include "platform/core/RawDeflate.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/platform/core/ByteText.hpp"
#include "tests/support/LuxTtsFixtures.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace {

using coretest::text;

} // namespace

TEST(RawDeflate, InflatesRawStreamsOfAnySize) {
    std::string large;
    // Makes 778000 bytes of text that repeats every 1000 numbers. The largest product, 199999 *
    // 7919, still fits in an int.
    for (int i = 0; i < 200'000; ++i)
        large += std::to_string(i * 7919 % 1000) + "\t";
    for (const auto& original : {std::string(), std::string("a"), large}) {
        EXPECT_EQ(text(platform::rawdeflate::inflate(testsupport::luxtts::rawDeflate(original))), original);
    }
}

TEST(RawDeflate, RefusesHeadedTruncatedAndTrailingStreams) {
    const std::string original = "word\tmid\nother\tform\n";
    auto cut = testsupport::luxtts::rawDeflate(original);
    cut.pop_back();
    auto trailing = testsupport::luxtts::rawDeflate(original);
    trailing.push_back(0);
    // The empty input is refused too: even an empty text deflates to a stream of at least one
    // final block.
    for (const auto& bytes : {testsupport::luxtts::zlibDeflate(original), cut, trailing, std::vector<std::uint8_t>{}}) {
        try {
            platform::rawdeflate::inflate(bytes);
            ADD_FAILURE() << "inflated " << bytes.size() << " bytes";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileReadCorruptFile);
            EXPECT_NE(std::string(error.what()).find("zlib: "), std::string::npos);
        }
    }
}

TEST(RawDeflate, DeflatesWhatItInflatesAndWhatZlibReadsAsARawStream) {
    std::string large;
    // The product reaches about 31 billion, past a 32-bit int, hence the widening before the
    // multiplication.
    for (int i = 0; i < 300'000; ++i)
        large += std::to_string(std::int64_t{i} * 104729 % 99991) + "\t";
    for (const auto& original : {std::string(), std::string("a"), large}) {
        const auto bytes = std::as_bytes(std::span(original));
        const auto compressed =
            platform::rawdeflate::deflate(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(text(platform::rawdeflate::inflate(compressed)) == original) << original.size();
        // No RFC 1950 header or trailer: the very stream zlib makes with raw window bits.
        const auto raw = testsupport::luxtts::rawDeflate(original);
        // Equal bytes need matching compression settings on both sides. Changing the level on one
        // side can break this check while the round trip above still passes. EXPECT_TRUE keeps a
        // mismatch from printing the whole streams.
        EXPECT_TRUE(compressed == raw) << compressed.size() << " bytes against " << raw.size();
    }
}
