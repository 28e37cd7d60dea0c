/*
 * Opens a weight file as a read-only mapping and hands out views of single blobs in it. The header
 * is checked once, at construction; each request then checks the blob's record, its type code, its
 * data range and its element count, in that order, since each check makes the next read or sum
 * valid. A failed check throws an error that names the file.
 */
#include "platform/coreml/mlprogram/WeightBlobFile.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml::mlprogram {
namespace {

constexpr std::uint64_t headerBytes = 64;
constexpr std::uint64_t recordBytes = 64;
constexpr std::uint32_t storageVersion = 2;
constexpr std::uint32_t sentinel = 0xDEADBEEF;

std::uint32_t u32At(std::span<const std::byte> bytes, std::uint64_t at) {
    return littleEndian::u32(littleEndian::octets(bytes), at);
}
std::uint64_t u64At(std::span<const std::byte> bytes, std::uint64_t at) {
    return littleEndian::u64(littleEndian::octets(bytes), at);
}

} // namespace

std::shared_ptr<const WeightBlobFile> WeightBlobFile::open(const std::filesystem::path& path) {
    std::shared_ptr<const files::MappedFile> mapping;
    try {
        mapping = std::make_shared<const files::MappedFile>(path);
    } catch (const PlatformError& error) {
        throw PlatformError(MLModelErrorDomain, static_cast<int>(MLModelErrorCode::io),
                            {{ErrorKey::localizedDescription, "Could not map the weight file " + path.string() + "."},
                             {ErrorKey::filePath, path.string()}},
                            std::make_shared<PlatformError>(error));
    }
    // The span points into the mapping, which is passed along as owner so that the bytes stay
    // mapped as long as the object, or a copy of its owner, lives.
    const auto bytes = mapping->bytes();
    return std::make_shared<const WeightBlobFile>(bytes, mapping, path.string());
}

WeightBlobFile::WeightBlobFile(std::span<const std::byte> bytes, std::shared_ptr<const void> owner, std::string source)
    : bytes_(bytes), owner_(std::move(owner)), source_(std::move(source)) {
    if (bytes_.size() < headerBytes) fail("is shorter than its 64-byte header");
    const auto version = u32At(bytes_, 4);
    if (version != storageVersion) fail("is of storage version " + std::to_string(version) + ", not 2");
}

void WeightBlobFile::fail(const std::string& what) const {
    throw makeMLModelError(MLModelErrorCode::io, "The weight file " + source_ + " " + what + ".");
}

std::span<const std::byte> WeightBlobFile::data(std::uint64_t recordOffset, MilElementType type,
                                                std::uint64_t count) const {
    const std::uint64_t size = bytes_.size();
    const auto where = " at offset " + std::to_string(recordOffset);
    // Once recordOffset is known not to pass size, the subtraction cannot wrap, and the fixed
    // reads below stay inside the file. In a file of 128 bytes only offset 64 passes.
    if (recordOffset < headerBytes || recordOffset > size || size - recordOffset < recordBytes) {
        fail("has no blob record" + where);
    }
    if (u32At(bytes_, recordOffset) != sentinel) fail("has a damaged blob record" + where);
    const auto code = u32At(bytes_, recordOffset + 4);
    const auto expected = blobTypeCode(type);
    // A type without a blob code is refused as well.
    if (!expected || code != *expected) {
        fail("holds a blob of type code " + std::to_string(code) + where + ", where the program declares " +
             std::string(name(type)));
    }
    const auto dataSize = u64At(bytes_, recordOffset + 8);
    const auto dataOffset = u64At(bytes_, recordOffset + 16);
    const auto paddingBits = u64At(bytes_, recordOffset + 24);
    // Data offsets count from the start of the file and must lie behind the record. The size is
    // compared with the space left, as dataOffset + dataSize could wrap. For a record at 64 in a
    // file of 200 bytes, data may start at 128 and then hold up to 72 bytes.
    if (dataOffset < recordOffset + recordBytes || dataOffset > size || dataSize > size - dataOffset) {
        fail("has a blob" + where + " whose data lies outside the file");
    }
    // Sizes are compared in bits because elements may be narrower than a byte: five 4-bit elements
    // take 20 bits, stored as 3 bytes with 4 padding bits, and 24 - 4 = 20 matches.
    const auto bits = static_cast<std::uint64_t>(bitWidth(type));
    // count × bits must not overflow, and must equal the data's bits less the padding.
    if (count > (UINT64_MAX / 8) / bits || paddingBits >= 8 || dataSize > UINT64_MAX / 8 ||
        dataSize * 8 < paddingBits || dataSize * 8 - paddingBits != count * bits) {
        fail("has a blob" + where + " of " + std::to_string(dataSize) + " bytes, which do not hold " +
             std::to_string(count) + " elements of " + std::string(name(type)));
    }
    return bytes_.subspan(static_cast<std::size_t>(dataOffset), static_cast<std::size_t>(dataSize));
}

} // namespace platform::coreml::mlprogram
