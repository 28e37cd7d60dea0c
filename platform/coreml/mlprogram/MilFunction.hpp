#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/mlprogram/BlobResolver.hpp"
#include "platform/coreml/mlprogram/MLProgramOptions.hpp"
#include "platform/coreml/mlprogram/MilProgram.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

class Scratch;
class ShapeContext;
struct PlanValue;

// One function of a MIL program, ready to run on the CPU. Loading reads every constant (BLOBFILE
// constants stay in the mapped weight file), evaluates the constexpr operations, binds each
// operation to its kernel with its parameters checked, and refuses undefined or redefined
// variables, unknown operations and types, and control flow; an activation that alone reads a
// product's result is applied by the product as it makes it. For each set of input shapes a
// plan infers and checks every shape once, computes what depends on constants and shapes only,
// and lays out one buffer area that the values share by lifetime; plans and their buffers are
// kept for the next calls. Functions whose inputs all have known shapes are planned at load.
// Where a shape follows values computed while the program runs (a range whose end is a sum of
// durations, a tile by computed repetitions), the plan stops there, and that step and the ones
// after it are shaped in each call from the computed values, every size checked against the
// element limit before its buffer is made; such a fault fails the call (customModel).
// Thread safety: run() may be called from any number of threads at once; each call takes a
// buffer area of its own from the plan (calls sharing state buffers must not overlap).
class MilFunction {
public:
    // A parameter or result: its name and type (for states, the tensor the state holds).
    struct Feature {
        std::string name;
        MilType type;
    };

    // Throws PlatformError (MLModelErrorDomain, io) naming the place in `source` of a fault.
    MilFunction(const MilProgram::Function& function, const std::string& source, BlobResolver& blobs,
                const MLProgramOptions& options, accelerate::ComputePool& loadPool);
    ~MilFunction();
    MilFunction(const MilFunction&) = delete;
    MilFunction& operator=(const MilFunction&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<Feature>& inputs() const { return inputs_; }
    const std::vector<Feature>& outputs() const { return outputs_; }
    const std::vector<Feature>& states() const { return states_; }

    // Fills input i of the shape the call gives (float32 or int32 storage, not cleared).
    using InputWriter = std::function<void(std::size_t input, MilTensor& destination)>;
    // Reads output o (valid only during the call).
    using OutputReader = std::function<void(std::size_t output, const MilTensor& value)>;

    // Runs once with inputs of `inputShapes` (one per input, in order); `stateBuffers` holds one
    // buffer per state, in order, of the state's shape and of float16 or float32 data. Throws
    // PlatformError: featureType for input shapes the program cannot take, customModel for a
    // fault while running (an index out of range, ...).
    void run(const std::vector<MilShape>& inputShapes, const InputWriter& writeInput, const OutputReader& readOutput,
             const std::vector<MLMultiArray*>& stateBuffers, accelerate::ComputePool& pool) const;

private:
    struct Value;
    struct Step;
    struct Plan;
    class Loader;

    // Leaves out each tile of a constant along its dimensions of size 1 that only broadcasting
    // operations read, which then read the constant itself: the same results, without making
    // and reading the large repeated tensor in every call.
    void broadcastConstantTiles();
    // Whether step s is such a tile.
    bool isBroadcastTile(std::size_t s) const;
    struct Rotation;
    // Runs each rotary sum written as slices, a join and products in one step (ops::RotationKernel).
    void fuseRotations();
    // The rotary sum whose last step is step s; `producer` and `readers` per value: the step that
    // makes it (-1 for none) and how many steps and results read it.
    std::optional<Rotation> rotationEndingAt(std::size_t s, const std::vector<int>& producer,
                                             const std::vector<int>& readers) const;
    // lastUse_ from the steps as they stand.
    void findLastUses();
    // Lets an elementwise operation of two operands run the one that follows it and alone reads
    // its result, in one pass (see OpKernel::followedByOperation); the following step then
    // passes the buffer on.
    void fuseOperations();
    // Whether step s and the one after it can be fused so; `position`: where the second reads
    // the first's result.
    bool fusesWithNext(std::size_t s, std::size_t& position) const;
    // Lets a product apply the activation that alone reads its result (see OpKernel::followedBy);
    // the activation's step then passes the product's buffer on.
    void fuseActivations();
    std::shared_ptr<Plan> planFor(const std::vector<MilShape>& inputShapes, accelerate::ComputePool& pool,
                                  bool atLoad) const;
    std::size_t scratchBytes() const;
    std::shared_ptr<Plan> makePlan(const std::vector<MilShape>& inputShapes, accelerate::ComputePool& pool,
                                   bool atLoad) const;
    // Lets the output of a step whose kernel views its input share the input's contents (known
    // ones) or buffer (recorded in `viewOf`) instead of running; false when it cannot.
    bool takeAsView(const Step& step, std::vector<PlanValue>& values, std::vector<int>& viewOf) const;
    // Lets the outputs of a split whose pieces are runs of its input (OpKernel::splitAxis) share
    // the input's buffer, each from the element recorded in `viewStart`; false when they cannot.
    bool takeAsPieces(const Step& step, std::vector<PlanValue>& values, std::vector<int>& viewOf,
                      std::vector<std::int64_t>& viewStart) const;
    // Checks the outputs a step's shape inference gave against their declarations; true when
    // all their contents are known already.
    bool checkOutputs(const Step& step, const ShapeContext& context, const std::vector<PlanValue>& values) const;
    // Shapes and runs the steps of a call that follow values computed in it (Plan::shapedPerCall).
    void runShapedPerCall(const Plan& plan, std::vector<MilTensor>& slots, std::vector<MLMultiArray*>& states,
                          accelerate::ComputePool& pool, Scratch& scratch) const;

    std::string name_;
    std::string source_;
    MLProgramOptions options_;
    std::deque<Value> values_; // a deque: constants read at load keep their place while values are added
    std::vector<Step> steps_;
    std::vector<int> inputIds_;
    std::vector<int> outputIds_;
    std::vector<int> stateIds_;
    std::vector<std::size_t> lastUse_; // per value: the last step reading it (steps_.size() for results)
    std::vector<Feature> inputs_;
    std::vector<Feature> outputs_;
    std::vector<Feature> states_;

    mutable std::mutex plansLock_;
    mutable std::list<std::pair<std::vector<MilShape>, std::shared_ptr<Plan>>> plans_; // guarded by plansLock_
};

} // namespace platform::coreml::mlprogram
