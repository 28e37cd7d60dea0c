// Reading and writing the state buffers of a stateful call.
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

namespace platform::coreml::mlprogram::ops {
namespace {

// A kernel that reads or writes call state, and so never runs ahead of a call.
template <class Infer, class Run> class StateKernel : public FunctionKernel<Infer, Run> {
public:
    StateKernel(Infer infer, Run run) : FunctionKernel<Infer, Run>(std::move(infer), std::move(run), true) {}
    bool usesState() const override { return true; }
};

template <class Infer, class Run> std::unique_ptr<const OpKernel> makeStateKernel(Infer infer, Run run) {
    return std::make_unique<StateKernel<Infer, Run>>(std::move(infer), std::move(run));
}

std::unique_ptr<const OpKernel> readStateKernel(OpBuilder& builder) {
    builder.requireOutputs(1);
    builder.stateInput("input");
    return makeStateKernel([](ShapeContext& context) { context.setOutput(0, context.type(0), context.shape(0)); },
                           [](RunContext& context) {
                               const auto& buffer = context.state(0);
                               auto& out = context.output(0);
                               if (buffer.count() != out.count()) context.fail("finds a state buffer of another size");
                               for (std::int64_t i = 0; i < out.count(); ++i)
                                   out.floats()[i] = static_cast<float>(buffer.valueAtOffset(buffer.storageOffset(i)));
                           });
}

std::unique_ptr<const OpKernel> writeStateKernel(OpBuilder& builder) {
    builder.requireOutputs(0);
    builder.input("data");
    builder.stateInput("input");
    return makeStateKernel(
        [](ShapeContext& context) {
            if (context.shape(0) != context.shape(1) || !isFloat(context.type(0)))
                context.fail("writes " + describe(context.shape(0)) + " into a state of shape " +
                             describe(context.shape(1)));
        },
        [](RunContext& context) {
            const auto& data = context.input(0);
            auto& buffer = context.state(1);
            if (buffer.count() != data.count()) context.fail("finds a state buffer of another size");
            for (std::int64_t i = 0; i < data.count(); ++i)
                buffer.setValueAtOffset(buffer.storageOffset(i), data.floats()[i]);
        });
}

} // namespace

void registerStateOps(OpRegistry& registry) {
    registry.addKernel("read_state", readStateKernel);
    registry.addKernel("write_state", writeStateKernel);
}

} // namespace platform::coreml::mlprogram::ops
