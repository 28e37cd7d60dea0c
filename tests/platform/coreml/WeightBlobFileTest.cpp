/*
 * Checks reading typed blobs from a weight file and unpacking elements narrower than a byte. Good
 * files come from WeightBlobWriter, whose returned offsets are what data() takes to find a blob
 * again. The damage cases patch a copy of those bytes in memory and compare the error text, while
 * the unpacking cases need no file.
 */
#include "platform/coreml/mlprogram/WeightBlobFile.hpp"
#include "platform/coreml/mlprogram/PackedBits.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/MilBundle.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using namespace platform::coreml::mlprogram;
using testsupport::mil::WeightBlobWriter;

namespace {

// Copies the bytes to the heap and hands over the owner next to the span, so that the view does
// not depend on the caller's string.
std::shared_ptr<const WeightBlobFile> overBytes(const std::string& bytes) {
    auto owned = std::make_shared<std::string>(bytes);
    return std::make_shared<const WeightBlobFile>(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(owned->data()), owned->size()), owned,
        "weight.bin");
}

// Overwrites bytes in place and never grows the string, so at + sizeof(Number) must lie within it.
// Copying with memcpy lets the offset be unaligned.
template <class Number> void put(std::string& bytes, std::size_t at, Number value) {
    std::memcpy(bytes.data() + at, &value, sizeof(Number));
}

// Gives the message of the PlatformError that the work throws. If nothing is thrown the test is
// marked failed and the text is empty; other exceptions pass through.
std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const platform::PlatformError& error) {
        return error.localizedDescription();
    }
    ADD_FAILURE() << "no error";
    return {};
}

} // namespace

TEST(WeightBlobFile, MapsBlobsInPlace) {
    WeightBlobWriter writer;
    const auto floats = writer.addValues("fp32", {1.5, -2, 3});
    const auto halves = writer.addValues("fp16", {0.5, 65504});
    const auto nibbles = writer.addValues("uint4", {1, 15, 7});
    testsupport::TempDir dir;
    const auto path = dir.path() / "weight.bin";
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // open reads them.
    std::ofstream(path, std::ios::binary) << writer.bytes();

    const auto file = WeightBlobFile::open(path);
    // The writer returns the offset of the record, not of the data: the first record follows the
    // 64-byte header, and its data follows at 128.
    EXPECT_EQ(floats, 64u);
    EXPECT_EQ(halves % 64, 0u);
    const auto f = file->data(floats, MilElementType::fp32, 3);
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(reinterpret_cast<const float*>(f.data())[1], -2.0f);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.data()) % 64, 0u) << "data follows its 64-byte record";
    const auto h = file->data(halves, MilElementType::fp16, 2);
    // 65504 is the largest finite half-precision value.
    EXPECT_EQ(platform::accelerate::halfToFloat(reinterpret_cast<const std::uint16_t*>(h.data())[1]), 65504.0f);
    const auto n = file->data(nibbles, MilElementType::uint4, 3);
    std::int32_t unpacked[3];
    // The length of the output array sets how many elements are unpacked, so the spare four bits
    // of the second byte are left alone.
    unpackBits(n, 4, false, unpacked);
    EXPECT_EQ(std::vector<std::int32_t>(unpacked, unpacked + 3), (std::vector<std::int32_t>{1, 15, 7}));
    // Three 4-bit values take two bytes: four padding bits; a count of 4 would need none.
    EXPECT_NE(errorOf([&] { file->data(nibbles, MilElementType::uint4, 4); }).find("do not hold 4 elements"),
              std::string::npos);
}

TEST(WeightBlobFile, RefusesDamagedFilesAndRecords) {
    WeightBlobWriter writer;
    const auto record = writer.addValues("fp32", {1, 2, 3, 4});
    const auto good = writer.bytes();
    // Each row damages a good file and then asks for count fp32 elements at offset. The record
    // starts at 64, with the sentinel there, the type code at 68, the data size at 72 and the data
    // offset at 80. Two rows aim at wrapping arithmetic: a size of 2^64 - 1 added to data offset
    // 128 would wrap to 127, inside the file, and 2^62 elements of 4 bytes would wrap to 0 bytes.
    const struct {
        const char* what;
        std::function<void(std::string&)> damage;
        std::uint64_t offset;
        std::uint64_t count;
        const char* message;
    } cases[] = {
        {"short header", [](std::string& b) { b.resize(40); }, record, 4, "is shorter than its 64-byte header"},
        {"older version", [](std::string& b) { put<std::uint32_t>(b, 4, 1); }, record, 4,
         "is of storage version 1, not 2"},
        {"record in the header", [](std::string&) {}, 0, 4, "has no blob record at offset 0"},
        {"record past the end", [](std::string&) {}, 1u << 20, 4, "has no blob record at offset 1048576"},
        {"record cut short", [](std::string& b) { b.resize(100); }, record, 4, "has no blob record at offset 64"},
        {"sentinel", [](std::string& b) { put<std::uint32_t>(b, 64, 0xDEADBEEE); }, record, 4,
         "has a damaged blob record"},
        {"type", [](std::string& b) { put<std::uint32_t>(b, 68, 1); }, record, 4,
         "holds a blob of type code 1 at offset 64, where the program declares fp32"},
        {"data past the end", [](std::string& b) { put<std::uint64_t>(b, 80, 1u << 30); }, record, 4,
         "whose data lies outside the file"},
        {"data inside its record", [](std::string& b) { put<std::uint64_t>(b, 80, 64); }, record, 4,
         "whose data lies outside the file"},
        {"size too large", [](std::string& b) { put<std::uint64_t>(b, 72, ~std::uint64_t{0}); }, record, 4,
         "whose data lies outside the file"},
        {"count not the size", [](std::string&) {}, record, 5, "of 16 bytes, which do not hold 5 elements of fp32"},
        {"count overflows", [](std::string&) {}, record, std::uint64_t{1} << 62, "which do not hold"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Every case starts from an undamaged copy, so damage does not add up.
        auto bytes = good;
        each.damage(bytes);
        const auto message = errorOf([&] { overBytes(bytes)->data(each.offset, MilElementType::fp32, each.count); });
        EXPECT_NE(message.find(each.message), std::string::npos) << message;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(message.rfind("The weight file weight.bin ", 0), 0u) << message;
    }
}

TEST(WeightBlobFile, UnpacksSubByteElementsLeastSignificantBitFirst) {
    // In the signed row, 0x8F gives its low nibble first: 0xF is -1, then 0x8 is -8. In the
    // six-bit row the second element takes the top two bits of 0xFF and the low four of 0x0F,
    // which makes 63.
    const struct {
        int bits;
        bool isSigned;
        std::vector<std::uint8_t> bytes;
        std::vector<std::int32_t> values;
    } cases[] = {
        {1, false, {0b10110001}, {1, 0, 0, 0, 1, 1, 0, 1}},
        {2, false, {0b11100100}, {0, 1, 2, 3}},
        // Three-bit elements straddle bytes: 5, 3, 7, 1, 6 -> bits 101 110 111 100 011 from bit 0.
        {3, false, {0b11011101, 0b01100011}, {5, 3, 7, 1, 6}},
        {4, true, {0x8F, 0x71}, {-1, -8, 1, 7}},
        {6, false, {0xFF, 0x0F, 0x00}, {63, 63, 0}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.bits);
        std::vector<std::int32_t> values(each.values.size());
        unpackBits(std::as_bytes(std::span(each.bytes)), each.bits, each.isSigned, values);
        EXPECT_EQ(values, each.values);
    }
}
