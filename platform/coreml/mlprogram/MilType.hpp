#pragma once

#include "platform/coreml/mlprogram/MilElementType.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// The type of a MIL value as the text writes it. A scalar ("fp32", or the older spelling
// "tensor<fp32, []>") is a tensor of rank 0. Dimensions written "?" or as a symbol are unknown
// (-1) until the program runs.
struct MilType {
    enum class Kind : std::uint8_t { tensor, state, dictionary, list, tuple };

    Kind kind = Kind::tensor;
    MilElementType element = MilElementType::fp32; // tensors only
    std::vector<std::int64_t> dims;                // tensors only; -1 for an unknown dimension
    std::vector<MilType> parameters;               // state: the tensor; dictionary: key, value; list, tuple: members

    static MilType tensor(MilElementType element, std::vector<std::int64_t> dims) {
        return MilType{Kind::tensor, element, std::move(dims), {}};
    }

    bool isTensor() const { return kind == Kind::tensor; }
    bool hasKnownShape() const;
    // The text form: "tensor<fp32, [1, ?]>", "state<tensor<fp16, [4]>>", "dict<string, string>".
    std::string describe() const;

    friend bool operator==(const MilType&, const MilType&) = default;
};

} // namespace platform::coreml::mlprogram
