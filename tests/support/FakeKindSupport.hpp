#pragma once

#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Pieces the fake model kinds of tests/support share.
namespace testsupport::fakes {

// A float32 input read through its strides; constructing it from another data type throws.
class FloatReader {
public:
    FloatReader(const platform::coreml::MLMultiArray& array, const char* name) : array_(array) {
        if (array.dataType() != platform::coreml::MLMultiArrayDataType::float32) {
            throw std::runtime_error(std::string(name) + " is not float32");
        }
        base_ = static_cast<const float*>(array.dataPointer());
    }
    float at(std::int64_t a, std::int64_t b, std::int64_t c) const {
        const auto& s = array_.strides();
        return base_[a * s[0] + b * s[1] + c * s[2]];
    }
    float at(std::int64_t a, std::int64_t b) const {
        const auto& s = array_.strides();
        return base_[a * s[0] + b * s[1]];
    }

private:
    const platform::coreml::MLMultiArray& array_;
    const float* base_;
};

// Element 0 of an array as an integer.
inline std::int64_t firstInteger(const platform::coreml::MLMultiArray& array) {
    return static_cast<std::int64_t>(array.value(0));
}

// Row 0 of a [1, N] array, as int32 values.
inline std::vector<std::int32_t> integerRow(const platform::coreml::MLMultiArray& array) {
    std::vector<std::int32_t> values;
    for (std::int64_t i = 0; i < array.shape().at(1); ++i)
        values.push_back(static_cast<std::int32_t>(array.value({0, i})));
    return values;
}

// A packed array of `type` whose element i is value(i).
inline std::shared_ptr<platform::coreml::MLMultiArray> filledArray(platform::coreml::MLMultiArray::Shape shape,
                                                                   platform::coreml::MLMultiArrayDataType type,
                                                                   const std::function<double(std::int64_t)>& value) {
    auto out = std::make_shared<platform::coreml::MLMultiArray>(std::move(shape), type);
    for (std::int64_t i = 0; i < out->count(); ++i)
        out->setValue(i, value(i));
    return out;
}

// Registers function kinds in the shared registry.
inline void
registerKinds(std::initializer_list<std::pair<const char*, platform::coreml::MLFunctionKind::Factory>> kinds) {
    auto& registry = platform::coreml::MLModelKindRegistry::shared();
    for (const auto& [name, factory] : kinds)
        registry.registerKind(name, std::make_shared<platform::coreml::MLFunctionKind>(factory));
}

// Writes a whole file, creating its folder.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

} // namespace testsupport::fakes
