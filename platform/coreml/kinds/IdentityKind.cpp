/*
 * Copies inputs to outputs along routes fixed at load. The kind resolves each declared output to a
 * declared input, either by the "outputs" mapping or by position, and refuses pairs whose feature
 * types differ. The kernel then follows the routes on each call, looking inputs up by name and
 * converting arrays to the element type recorded in the route.
 */
#include "platform/coreml/kinds/GenericKinds.hpp"
#include "platform/coreml/kinds/KindSupport.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace platform::coreml::kinds {
namespace {

// Each output is a copy of one input, converted to the output's declared data type.
// Parameters: "outputs": {"<output>": "<input>"}; without it output k copies input k.
class IdentityKernel : public MLModelKernel {
public:
    struct Route {
        std::string output;
        std::string input;
        std::optional<MLMultiArrayDataType> dataType; // of the output, when it is a multi-array
    };
    explicit IdentityKernel(std::vector<Route> routes) : routes_(std::move(routes)) {}

    MLKernelOutputs predict(const MLKernelCall& call) const override {
        MLKernelOutputs outputs;
        for (const auto& route : routes_) {
            const auto* value = call.input(route.input);
            // A declared input may still be absent from a call, so this is tested per prediction
            // and reported with the input's name.
            if (!value) {
                throw makeMLModelError(MLModelErrorCode::customModel,
                                       "identity: the input " + route.input + " was not given.");
            }
            outputs[route.output] = copied(*value, route.dataType);
        }
        return outputs;
    }

private:
    // Values without an array are passed on as they are. An array is copied element by element
    // into a new one, so the output does not share the input's storage.
    static MLFeatureValue copied(const MLFeatureValue& value, std::optional<MLMultiArrayDataType> dataType) {
        const auto& array = value.multiArrayValue();
        if (!array) return value;
        // The shape comes from the array given in this call, not from the declaration, so flexible
        // dimensions follow the input. Without a recorded type the input's own is kept.
        auto copy = std::make_shared<MLMultiArray>(array->shape(), dataType.value_or(array->dataType()));
        copy->copyElements(*array);
        return MLFeatureValue(std::move(copy));
    }

    std::vector<Route> routes_;
};

class IdentityKind : public MLModelKind {
public:
    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override {
        const auto& description = context.description();
        std::vector<IdentityKernel::Route> routes;
        // Shared by both ways of pairing: checks one output against its input and appends the
        // route. Doing this at load means a wrong name or type fails before any prediction.
        auto add = [&](const MLFeatureDescription& output, const std::string& input) {
            const auto& source = declaredInput(context, input);
            if (source.type != output.type) {
                throw context.invalidParameters("the output " + output.name + " and the input " + input +
                                                " differ in type");
            }
            // Left empty for an output that is not a multi-array.
            std::optional<MLMultiArrayDataType> dataType;
            if (output.multiArrayConstraint) dataType = output.multiArrayConstraint->dataType;
            routes.push_back({output.name, input, dataType});
        };
        if (auto mapping = context.parameters().find("outputs"); mapping != context.parameters().end()) {
            if (!mapping->is_object()) throw context.invalidParameters("\"outputs\" is not an object");
            // Every declared output needs an entry in the mapping. Several outputs may name the
            // same input, and entries for undeclared outputs are not read.
            for (const auto& output : description.outputDescriptions) {
                add(output, textParameter(context, *mapping, output.name.c_str()));
            }
        } else {
            // Keeps the index into the inputs below in range. Spare inputs are fine: with 2
            // outputs and 3 inputs, the third input is unused.
            if (description.outputDescriptions.size() > description.inputDescriptions.size()) {
                throw context.invalidParameters("more outputs than inputs");
            }
            for (std::size_t k = 0; k < description.outputDescriptions.size(); ++k) {
                add(description.outputDescriptions[k], description.inputDescriptions[k].name);
            }
        }
        return std::make_shared<IdentityKernel>(std::move(routes));
    }
};

} // namespace

std::shared_ptr<const MLModelKind> makeIdentityKind() { return std::make_shared<IdentityKind>(); }

} // namespace platform::coreml::kinds
