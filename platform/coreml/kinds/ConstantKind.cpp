/*
 * Parses fixed output values once at load and returns them for every prediction. The kind walks
 * the declared outputs and converts each one's JSON value, so bad parameters surface while
 * loading; the kernel only keeps the finished values and builds a new output map per call.
 */
#include "platform/coreml/kinds/GenericKinds.hpp"
#include "platform/coreml/kinds/KindSupport.hpp"

namespace platform::coreml::kinds {
namespace {

// The same outputs on every call, whatever the inputs. Parameters: "values": {"<output>":
// <number, list of numbers or text>} for every declared output, and "shapes": {"<output>":
// [dims]} for array outputs whose declared shape is flexible.
class ConstantKernel : public MLModelKernel {
public:
    explicit ConstantKernel(MLKernelOutputs values) : values_(std::move(values)) {}

    MLKernelOutputs predict(const MLKernelCall&) const override {
        MLKernelOutputs outputs;
        // Stored values go out through freshValue, and the kernel's own map is only read.
        for (const auto& [name, value] : values_)
            outputs[name] = freshValue(value);
        return outputs;
    }

private:
    MLKernelOutputs values_;
};

class ConstantKind : public MLModelKind {
public:
    std::shared_ptr<const MLModelKernel> makeKernel(const MLKindContext& context) const override {
        const auto& parameters = context.parameters();
        auto values = parameters.find("values");
        if (values == parameters.end() || !values->is_object())
            throw context.invalidParameters("\"values\" is not an object");
        const auto shapes = parameters.find("shapes");
        MLKernelOutputs outputs;
        // Driven by the declared outputs: one without a value is refused, while a value under an
        // undeclared name is ignored.
        for (const auto& output : context.description().outputDescriptions) {
            auto value = values->find(output.name);
            if (value == values->end()) throw context.invalidParameters("no value for the output " + output.name);
            std::vector<std::int64_t> shape;
            // Stays null when no shape is given for this output; otherwise it points at the local
            // above, which outlives the valueFromJson call.
            const std::vector<std::int64_t>* chosen = nullptr;
            // A "shapes" entry that is not an object is treated like a missing one.
            if (shapes != parameters.end() && shapes->is_object() && shapes->contains(output.name)) {
                shape = shapeParameter(context, (*shapes)[output.name], output.name);
                chosen = &shape;
            }
            outputs[output.name] = valueFromJson(context, output, *value, chosen);
        }
        return std::make_shared<ConstantKernel>(std::move(outputs));
    }
};

} // namespace

std::shared_ptr<const MLModelKind> makeConstantKind() { return std::make_shared<ConstantKind>(); }

} // namespace platform::coreml::kinds
