/*
 * Looks up arguments, attributes and functions of a program by name. Each search is linear, takes
 * the first match and returns a pointer into the program's own vectors, or null, so changing those
 * vectors can leave the pointer dangling.
 */
#include "platform/coreml/mlprogram/MilProgram.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram {
namespace {

const MilProgram::Argument* findArgument(const std::vector<MilProgram::Argument>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.name == name; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

const MilProgram::Argument* MilProgram::Operation::argument(const std::string& name) const {
    return findArgument(arguments, name);
}

const MilProgram::Argument* MilProgram::Operation::attribute(const std::string& name) const {
    return findArgument(attributes, name);
}

std::string MilProgram::Operation::operationName() const {
    const auto* named = attribute("name");
    // A reference or a tuple carries no literal, and a BLOBFILE or dictionary literal has no
    // single scalar, so these cases count as unnamed instead of failing.
    if (!named || !named->value.literal || named->value.literal->values.size() != 1) return {};
    const auto& scalar = named->value.literal->values.front();
    return scalar.kind == Scalar::Kind::text ? scalar.text : std::string();
}

const MilProgram::Function* MilProgram::function(const std::string& name) const {
    auto it = std::find_if(functions.begin(), functions.end(), [&](const auto& each) { return each.name == name; });
    return it == functions.end() ? nullptr : &*it;
}

} // namespace platform::coreml::mlprogram
