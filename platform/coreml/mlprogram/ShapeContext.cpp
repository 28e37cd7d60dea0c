/*
 * Lets the shaping step of one operation read its inputs and record its outputs in a table of
 * values shared by the whole plan. Positions become table indices through the two id lists, so
 * what one operation declares is what a later one reads. The site, the lists and the table are
 * held by reference and must outlive the object.
 */
#include "platform/coreml/mlprogram/ShapeContext.hpp"

namespace platform::coreml::mlprogram {

ShapeContext::ShapeContext(const OperationSite& site, const std::vector<int>& inputIds,
                           const std::vector<int>& outputIds, std::vector<PlanValue>& values,
                           std::int64_t maximumElements, MLModelErrorCode errorCode)
    : site_(site), inputIds_(inputIds), outputIds_(outputIds), values_(values), maximumElements_(maximumElements),
      errorCode_(errorCode) {}

const MilTensor* ShapeContext::value(std::size_t k) const {
    if (!hasInput(k)) return nullptr;
    const auto& known = input(k).known;
    return known ? &*known : nullptr;
}

const MilTensor& ShapeContext::requireValue(std::size_t k, const std::string& what) const {
    // An absent input is an error for the user, while an unknown one only signals that shaping
    // must wait, hence two kinds of throw.
    if (!hasInput(k)) fail("needs " + what);
    const auto* known = value(k);
    if (!known) throw ValueDependent{};
    return *known;
}

void ShapeContext::setOutput(std::size_t j, MilElementType type, MilShape shape) {
    if (!elementCount(shape, maximumElements_)) {
        fail("would make a tensor of shape " + describe(shape) + ", more than " + std::to_string(maximumElements_) +
             " elements or with a negative dimension");
    }
    auto& value = values_[static_cast<std::size_t>(outputIds_[j])];
    value.type = type;
    value.shape = std::move(shape);
    value.defined = true;
}

void ShapeContext::setOutputValue(std::size_t j, MilTensor tensor) {
    // Must come before the move below, which may empty the tensor whose type and shape are read
    // here.
    setOutput(j, tensor.type(), tensor.shape());
    values_[static_cast<std::size_t>(outputIds_[j])].known = std::move(tensor);
}

void ShapeContext::fail(const std::string& what) const {
    throw makeMLModelError(errorCode_, "The operation " + site_.describe() + " " + what + ".");
}

} // namespace platform::coreml::mlprogram
