// The weight file reader on arbitrary bytes: every record the file claims, from the first one on,
// is asked for with the type and count its own fields give. Each answer is data inside the bytes
// or a load error.
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/mlprogram/WeightBlobFile.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

using platform::coreml::mlprogram::MilElementType;
using platform::coreml::mlprogram::WeightBlobFile;

namespace {

constexpr MilElementType typesByCode[] = {
    MilElementType::fp32,  MilElementType::fp16,  MilElementType::fp32,  MilElementType::uint8,
    MilElementType::int8,  MilElementType::bf16,  MilElementType::int16, MilElementType::uint16,
    MilElementType::int4,  MilElementType::uint1, MilElementType::uint2, MilElementType::uint4,
    MilElementType::uint3, MilElementType::uint6, MilElementType::int32, MilElementType::uint32,
};

template <class Number> Number field(const std::uint8_t* data, std::size_t size, std::size_t at) {
    Number value{};
    if (at + sizeof(Number) <= size) std::memcpy(&value, data + at, sizeof(Number));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<const WeightBlobFile> file;
    try {
        file = std::make_shared<const WeightBlobFile>(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size), nullptr, "fuzz");
    } catch (const platform::PlatformError&) {
        return 0;
    }
    for (std::uint64_t record = 64; record < size; record += 64) {
        const auto code = field<std::uint32_t>(data, size, record + 4) % 16;
        const auto bytes = field<std::uint64_t>(data, size, record + 8);
        const auto type = typesByCode[code];
        const int bits = platform::coreml::mlprogram::bitWidth(type);
        try {
            const auto blob = file->data(record, type, bits > 0 ? bytes * 8 / static_cast<unsigned>(bits) : 0);
            unsigned sum = 0; // reading every byte lets the sanitizer see a view past the input
            for (const auto byte : blob)
                sum += static_cast<unsigned>(byte);
            if (sum == 0xFFFFFFFF) return 1;
        } catch (const platform::PlatformError&) {
        }
    }
    return 0;
}
