/*
 * Collects tensors as little-endian bytes in one data area, and as JSON entries that record where
 * each one lies. The typed methods turn their values into bytes and hand them to tensor();
 * header() joins the entries, and withHeader() puts length, header text and data together. Shapes
 * are not compared with the number of values, so a test can make the two disagree.
 */
#include "tests/support/SafetensorsBytes.hpp"

#include "platform/accelerate/Float16.hpp"

#include <bit>

namespace testsupport {
namespace {

// An empty list gives "[]", which as a shape means a scalar.
std::string jsonList(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        text += (index > 0 ? "," : "") + std::to_string(numbers[index]);
    }
    return text + "]";
}

void appendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width) {
    for (int index = 0; index < width; ++index)
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
}

} // namespace

// The name and dtype are put between quotes as they stand, so they must hold nothing that JSON
// would escape.
SafetensorsBytes& SafetensorsBytes::tensor(const std::string& name, const std::string& dtype,
                                           const std::vector<std::int64_t>& shape,
                                           const std::vector<std::uint8_t>& data) {
    // Offsets count from the start of the data area, not of the file, and the end is exclusive:
    // after a first tensor of 8 bytes, one of 4 bytes gets [8,12].
    const auto begin = static_cast<std::int64_t>(data_.size());
    data_.insert(data_.end(), data.begin(), data.end());
    entries_.push_back("\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + jsonList(shape) +
                       ",\"data_offsets\":" + jsonList({begin, static_cast<std::int64_t>(data_.size())}) + "}");
    return *this;
}

SafetensorsBytes& SafetensorsBytes::floats(const std::string& name, const std::vector<std::int64_t>& shape,
                                           const std::vector<float>& values) {
    std::vector<std::uint8_t> data;
    // bit_cast takes the float's bit pattern, not its rounded value: 1.0 is 3F800000 in hex and is
    // stored as 00 00 80 3F.
    for (float value : values)
        appendLittleEndian(data, std::bit_cast<std::uint32_t>(value), 4);
    return tensor(name, "F32", shape, data);
}

SafetensorsBytes& SafetensorsBytes::halves(const std::string& name, const std::vector<std::int64_t>& shape,
                                           const std::vector<float>& values) {
    std::vector<std::uint8_t> data;
    data.reserve(values.size() * 2);
    for (float value : values)
        appendLittleEndian(data, platform::accelerate::floatToHalf(value), 2);
    return tensor(name, "F16", shape, data);
}

SafetensorsBytes& SafetensorsBytes::int32s(const std::string& name, const std::vector<std::int64_t>& shape,
                                           const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> data;
    // The cast to unsigned keeps the bits of negative values, so -1 becomes four bytes of FF.
    for (auto value : values)
        appendLittleEndian(data, static_cast<std::uint32_t>(value), 4);
    return tensor(name, "I32", shape, data);
}

SafetensorsBytes& SafetensorsBytes::int64s(const std::string& name, const std::vector<std::int64_t>& shape,
                                           const std::vector<std::int64_t>& values) {
    std::vector<std::uint8_t> data;
    for (auto value : values)
        appendLittleEndian(data, static_cast<std::uint64_t>(value), 8);
    return tensor(name, "I64", shape, data);
}

std::string SafetensorsBytes::header() const {
    // The metadata member always comes first, so each entry can be led by a comma, and a file
    // without tensors still has valid JSON.
    std::string text = "{\"__metadata__\":{\"format\":\"pt\"}";
    for (const auto& entry : entries_)
        text += "," + entry;
    return text + "}";
}

std::vector<std::uint8_t> SafetensorsBytes::withHeader(const std::string& header) const {
    std::vector<std::uint8_t> bytes;
    // The length is that of the text passed in, so the data area still starts right after a
    // changed header. The offsets inside that text are the caller's to keep right.
    appendLittleEndian(bytes, header.size(), 8);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data_.begin(), data_.end());
    return bytes;
}

SafetensorsBytes SafetensorsBytes::voice(const std::vector<int>& layers, std::int64_t seqLen) {
    SafetensorsBytes file;
    for (int layer : layers) {
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        // Each step of seqLen takes 2 * 16 * 64 = 2048 values. Layer 3 has 3005 at index 5; from
        // index 1000 on, its values also occur in layer 4, so a value tells its place only within
        // a known layer.
        std::vector<float> cache(static_cast<std::size_t>(2 * seqLen * 16 * 64));
        for (std::size_t index = 0; index < cache.size(); ++index)
            cache[index] = float(layer * 1000 + int(index));
        file.floats(prefix + "cache", {2, 1, seqLen, 16, 64}, cache).int64s(prefix + "offset", {1}, {10 + layer});
    }
    return file;
}

} // namespace testsupport
