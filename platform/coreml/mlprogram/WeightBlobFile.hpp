#pragma once

#include "platform/coreml/mlprogram/MilElementType.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace platform::coreml::mlprogram {

// A weight file of an ML Program bundle ("weights/weight.bin", blob storage version 2), mapped
// read-only: a 64-byte header (blob count, version 2), then per blob a 64-byte record (sentinel
// 0xDEADBEEF, type code, data size, data offset, padding bits) followed by its data. A BLOBFILE
// constant names the offset of its record. Every record, offset and size is checked against the
// file before any byte of data is handed out; the data stays in the mapping (no copy).
// Immutable after construction; safe to share between threads.
class WeightBlobFile {
public:
    // Maps `path`; throws PlatformError (MLModelErrorDomain, io) when it cannot be read or its
    // header is not that of version 2.
    static std::shared_ptr<const WeightBlobFile> open(const std::filesystem::path& path);
    // Over bytes that `owner` keeps alive; `source` names them in errors.
    WeightBlobFile(std::span<const std::byte> bytes, std::shared_ptr<const void> owner, std::string source);

    // The data of the blob whose record starts at `recordOffset`, holding `count` elements of
    // `type` (sub-byte types packed, least significant bits first). Throws PlatformError (io)
    // when the record lies outside the file, its sentinel is wrong, its type code is not the
    // type's, or its size or data range does not fit the file and the element count.
    std::span<const std::byte> data(std::uint64_t recordOffset, MilElementType type, std::uint64_t count) const;

    // Keeps the bytes alive for as long as a view of them is used.
    const std::shared_ptr<const void>& owner() const { return owner_; }
    const std::string& source() const { return source_; }

private:
    [[noreturn]] void fail(const std::string& what) const;

    std::span<const std::byte> bytes_;
    std::shared_ptr<const void> owner_;
    std::string source_;
};

} // namespace platform::coreml::mlprogram
