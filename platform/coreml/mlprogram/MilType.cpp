/*
 * Answers whether a type's shape is fully known and spells a type as MIL text. describe recurses
 * through the parameters, so nested types come out in full.
 */
#include "platform/coreml/mlprogram/MilType.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram {

bool MilType::hasKnownShape() const {
    // Rank 0 counts as known, because all_of is true for an empty list. Other kinds give false,
    // even a state around a fixed tensor.
    return isTensor() && std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d >= 0; });
}

std::string MilType::describe() const {
    const auto members = [this](const char* prefix) {
        std::string text = prefix;
        for (std::size_t i = 0; i < parameters.size(); ++i)
            text += (i ? ", " : "") + parameters[i].describe();
        return text + ">";
    };
    switch (kind) {
    case Kind::tensor: {
        std::string text = "tensor<" + std::string(name(element)) + ", [";
        for (std::size_t i = 0; i < dims.size(); ++i)
            text += (i ? ", " : "") + (dims[i] < 0 ? std::string("?") : std::to_string(dims[i]));
        return text + "]>";
    }
    case Kind::state: return members("state<");
    case Kind::dictionary: return members("dict<");
    case Kind::list: return members("list<");
    case Kind::tuple: return members("tuple<");
    }
    return {};
}

} // namespace platform::coreml::mlprogram
