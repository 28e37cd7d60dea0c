#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <vector>

// Small helpers for tests that build and read multi-arrays (header-only; tests link the
// model runtime themselves).
namespace testsupport {

// Every element in logical row-major order.
inline std::vector<double> elements(const platform::coreml::MLMultiArray& array) {
    std::vector<double> values;
    for (std::int64_t i = 0; i < array.count(); ++i)
        values.push_back(array.value(i));
    return values;
}

// A packed array holding `values` in row-major order (the rest zero).
inline std::shared_ptr<platform::coreml::MLMultiArray>
makeArray(platform::coreml::MLMultiArray::Shape shape, const std::vector<double>& values,
          platform::coreml::MLMultiArrayDataType type = platform::coreml::MLMultiArrayDataType::float32) {
    auto array = std::make_shared<platform::coreml::MLMultiArray>(std::move(shape), type);
    for (std::size_t i = 0; i < values.size(); ++i)
        array->setValue(static_cast<std::int64_t>(i), values[i]);
    return array;
}

} // namespace testsupport
