/*
 * Checks the parsing of a safetensors header: eight length bytes, a JSON object of that length,
 * then the tensor data. Hand-built files with one framing fault each must report that fault and
 * the declared length. A well-formed file is then used to check the listed entries, the decoding
 * of their fields and the bounds check on data offsets.
 */
#include "platform/core/SafetensorsHeader.hpp"

#include "tests/support/SafetensorsBytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using platform::SafetensorsHeader;
using testsupport::SafetensorsBytes;

namespace {

// Eight length bytes for `length`, then `rest`.
std::vector<std::uint8_t> withLength(std::uint64_t length, const std::string& rest) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(8 + rest.size());
    // Writes the low byte first, so 3 becomes 03 followed by seven zeros. The length is not
    // derived from `rest`, which lets a caller declare a wrong one.
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

} // namespace

TEST(SafetensorsHeader, ReportsFramingFaultsWithTheDeclaredLength) {
    struct Row {
        std::vector<std::uint8_t> file;
        SafetensorsHeader::Fault fault;
        std::uint64_t length;
    };
    // Seven bytes cannot hold the length field, so 0 is reported. 2^63 is the first length an
    // int64 cannot hold. A length of 3 runs one byte past "{}", but fits "[1]" exactly, so that
    // row gets through the framing and fails on the JSON type.
    const std::vector<Row> rows{
        {std::vector<std::uint8_t>(7), SafetensorsHeader::Fault::tooSmall, 0},
        {withLength(std::uint64_t{1} << 63, "{}"), SafetensorsHeader::Fault::lengthPastInt64, std::uint64_t{1} << 63},
        {withLength(3, "{}"), SafetensorsHeader::Fault::lengthPastFile, 3},
        {withLength(3, "[1]"), SafetensorsHeader::Fault::notAnObject, 3},
    };
    for (const auto& row : rows) {
        try {
            SafetensorsHeader header(row.file);
            ADD_FAILURE() << "accepted a file of " << row.file.size() << " bytes";
        } catch (const SafetensorsHeader::Error& error) {
            EXPECT_EQ(error.fault(), row.fault);
            EXPECT_EQ(error.headerLength(), row.length);
        }
    }
    EXPECT_ANY_THROW(SafetensorsHeader(withLength(4, "{oop"))); // the JSON parser's own error
}

TEST(SafetensorsHeader, ListsEntriesWithoutMetadataAndChecksSpansAgainstTheData) {
    // The writer puts a "__metadata__" member first.
    const auto written = SafetensorsBytes().floats("b", {2}, {1, 2}).int32s("a", {1}, {7});
    const auto file = written.bytes();
    const SafetensorsHeader parsed(file);
    ASSERT_EQ(parsed.members().size(), 2u);
    // The entries come in name order, although "b" was written first. Its two floats still take
    // data bytes 0 to 8, and the one int32 brings the total to 12.
    EXPECT_EQ(parsed.members()[0].first, "a");
    EXPECT_EQ(parsed.dataSize(), 12);
    EXPECT_EQ(parsed.dataStart(), static_cast<std::int64_t>(8 + written.header().size()));

    const auto fields = SafetensorsHeader::fields(parsed.members()[1].second);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->dtype, "F32");
    EXPECT_EQ(*fields->shape, platform::Json::parse("[2]"));
    EXPECT_EQ(*fields->begin, 0);
    EXPECT_EQ(*fields->end, 8);
    // In turn: not an object, no dtype, a shape that is not an array, and three offsets instead of
    // two.
    for (const char* entry :
         {R"([1])", R"({"shape":[1],"data_offsets":[0,0]})", R"({"dtype":"F32","shape":{},"data_offsets":[0,0]})",
          R"({"dtype":"F32","shape":[1],"data_offsets":[0,0,0]})"}) {
        EXPECT_FALSE(SafetensorsHeader::fields(platform::Json::parse(entry))) << entry;
    }

    using Span = SafetensorsHeader::SpanFault;
    EXPECT_FALSE(parsed.spanFault(0, 12));
    // Offsets count from the start of the data and the end is exclusive, so an empty span at 12 is
    // within bounds, while an end of 13 is one too far.
    EXPECT_FALSE(parsed.spanFault(12, 12));
    EXPECT_EQ(parsed.spanFault(-4, -8), Span::reversed); // reversed is checked first
    EXPECT_EQ(parsed.spanFault(-4, 0), Span::negativeBegin);
    EXPECT_EQ(parsed.spanFault(0, 13), Span::pastData);
}
