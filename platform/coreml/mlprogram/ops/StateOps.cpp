// Reading and writing the state buffers of a stateful call.
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include "platform/accelerate/Float16.hpp"

#include <cstring>

namespace platform::coreml::mlprogram::ops {
namespace {

// A packed half- or single-precision buffer is copied in one pass (a model's caches are states
// of a million elements read and written on every call); any other layout element by element.
void readBuffer(const MLMultiArray& buffer, std::span<float> into) {
    if (buffer.isContiguous()) {
        switch (buffer.dataType()) {
        case MLMultiArrayDataType::float16:
            // The element count comes from the destination, not from the buffer, so the caller
            // must have matched the two before this pass.
            accelerate::convertHalfToFloat({static_cast<const std::uint16_t*>(buffer.dataPointer()), into.size()},
                                           into);
            return;
        case MLMultiArrayDataType::float32: std::memcpy(into.data(), buffer.dataPointer(), into.size_bytes()); return;
        default: break;
        }
    }
    // Reached by a buffer with gaps between its elements and by a packed one of another data type,
    // through the default case above. storageOffset turns the running element number into a place
    // in the buffer.
    for (std::size_t i = 0; i < into.size(); ++i)
        into[i] = static_cast<float>(buffer.valueAtOffset(buffer.storageOffset(static_cast<std::int64_t>(i))));
}

// The mirror of readBuffer: here the source sets the count, so the buffer must hold at least that
// many elements. Half-precision buffers get the values rounded to halves, so a later read may
// return slightly different numbers than were written.
void writeBuffer(std::span<const float> from, MLMultiArray& buffer) {
    if (buffer.isContiguous()) {
        switch (buffer.dataType()) {
        case MLMultiArrayDataType::float16:
            accelerate::convertFloatToHalf(from, {static_cast<std::uint16_t*>(buffer.dataPointer()), from.size()});
            return;
        case MLMultiArrayDataType::float32: std::memcpy(buffer.dataPointer(), from.data(), from.size_bytes()); return;
        default: break;
        }
    }
    for (std::size_t i = 0; i < from.size(); ++i)
        buffer.setValueAtOffset(buffer.storageOffset(static_cast<std::int64_t>(i)), from[i]);
}

// A kernel that reads or writes call state, and so never runs ahead of a call.
template <class Infer, class Run> class StateKernel : public FunctionKernel<Infer, Run> {
public:
    StateKernel(Infer infer, Run run) : FunctionKernel<Infer, Run>(std::move(infer), std::move(run), true) {}
    bool usesState() const override { return true; }
};

// Deduces the types of the two lambdas, which have no names to spell out as template arguments.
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
                               // The buffer comes with the call, after shapes were inferred, so
                               // its size is compared here; a smaller one would be read past its
                               // end. Only the counts must agree: a 2 x 6 buffer passes for a 3 x
                               // 4 output, as both hold 12 elements.
                               if (buffer.count() != out.count()) context.fail("finds a state buffer of another size");
                               readBuffer(buffer, {out.floats(), static_cast<std::size_t>(out.count())});
                           });
}

std::unique_ptr<const OpKernel> writeStateKernel(OpBuilder& builder) {
    builder.requireOutputs(0);
    // The order of declaration fixes the indices used below: the data is 0 and the state is 1.
    builder.input("data");
    builder.stateInput("input");
    return makeStateKernel(
        [](ShapeContext& context) {
            // Shapes must be equal, with no broadcasting, and the data must be of a float type
            // because the run step reads it through floats().
            if (context.shape(0) != context.shape(1) || !isFloat(context.type(0)))
                context.fail("writes " + describe(context.shape(0)) + " into a state of shape " +
                             describe(context.shape(1)));
        },
        [](RunContext& context) {
            const auto& data = context.input(0);
            auto& buffer = context.state(1);
            // Keeps writeBuffer, which trusts the data's count, from writing past a smaller
            // buffer.
            if (buffer.count() != data.count()) context.fail("finds a state buffer of another size");
            writeBuffer({data.floats(), static_cast<std::size_t>(data.count())}, buffer);
        });
}

} // namespace

void registerStateOps(OpRegistry& registry) {
    registry.addKernel("read_state", readStateKernel);
    registry.addKernel("write_state", writeStateKernel);
}

} // namespace platform::coreml::mlprogram::ops
