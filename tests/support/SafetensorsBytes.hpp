#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Builds the bytes of a .safetensors file: tensors appended one after another in the data area,
// with a header that lists them. Tests change the header text to make damaged files.
class SafetensorsBytes {
public:
    SafetensorsBytes& tensor(const std::string& name, const std::string& dtype, const std::vector<std::int64_t>& shape,
                             const std::vector<std::uint8_t>& data);
    SafetensorsBytes& floats(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<float>& values);
    // F16 values, rounded to the nearest half.
    SafetensorsBytes& halves(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<float>& values);
    SafetensorsBytes& int32s(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<std::int32_t>& values);
    SafetensorsBytes& int64s(const std::string& name, const std::vector<std::int64_t>& shape,
                             const std::vector<std::int64_t>& values);

    // The header JSON as it stands; `withHeader` writes any header text in its place.
    std::string header() const;
    std::vector<std::uint8_t> bytes() const { return withHeader(header()); }
    std::vector<std::uint8_t> withHeader(const std::string& header) const;

    // A voice cache snapshot: for each layer, an F32 cache [2, 1, seqLen, 16, 64] whose values
    // count up from layer * 1000, and an I64 [1] offset of 10 + layer.
    static SafetensorsBytes voice(const std::vector<int>& layers, std::int64_t seqLen);

private:
    std::vector<std::string> entries_; // JSON members, in order
    std::vector<std::uint8_t> data_;
};

} // namespace testsupport
