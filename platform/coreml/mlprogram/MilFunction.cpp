/*
 * Turns the text of one MIL function into numbered values and a list of kernel steps, shortens
 * that list, and runs it for given input shapes. Loading evaluates constants at once and then
 * applies the fusions in a fixed order, as each relies on step positions or last uses left by the
 * one before. A plan, cached per set of input shapes, fixes shapes, folds small known results and
 * packs the remaining values into one memory area. A call borrows a workspace of that plan, fills
 * the inputs, runs the steps and reads the results before giving the workspace back.
 */
#include "platform/coreml/mlprogram/MilFunction.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mlprogram/CompressedWeight.hpp"
#include "platform/coreml/mlprogram/MilLiteral.hpp"
#include "platform/coreml/mlprogram/OpRegistry.hpp"
#include "platform/coreml/mlprogram/PlanValue.hpp"
#include "platform/coreml/mlprogram/ops/KernelSupport.hpp"
#include "platform/coreml/mlprogram/ops/RotationKernel.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <new>

namespace platform::coreml::mlprogram {
namespace {

// Bytes of each element of a computed value in a buffer area (float32 or int32).
constexpr std::size_t elementBytes = 4;
// Results of operations on known inputs are computed while planning when they are this small.
constexpr std::int64_t foldingLimit = 1 << 16;
constexpr std::size_t bufferAlignment = 64;

// Working memory of a kernel (column buffers, widened weights) may reach this many bytes per
// element a tensor may hold: four floats' worth.
constexpr std::size_t scratchBytesPerElement = 16;

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64 and 65 gives 128. Zero stays zero, which
// is why the planner asks for at least one byte per value.
std::size_t alignedSize(std::size_t bytes) { return (bytes + bufferAlignment - 1) / bufferAlignment * bufferAlignment; }

[[noreturn]] void failLoad(const std::string& source, const MilProgram::Location& at, const std::string& what) {
    throw makeMLModelError(MLModelErrorCode::io,
                           source + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " + what);
}

// Gives 17 for "ios17" and 0 for anything that is not "ios" followed by digits, or is below 15.
// The test against 1000 comes before the multiplication, so a long row of digits ends in 0 instead
// of overflowing. The Loader treats 0 as an unknown opset.
int opsetNumber(const std::string& opset) {
    if (opset.size() > 3 && opset.compare(0, 3, "ios") == 0) {
        int number = 0;
        for (std::size_t i = 3; i < opset.size(); ++i) {
            if (opset[i] < '0' || opset[i] > '9' || number > 1000) return 0;
            number = number * 10 + (opset[i] - '0');
        }
        return number >= 15 ? number : 0;
    }
    return 0;
}

// Results smaller than this are rounded on the calling thread.
constexpr std::int64_t roundingGrain = 1 << 16;

// Rounds the float32 values of an fp16 result to half precision, as it is stored, unless its
// kernel did so itself.
void roundResult(const OpKernel& kernel, accelerate::ComputePool& pool, MilTensor& tensor) {
    if (tensor.type() != MilElementType::fp16 || kernel.roundsHalfResults()) return;
    ops::parallelRanges(pool, tensor.count(), roundingGrain,
                        [&tensor](std::int64_t begin, std::int64_t end) { ops::roundHalfResults(tensor, begin, end); });
}

// Why `shape` of `type` does not fit the declaration, or empty.
std::string mismatch(const MilType& declared, MilElementType type, const MilShape& shape) {
    // A negative declared dimension accepts any size: a declared [-1, 8] takes [3, 8] but not [3,
    // 4]. Element type and rank have to be equal.
    bool fits = declared.isTensor() && declared.element == type && declared.dims.size() == shape.size();
    for (std::size_t i = 0; fits && i < shape.size(); ++i)
        fits = declared.dims[i] < 0 || declared.dims[i] == shape[i];
    if (fits) return {};
    return "gives " + MilType::tensor(type, shape).describe() + " where the program declares " + declared.describe();
}

} // namespace

// One variable or unnamed constant of the function, known everywhere by its index in values_. Ids
// are given in the order of definition, so an operation's outputs have larger ids than its inputs;
// the planner relies on this when it resolves views of views.
struct MilFunction::Value {
    enum class Origin : std::uint8_t { input, state, constant, operation };
    std::string name;
    MilType declared; // for states: the tensor the state holds
    Origin origin = Origin::operation;
    std::optional<MilTensor> constant;
    std::optional<std::string> text;
    // Both ids stay -1 until a kernel first asks for the copy; after that the same copy serves
    // every kernel that asks.
    int widened = -1;  // the float32 copy of a half-precision constant
    int expanded = -1; // the dense copy of a compressed constant
};

// One operation left to run. A negative id in inputs stands for no value, and each pass over the
// inputs has to skip it before using it as an index; output ids are used unchecked.
struct MilFunction::Step {
    OperationSite site;
    std::unique_ptr<const OpKernel> kernel;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

// The layout of one set of input shapes: every value's type and shape, the steps left to run,
// and the place of each computed value in a buffer area. Buffer areas made for it are kept
// for later calls.
struct MilFunction::Plan {
    // The memory one call works in. Calls running at the same time on the same plan each hold a
    // workspace of their own, so they never write into each other's area, slots or scratch.
    struct Workspace {
        explicit Workspace(std::size_t scratchLimit) : scratch(scratchLimit) {}
        std::shared_ptr<std::byte> area;
        std::vector<MilTensor> slots; // one per value
        Scratch scratch;
    };

    std::vector<PlanValue> values;
    // Positions in steps_, in running order. Steps that were folded, or turned into views or
    // pieces of another buffer, are not in this list.
    std::vector<std::size_t> steps;
    // The first step whose shapes follow values computed during the call: it and every step
    // after it are shaped and given buffers of their own in each call (all steps: none is).
    std::size_t shapedPerCall = SIZE_MAX;
    std::vector<std::int64_t> offsets; // per value: its bytes in the area, or -1
    std::size_t areaBytes = 0;
    std::size_t scratchLimit = SIZE_MAX;

    std::mutex lock;
    std::vector<std::unique_ptr<Workspace>> idle; // guarded by lock

    // Hands out an idle workspace or makes a new one. The lock covers just the list, so allocating
    // a large area does not hold up other calls.
    std::unique_ptr<Workspace> acquire() {
        {
            std::lock_guard guard(lock);
            if (!idle.empty()) {
                auto workspace = std::move(idle.back());
                idle.pop_back();
                return workspace;
            }
        }
        auto workspace = std::make_unique<Workspace>(scratchLimit);
        // The area has at least one byte even when the plan places nothing. The nothrow form
        // returns null on failure, which becomes a model error below instead of std::bad_alloc.
        void* memory =
            ::operator new (std::max<std::size_t>(areaBytes, 1), std::align_val_t{bufferAlignment}, std::nothrow);
        if (!memory) {
            throw makeMLModelError(MLModelErrorCode::generic,
                                   "Failed to allocate " + std::to_string(areaBytes) + " bytes for a prediction.");
        }
        // Memory from the aligned operator new has to go back through the aligned operator delete
        // with the same alignment, hence the custom deleter.
        workspace->area = std::shared_ptr<std::byte>(static_cast<std::byte*>(memory), [](std::byte* p) {
            ::operator delete (p, std::align_val_t{bufferAlignment});
        });
        workspace->slots.resize(values.size());
        for (std::size_t v = 0; v < values.size(); ++v) {
            const auto& value = values[v];
            // Known contents win over a place in the area. A value with neither, such as a state
            // or a result that is shaped during the call, keeps an empty slot here.
            if (value.known) {
                workspace->slots[v] = *value.known;
            } else if (offsets[v] >= 0) {
                workspace->slots[v] = MilTensor::view(value.type, value.shape, MilTensor::computingStorage(value.type),
                                                      workspace->area.get() + offsets[v], nullptr, true);
            }
        }
        return workspace;
    }

    // A new workspace is made only when none is idle, so the list grows to the largest number of
    // calls that used this plan at once and stays there as long as the plan lives.
    void release(std::unique_ptr<Workspace> workspace) {
        std::lock_guard guard(lock);
        idle.push_back(std::move(workspace));
    }
};

// Reads one function into values and steps.
class MilFunction::Loader : public ValueScope {
public:
    Loader(MilFunction& function, const MilProgram::Function& source, BlobResolver& blobs)
        : function_(function), text_(source), blobs_(blobs), opset_(opsetNumber(source.opset)) {
        // Checked before anything is read, because the opset number is handed to every OpBuilder.
        if (opset_ == 0) failLoad(function_.source_, source.location, "unknown opset \"" + source.opset + "\"");
    }

    // Parameters come first, then the operations in text order, then the results. Since lookup
    // knows just the names defined so far, this order is what rejects a use before its definition.
    void load() {
        for (const auto& parameter : text_.parameters)
            addParameter(parameter);
        for (const auto& operation : text_.body.operations)
            addOperation(operation);
        for (const auto& name : text_.body.outputs) {
            const auto id = lookup(name, text_.body.location);
            const auto& value = function_.values_[static_cast<std::size_t>(id)];
            // A result is read from a tensor slot at the end of a call. Text and states have no
            // such slot, so they are refused while loading.
            if (!value.declared.isTensor() || value.text || value.origin == Value::Origin::state)
                failLoad(function_.source_, text_.body.location, "the result " + name + " is not a tensor");
            function_.outputIds_.push_back(id);
            function_.outputs_.push_back({name, value.declared});
        }
    }

    int lookup(const std::string& name, const MilProgram::Location& at) override {
        auto it = names_.find(name);
        if (it == names_.end())
            failLoad(function_.source_, at, "the variable " + name + " is not defined before its use");
        return it->second;
    }

    // Gives the literal an id but no name, so a literal written directly in an operation's
    // arguments needs none. addConst attaches a name afterwards. The element limit is passed on to
    // the reading of the literal.
    int addLiteral(const MilProgram::Literal& literal) override {
        auto constant =
            constantFromLiteral(literal, blobs_, function_.options_.maximumTensorElements, function_.source_);
        Value value;
        value.declared = literal.type;
        value.origin = Value::Origin::constant;
        value.constant = std::move(constant.tensor);
        value.text = std::move(constant.text);
        return add(std::move(value));
    }

    // Null tells the caller that the value is computed, a state, an input or text. Otherwise the
    // pointer leads to the entry in the values list itself, not to a copy.
    const MilTensor* constantTensor(int id) const override {
        const auto& value = function_.values_[static_cast<std::size_t>(id)];
        return value.constant ? &*value.constant : nullptr;
    }

    const std::string* constantText(int id) const override {
        const auto& value = function_.values_[static_cast<std::size_t>(id)];
        return value.text ? &*value.text : nullptr;
    }

    bool isState(int id) const override {
        return function_.values_[static_cast<std::size_t>(id)].origin == Value::Origin::state;
    }

    // The id must be that of a constant tensor: derived dereferences the constant without a test.
    // The same holds for expanded.
    int widened(int id) override {
        return derived(id, &Value::widened, [](const MilTensor& t) { return t.widened(); });
    }

    int expanded(int id) override {
        return derived(id, &Value::expanded, [](const MilTensor& t) { return t.compressedWeight().expanded(); });
    }

private:
    // A constant made once from constant `id` by `make`, remembered in its `slot`.
    template <class Make> int derived(int id, int Value::*slot, Make make) {
        auto& values = function_.values_;
        // A second request for the same constant returns the id made by the first, so several
        // operations sharing one weight do not multiply its memory.
        if (values[static_cast<std::size_t>(id)].*slot >= 0) return values[static_cast<std::size_t>(id)].*slot;
        Value copy;
        copy.declared = values[static_cast<std::size_t>(id)].declared;
        copy.origin = Value::Origin::constant;
        copy.constant = make(*values[static_cast<std::size_t>(id)].constant);
        const int made = add(std::move(copy));
        // The entry is looked up by index again, not held by reference, because add has just
        // appended to the same list.
        values[static_cast<std::size_t>(id)].*slot = made;
        return made;
    }

    int add(Value value) {
        function_.values_.push_back(std::move(value));
        return static_cast<int>(function_.values_.size() - 1);
    }

    // Names are unique across parameters, constants and results. emplace leaves an existing entry
    // alone and reports it, which turns a second definition into a load error.
    void define(const std::string& name, int id, const MilProgram::Location& at) {
        if (!names_.emplace(name, id).second)
            failLoad(function_.source_, at, "the variable " + name + " is defined twice");
        function_.values_[static_cast<std::size_t>(id)].name = name;
    }

    void addParameter(const MilProgram::Variable& parameter) {
        Value value;
        if (parameter.type.kind == MilType::Kind::state) {
            value.origin = Value::Origin::state;
            // A state type wraps the tensor it holds. From here on the declared type is that inner
            // tensor, so the checks below treat states and inputs alike.
            value.declared = parameter.type.parameters.at(0);
        } else {
            value.origin = Value::Origin::input;
            value.declared = parameter.type;
        }
        if (!value.declared.isTensor() || !isComputable(value.declared.element)) {
            failLoad(function_.source_, parameter.location,
                     "the parameter " + parameter.name + " of type " + parameter.type.describe() + " is not supported");
        }
        const bool state = value.origin == Value::Origin::state;
        // The planner takes the declared dimensions of a state as its shape, with no per-call
        // shape to fill in unknown ones. Inputs may leave dimensions open, since each call
        // supplies them.
        if (state && !value.declared.hasKnownShape())
            failLoad(function_.source_, parameter.location, "the state " + parameter.name + " needs a known shape");
        // Copied before value is moved into the list. Ids and descriptions are then pushed in
        // pairs, so position i means the same parameter in inputIds_ and inputs_, and likewise for
        // states.
        const auto type = value.declared;
        const int id = add(std::move(value));
        define(parameter.name, id, parameter.location);
        (state ? function_.stateIds_ : function_.inputIds_).push_back(id);
        (state ? function_.states_ : function_.inputs_).push_back({parameter.name, type});
    }

    OperationSite siteOf(const MilProgram::Operation& operation) const {
        return {operation.kind, operation.operationName(), function_.source_, operation.location};
    }

    // Sorts an operation into one of three kinds: a const becomes a value, an operation with a
    // constant factory is evaluated now, and any other becomes a step with a kernel. Only the last
    // kind costs time during a call.
    void addOperation(const MilProgram::Operation& operation) {
        const auto site = siteOf(operation);
        const auto fail = [&](const std::string& what) {
            throw makeMLModelError(MLModelErrorCode::io, "The operation " + site.describe() + " " + what + ".");
        };
        if (!operation.blocks.empty()) fail("holds nested blocks; control flow is not supported by this runtime");
        for (const auto& output : operation.outputs) {
            if (!output.type.isTensor())
                fail("declares the output " + output.name + " of type " + output.type.describe() +
                     ", which is not supported");
        }
        if (operation.kind == "const") return addConst(operation, site);
        const auto& registry = OpRegistry::standard();
        if (const auto* factory = registry.constant(operation.kind)) return addConstexpr(operation, site, *factory);
        const auto* factory = registry.kernel(operation.kind);
        if (!factory) fail("is not supported by this runtime");
        OpBuilder builder(operation, site, opset_, *this, function_.options_.maximumTensorElements);
        Step step;
        step.site = site;
        // The factory reads its operands through the builder, which calls back into this Loader
        // and may add literals or derived constants. finish comes after it and yields the input
        // ids of the step.
        step.kernel = (*factory)(builder);
        step.inputs = builder.finish();
        // Outputs are defined after the operands are resolved, so an operation cannot read its own
        // result and its output ids are larger than its input ids.
        for (const auto& output : operation.outputs) {
            Value value;
            value.declared = output.type;
            const int id = add(std::move(value));
            define(output.name, id, output.location);
            step.outputs.push_back(id);
        }
        function_.steps_.push_back(std::move(step));
    }

    // Produces no step: the output name is bound directly to the literal's value id. The literal's
    // type has to equal the declared output type, with no conversion between them.
    void addConst(const MilProgram::Operation& operation, const OperationSite& site) {
        const auto* val = operation.attribute("val");
        if (operation.outputs.size() != 1 || !val || val->value.kind != MilProgram::Value::Kind::literal ||
            !operation.arguments.empty()) {
            throw makeMLModelError(MLModelErrorCode::io,
                                   "The operation " + site.describe() + " needs one output and a literal val.");
        }
        const auto& output = operation.outputs[0];
        const auto& literal = *val->value.literal;
        if (!(literal.type == output.type)) {
            failLoad(function_.source_, output.location,
                     output.name + " is declared " + output.type.describe() + " and holds " + literal.type.describe());
        }
        define(output.name, addLiteral(literal), output.location);
    }

    void addConstexpr(const MilProgram::Operation& operation, const OperationSite& site,
                      const OpRegistry::ConstantFactory& factory) {
        OpBuilder builder(operation, site, opset_, *this, function_.options_.maximumTensorElements);
        // Operands may stand in either list. Every reference is checked to be a constant tensor
        // before the factory runs, because the result is computed now, when inputs and states have
        // no contents. The operation's own name is skipped, as it is not an operand.
        for (const auto* list : {&operation.arguments, &operation.attributes}) {
            for (const auto& argument : *list) {
                if (argument.name != "name" && argument.value.kind == MilProgram::Value::Kind::reference) {
                    const auto id = lookup(argument.value.name, argument.value.location);
                    if (!constantTensor(id)) builder.fail("takes " + argument.name + ", which is not a constant");
                }
            }
        }
        auto results = factory(builder);
        builder.finish();
        if (results.size() != operation.outputs.size()) builder.fail("declares a different number of outputs");
        for (std::size_t j = 0; j < results.size(); ++j) {
            const auto& output = operation.outputs[j];
            // The computed type and shape are compared with the declaration here, as later passes
            // read the declared type of a value without looking at its contents.
            if (const auto problem = mismatch(output.type, results[j].type(), results[j].shape()); !problem.empty())
                builder.fail(problem);
            Value value;
            value.declared = output.type;
            value.origin = Value::Origin::constant;
            value.constant = std::move(results[j]);
            define(output.name, add(std::move(value)), output.location);
        }
    }

    MilFunction& function_;
    const MilProgram::Function& text_;
    BlobResolver& blobs_;
    int opset_;
    std::map<std::string, int> names_;
};

// The order of the passes matters. Tiles and rotations remove steps, which shifts positions, so
// last uses are computed after them. fuseOperations moves an operand to an earlier step, so they
// are computed again before fuseActivations, which leaves all inputs as they are and keeps them
// valid.
MilFunction::MilFunction(const MilProgram::Function& function, const std::string& source, BlobResolver& blobs,
                         const MLProgramOptions& options, accelerate::ComputePool& loadPool)
    : name_(function.name), source_(source), options_(options) {
    Loader(*this, function, blobs).load();
    broadcastConstantTiles();
    fuseRotations();
    findLastUses();
    fuseOperations();
    findLastUses();
    fuseActivations();
    std::vector<MilShape> declared;
    for (const auto& input : inputs_) {
        // With an open dimension in any input there is no shape to plan for yet, so the first plan
        // is made by the first call.
        if (!input.type.hasKnownShape()) return;
        declared.push_back(input.type.dims);
    }
    // Planning for fully declared shapes now reports shape errors as load errors and leaves the
    // plan in the cache for the first call.
    planFor(declared, loadPool, true);
}

// Defined here, where Value, Step and Plan are complete types.
MilFunction::~MilFunction() = default;

// Tells whether step s merely repeats a constant that its readers could broadcast themselves, so
// that the small constant can stand in for the large tile. A result of the function is kept,
// because its full shape is handed out.
bool MilFunction::isBroadcastTile(std::size_t s) const {
    const auto& tile = steps_[s];
    if (!tile.kernel->repeatsInput() || tile.outputs.size() != 1 || tile.inputs.empty() || tile.inputs[0] < 0)
        return false;
    const auto& input = values_[static_cast<std::size_t>(tile.inputs[0])];
    const auto result = tile.outputs[0];
    const auto& declared = values_[static_cast<std::size_t>(result)].declared;
    if (!input.constant || !declared.hasKnownShape() || input.constant->rank() != declared.dims.size() ||
        std::find(outputIds_.begin(), outputIds_.end(), result) != outputIds_.end())
        return false;
    const auto& small = input.constant->shape();
    for (std::size_t d = 0; d < small.size(); ++d) {
        // Each axis must have size 1 or already be full. A [1, 4] constant tiled to [3, 4]
        // qualifies; [2, 4] tiled to [4, 4] does not, as broadcasting cannot repeat an axis of
        // size 2.
        if (small[d] != 1 && small[d] != declared.dims[d]) return false;
    }
    bool read = false;
    for (std::size_t r = s + 1; r < steps_.size(); ++r) {
        const auto& reader = steps_[r];
        if (std::find(reader.inputs.begin(), reader.inputs.end(), result) == reader.inputs.end()) continue;
        read = true;
        if (!reader.kernel->broadcastsInputs() || reader.outputs.size() != 1) return false;
        // The reader's result keeps its shape when the constant stands for the tile.
        MilShape shape = small;
        for (const auto id : reader.inputs) {
            if (id < 0 || id == result) continue;
            const auto& operand = values_[static_cast<std::size_t>(id)].declared;
            if (!operand.hasKnownShape()) return false;
            auto joined = ops::broadcastShapes(shape, operand.dims);
            if (!joined) return false;
            shape = *joined;
        }
        // Take a [1, 4] constant tiled to [3, 4]. With another operand of [3, 4] the reader still
        // gives [3, 4]. With one of [1, 4] it would shrink to [1, 4], so the tile has to stay.
        if (shape != values_[static_cast<std::size_t>(reader.outputs[0])].declared.dims) return false;
    }
    return read;
}

void MilFunction::broadcastConstantTiles() {
    for (std::size_t s = 0; s < steps_.size();) {
        if (!isBroadcastTile(s)) {
            ++s;
            continue;
        }
        const auto constant = steps_[s].inputs[0], tiled = steps_[s].outputs[0];
        // The tile's id is replaced in every step before the step that made it goes; otherwise a
        // reader would wait for a value nothing computes.
        for (auto& reader : steps_)
            std::replace(reader.inputs.begin(), reader.inputs.end(), tiled, constant);
        // Erasing moves the next step to position s, so s is not advanced here.
        steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(s));
    }
}

// The steps of one rotary sum x · cos + (−x₂, x₁) · sin as converters write it: two slices
// taking the halves of x's last axis, the second times −1, the two joined, and two products
// summed; each intermediate read by the next step alone.
struct MilFunction::Rotation {
    int x = -1, cosines = -1, sines = -1;
    std::vector<std::size_t> steps; // the steps before the sum that it stands for
};

// Works backwards from the add at s through the producers of its operands. Each intermediate must
// have exactly one reader, since the fused step no longer computes it; x and the two tables may be
// read elsewhere. Any difference from the pattern gives none and leaves the steps untouched.
std::optional<MilFunction::Rotation> MilFunction::rotationEndingAt(std::size_t s, const std::vector<int>& producer,
                                                                   const std::vector<int>& readers) const {
    const auto& sum = steps_[s];
    if (sum.site.kind != "add" || sum.inputs.size() != 2 || sum.outputs.size() != 1) return std::nullopt;
    const auto& declared = values_[static_cast<std::size_t>(sum.outputs[0])].declared;
    if (!declared.hasKnownShape() || !isFloat(declared.element) || declared.dims.empty()) return std::nullopt;
    const auto width = declared.dims.back();
    // The step that alone reads value `id` and made it as `kind` of `inputs` operands.
    const auto madeBy = [&](int id, const char* kind, std::size_t inputs) -> const Step* {
        if (id < 0 || producer[static_cast<std::size_t>(id)] < 0 || readers[static_cast<std::size_t>(id)] != 1 ||
            values_[static_cast<std::size_t>(id)].declared.element != declared.element)
            return nullptr;
        const auto& step = steps_[static_cast<std::size_t>(producer[static_cast<std::size_t>(id)])];
        return step.site.kind == kind && step.inputs.size() == inputs && step.outputs.size() == 1 ? &step : nullptr;
    };
    // A table must span the full last axis and broadcast to the shape of the sum without enlarging
    // it. For a sum of [2, 8, 16, 64], a table of [1, 1, 16, 64] fits and one of [16, 1] does not.
    const auto table = [&](int id) {
        const auto& type = values_[static_cast<std::size_t>(id)].declared;
        if (!type.hasKnownShape() || type.element != declared.element || type.dims.empty() || type.dims.back() != width)
            return false;
        const auto joined = ops::broadcastShapes(declared.dims, type.dims);
        return joined && *joined == declared.dims;
    };
    const auto minusOne = [&](int id) {
        const auto& constant = values_[static_cast<std::size_t>(id)].constant;
        return constant && constant->count() == 1 && constant->at(0) == -1.0;
    };
    // The half [first, first + width / 2) of x that slice step `slice` takes.
    const auto takesHalf = [&](const Step* slice, int x, std::int64_t first) {
        if (!slice || slice->inputs[0] != x) return false;
        std::vector<const MilTensor*> known;
        for (const auto id : slice->inputs)
            known.push_back(id >= 0 && values_[static_cast<std::size_t>(id)].constant
                                ? &*values_[static_cast<std::size_t>(id)].constant
                                : nullptr);
        // The range depends on the slice's bounds, so constant operands are passed along and the
        // others as null. For a width of 64 the halves are {0, 32} and {32, 64}.
        return slice->kernel->lastAxisRange(declared.dims, known) == std::pair{first, first + width / 2};
    };
    // Sums and products do not depend on the order of their operands, so this loop and the ones
    // over t, n and c try both orders. The join is not tried both ways: the negated second half
    // has to come first.
    for (std::size_t order = 0; order < 2; ++order) {
        const auto* plain = madeBy(sum.inputs[order], "mul", 2);
        const auto* turnedProduct = madeBy(sum.inputs[1 - order], "mul", 2);
        if (!plain || !turnedProduct) continue;
        for (std::size_t t = 0; t < 2; ++t) {
            const auto* join = madeBy(turnedProduct->inputs[t], "concat", 2);
            const auto sines = turnedProduct->inputs[1 - t];
            // The axis may be written as -1 or as rank - 1; for rank 4 both -1 and 3 name the last
            // axis.
            const auto axis = join ? join->kernel->joinAxis() : std::nullopt;
            const auto last = static_cast<std::int64_t>(declared.dims.size()) - 1;
            if (!axis || (*axis != -1 && *axis != last) || !table(sines)) continue;
            const auto* negation = madeBy(join->inputs[0], "mul", 2);
            const auto* firstHalf = madeBy(join->inputs[1], "slice_by_index", 3);
            if (!negation || !firstHalf) continue;
            const auto x = firstHalf->inputs[0];
            for (std::size_t n = 0; n < 2; ++n) {
                const auto* secondHalf = madeBy(negation->inputs[n], "slice_by_index", 3);
                if (!minusOne(negation->inputs[1 - n]) || !takesHalf(firstHalf, x, 0) ||
                    !takesHalf(secondHalf, x, width / 2) || values_[static_cast<std::size_t>(x)].declared != declared)
                    continue;
                for (std::size_t c = 0; c < 2; ++c) {
                    if (plain->inputs[c] != x || !table(plain->inputs[1 - c])) continue;
                    Rotation rotation{x, plain->inputs[1 - c], sines, {}};
                    // Turns pointers back into positions by their distance from the start of
                    // steps_, which works because the list does not change during the search.
                    for (const auto* step : {plain, turnedProduct, join, negation, firstHalf, secondHalf})
                        rotation.steps.push_back(static_cast<std::size_t>(step - steps_.data()));
                    return rotation;
                }
            }
        }
    }
    return std::nullopt;
}

// Finds all rotations first and removes the replaced steps afterwards, since the producer table
// holds positions that an early removal would shift.
void MilFunction::fuseRotations() {
    std::vector<int> producer(values_.size(), -1), readers(values_.size(), 0);
    // Being a result of the function counts as a reader. An intermediate that is also returned
    // therefore has two readers and is not fused away.
    for (const auto id : outputIds_)
        ++readers[static_cast<std::size_t>(id)];
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        for (const auto id : steps_[s].inputs) {
            if (id >= 0) ++readers[static_cast<std::size_t>(id)];
        }
        for (const auto id : steps_[s].outputs)
            producer[static_cast<std::size_t>(id)] = static_cast<int>(s);
    }
    std::vector<bool> replaced(steps_.size(), false);
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        const auto rotation = rotationEndingAt(s, producer, readers);
        if (!rotation) continue;
        // The sum's step becomes the rotation and keeps its output id, so later readers need no
        // change. It stands after all the steps it replaces, so x and both tables are computed by
        // then.
        steps_[s].kernel = std::make_unique<ops::RotationKernel>();
        steps_[s].inputs = {rotation->x, rotation->cosines, rotation->sines};
        for (const auto step : rotation->steps)
            replaced[step] = true;
    }
    // Closes the gaps in place while keeping the order. The test against s avoids moving a step
    // onto itself.
    std::size_t kept = 0;
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        if (replaced[s]) continue;
        if (kept != s) steps_[kept] = std::move(steps_[s]);
        ++kept;
    }
    steps_.resize(kept);
}

// Stores for each value the position of the last step that reads it; later steps simply overwrite
// earlier ones. Results get steps_.size(), a position past every step, so no pass takes them for
// finished.
void MilFunction::findLastUses() {
    lastUse_.assign(values_.size(), 0);
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        for (const auto id : steps_[s].inputs) {
            if (id >= 0) lastUse_[static_cast<std::size_t>(id)] = s;
        }
    }
    for (const auto id : outputIds_)
        lastUse_[static_cast<std::size_t>(id)] = steps_.size();
}

namespace {

// The kernel left in the place of an operation fused into the one before it: a view of the
// fused result, which passes its buffer on.
std::unique_ptr<const OpKernel> passOn() {
    return ops::makeViewKernel([](ShapeContext& context) { context.setOutput(0, context.type(0), context.shape(0)); });
}

} // namespace

// Tells whether step s and the one after it are two-operand float operations where the second
// alone reads the result of the first. position receives the operand of the second that this
// result fills. s + 1 must be a valid position.
bool MilFunction::fusesWithNext(std::size_t s, std::size_t& position) const {
    const auto& first = steps_[s];
    const auto& next = steps_[s + 1];
    if (first.inputs.size() != 2 || first.outputs.size() != 1 || next.inputs.size() != 2 || next.outputs.size() != 1)
        return false;
    const auto t = first.outputs[0];
    // A last use at s + 1 means no other step reads t, and it is not a result of the function. The
    // comparison refuses t in both places, as in t · t, where no separate second operand would be
    // left.
    if (lastUse_[static_cast<std::size_t>(t)] != s + 1 || (next.inputs[0] == t) == (next.inputs[1] == t)) return false;
    position = next.inputs[0] == t ? 0 : 1;
    // One float type throughout, and the second operation's result of the intermediate's shape.
    const auto& declared = values_[static_cast<std::size_t>(t)].declared;
    if (!declared.hasKnownShape() || !isFloat(declared.element) ||
        values_[static_cast<std::size_t>(next.outputs[0])].declared != declared)
        return false;
    for (const auto id : {first.inputs[0], first.inputs[1], next.inputs[1 - position]}) {
        if (id < 0 || values_[static_cast<std::size_t>(id)].declared.element != declared.element) return false;
    }
    return true;
}

void MilFunction::fuseOperations() {
    for (std::size_t s = 0; s + 1 < steps_.size(); ++s) {
        std::size_t position = 0;
        if (!fusesWithNext(s, position)) continue;
        auto& first = steps_[s];
        auto& next = steps_[s + 1];
        // The first kernel decides whether it can take over the second operation; null means it
        // cannot, and both steps stay as they were.
        auto fused = first.kernel->followedByOperation(*next.kernel, position);
        if (!fused) continue;
        first.kernel = std::move(fused);
        // The other operand of the second operation becomes the third input of the first. It is
        // ready in time: nothing runs between the two steps, and it is not the first one's result.
        first.inputs.push_back(next.inputs[1 - position]);
        // The second step stays as a view of the fused result, so its output id remains defined
        // and its readers need no change.
        next.inputs = {first.outputs[0]};
        next.kernel = passOn();
        ++s; // the next step passes the buffer on
    }
}

// Lets a kernel apply the elementwise function of the next step to its own result. The
// intermediate must have no other reader, because after the fusion it already holds the activated
// values.
void MilFunction::fuseActivations() {
    for (std::size_t s = 0; s + 1 < steps_.size(); ++s) {
        auto& product = steps_[s];
        auto& activation = steps_[s + 1];
        const auto map = activation.kernel->elementMap();
        if (!map || product.outputs.size() != 1 || activation.inputs.size() != 1 ||
            activation.inputs[0] != product.outputs[0] ||
            lastUse_[static_cast<std::size_t>(product.outputs[0])] != s + 1)
            continue;
        auto fused = product.kernel->followedBy(*map);
        if (!fused) continue;
        product.kernel = std::move(fused);
        activation.kernel = passOn();
    }
}

std::size_t MilFunction::scratchBytes() const {
    const auto elements = static_cast<std::size_t>(std::max<std::int64_t>(options_.maximumTensorElements, 1));
    // The division tests for overflow before multiplying and caps the limit at SIZE_MAX. With the
    // default of 2^30 elements the limit is 2^34 bytes; a setting of zero or less counts as one
    // element.
    return elements > SIZE_MAX / scratchBytesPerElement ? SIZE_MAX : elements * scratchBytesPerElement;
}

// Looks up the plan for these shapes and makes it when missing. Planning runs outside the lock so
// that other calls can go on; two calls with the same new shapes may then both plan, and each
// works with its own result.
std::shared_ptr<MilFunction::Plan> MilFunction::planFor(const std::vector<MilShape>& inputShapes,
                                                        accelerate::ComputePool& pool, bool atLoad) const {
    {
        std::lock_guard guard(plansLock_);
        for (auto it = plans_.begin(); it != plans_.end(); ++it) {
            if (it->first == inputShapes) {
                // Moves the entry to the front, which keeps the list in order of recent use and
                // makes the back the one to drop.
                plans_.splice(plans_.begin(), plans_, it);
                return plans_.front().second;
            }
        }
    }
    auto plan = makePlan(inputShapes, pool, atLoad);
    std::lock_guard guard(plansLock_);
    plans_.emplace_front(inputShapes, plan);
    // At least one plan is kept even with a setting of 0. A dropped plan lives on through the
    // shared pointers of calls that still run with it.
    while (plans_.size() > std::max<std::size_t>(options_.plansPerFunction, 1))
        plans_.pop_back();
    return plan;
}

// Works in two parts: it first walks the steps, fixing shapes and settling those that need no run,
// and then gives every value that is left a place in the area. Nothing of the MilFunction itself
// is changed, so planning may run during other calls.
std::shared_ptr<MilFunction::Plan> MilFunction::makePlan(const std::vector<MilShape>& inputShapes,
                                                         accelerate::ComputePool& pool, bool atLoad) const {
    // The same problem is a load error while the model is being loaded and an input error during a
    // call.
    const auto code = atLoad ? MLModelErrorCode::io : MLModelErrorCode::featureType;
    auto plan = std::make_shared<Plan>();
    auto& values = plan->values;
    values.resize(values_.size());
    for (std::size_t v = 0; v < values_.size(); ++v) {
        const auto& value = values_[v];
        if (value.constant) {
            values[v] = {value.constant->type(), value.constant->shape(), true, *value.constant};
        } else if (value.origin == Value::Origin::state) {
            // A state has a fixed shape but no known contents, so no step reading it can be
            // folded.
            values[v] = {value.declared.element, value.declared.dims, true, std::nullopt};
        }
    }
    for (std::size_t i = 0; i < inputIds_.size(); ++i) {
        const auto& declared = inputs_[i].type;
        if (auto problem = mismatch(declared, declared.element, inputShapes.at(i)); !problem.empty()) {
            throw makeMLModelError(code, "The input " + inputs_[i].name + " " + problem + ".");
        }
        if (!elementCount(inputShapes[i], options_.maximumTensorElements))
            throw makeMLModelError(code, "The input " + inputs_[i].name + " is larger than this runtime takes.");
        values[static_cast<std::size_t>(inputIds_[i])] = {declared.element, inputShapes[i], true, std::nullopt};
    }

    std::vector<int> viewOf(values_.size(), -1);            // per value: the value whose buffer it shares
    std::vector<std::int64_t> viewStart(values_.size(), 0); // and the element of it where it starts
    std::vector<MilTensor> foldSlots(values_.size());
    plan->scratchLimit = scratchBytes();
    Scratch foldScratch(plan->scratchLimit);
    for (std::size_t s = 0; s < steps_.size(); ++s) {
        const auto& step = steps_[s];
        ShapeContext context(step.site, step.inputs, step.outputs, values, options_.maximumTensorElements, code);
        try {
            step.kernel->inferShapes(context);
        } catch (const ShapeContext::ValueDependent&) {
            // The shape follows contents that exist only during a call. Planning stops here for
            // this step and all later ones, even those that do not depend on it; runShapedPerCall
            // handles them.
            plan->shapedPerCall = s;
            break;
        }
        // When shape inference already gave the contents of all outputs there is nothing to run. A
        // step without outputs also reports all known, but it may act on a state, so it goes on to
        // the tests below.
        if (checkOutputs(step, context, values) && !step.outputs.empty()) continue;
        if (step.kernel->viewsInput() && takeAsView(step, values, viewOf)) continue;
        if (takeAsPieces(step, values, viewOf, viewStart)) continue;
        std::int64_t outputElements = 0;
        for (const auto id : step.outputs)
            outputElements += elementCount(values[static_cast<std::size_t>(id)].shape, INT64_MAX / 8).value_or(0);
        const bool inputsKnown = std::all_of(step.inputs.begin(), step.inputs.end(), [&](int id) {
            return id < 0 || values[static_cast<std::size_t>(id)].known.has_value();
        });
        // Folding needs every input known, no state and at most 65536 result elements. Larger
        // results are computed in each call, which keeps them out of the memory a plan holds on
        // to.
        if (!inputsKnown || step.kernel->usesState() || outputElements > foldingLimit) {
            plan->steps.push_back(s);
            continue;
        }
        for (const auto id : step.inputs) {
            if (id >= 0) foldSlots[static_cast<std::size_t>(id)] = *values[static_cast<std::size_t>(id)].known;
        }
        for (const auto id : step.outputs) {
            const auto& value = values[static_cast<std::size_t>(id)];
            foldSlots[static_cast<std::size_t>(id)] = MilTensor(value.type, value.shape);
        }
        foldScratch.reset();
        // No state buffers are passed: steps that use state were sent to the plan above.
        RunContext run(step.site, step.inputs, step.outputs, foldSlots, pool, foldScratch, nullptr);
        step.kernel->run(run);
        for (const auto id : step.outputs) {
            auto& tensor = foldSlots[static_cast<std::size_t>(id)];
            // Rounded as in a real run, so folding gives later steps the same half-precision
            // values. Marking the result known then lets those steps fold in turn.
            roundResult(*step.kernel, pool, tensor);
            values[static_cast<std::size_t>(id)].known = tensor;
        }
    }

    // Lifetimes in step positions: function inputs live from -1, results to the end.
    const int end = INT_MAX;
    std::vector<int> first(values_.size(), end), last(values_.size(), -2);
    for (const auto id : inputIds_)
        first[static_cast<std::size_t>(id)] = -1;
    for (std::size_t p = 0; p < plan->steps.size(); ++p) {
        const auto& step = steps_[plan->steps[p]];
        for (const auto id : step.outputs)
            first[static_cast<std::size_t>(id)] = static_cast<int>(p);
        for (const auto id : step.inputs) {
            if (id >= 0)
                last[static_cast<std::size_t>(id)] = std::max(last[static_cast<std::size_t>(id)], static_cast<int>(p));
        }
    }
    for (const auto id : outputIds_)
        last[static_cast<std::size_t>(id)] = end;
    for (std::size_t s = plan->shapedPerCall; s < steps_.size(); ++s) {
        for (const auto id : steps_[s].inputs) {
            if (id >= 0) last[static_cast<std::size_t>(id)] = end; // read after the planned steps
        }
    }
    // A buffer lives as long as any view of it is read. A view's id is larger than the id of
    // what it views, so in the order of ids a view of a view finds that one already resolved to
    // the value that owns the buffer.
    for (std::size_t v = 0; v < values_.size(); ++v) {
        if (viewOf[v] < 0) continue;
        const auto viewed = static_cast<std::size_t>(viewOf[v]);
        if (viewOf[viewed] >= 0) {
            viewOf[v] = viewOf[viewed];
            // Starts add up: a piece starting at element 16 of a piece that starts at element 32
            // begins at element 48 of the owner.
            viewStart[v] += viewStart[viewed];
        }
        const auto owner = static_cast<std::size_t>(viewOf[v]);
        // The owner inherits the last use of its views; otherwise its memory would be given to
        // another value while a view is still to be read.
        last[owner] = std::max(last[owner], last[v]);
    }

    // First-fit placement in an area whose free blocks are kept sorted by offset.
    plan->offsets.assign(values_.size(), -1);
    std::map<std::size_t, std::size_t> freeBlocks; // offset -> size
    std::size_t top = 0;
    std::vector<std::pair<int, std::size_t>> live; // (last use, value)
    // Takes the free block with the lowest offset that is large enough and returns what is left of
    // it to the list; if none fits, the area grows. Ten elements need 40 bytes and occupy 64, and
    // an empty tensor also occupies 64.
    const auto place = [&](std::size_t v) {
        const auto bytes = alignedSize(std::max<std::size_t>(
            static_cast<std::size_t>(elementCount(values[v].shape, INT64_MAX / 8).value_or(0)) * elementBytes, 1));
        for (auto it = freeBlocks.begin(); it != freeBlocks.end(); ++it) {
            if (it->second < bytes) continue;
            const auto offset = it->first;
            const auto rest = it->second - bytes;
            freeBlocks.erase(it);
            if (rest > 0) freeBlocks.emplace(offset + bytes, rest);
            plan->offsets[v] = static_cast<std::int64_t>(offset);
            return bytes;
        }
        plan->offsets[v] = static_cast<std::int64_t>(top);
        top += bytes;
        return bytes;
    };
    // Frees the values last read before the given position. A value read at that very position
    // stays, so a step's outputs never land on its own inputs.
    const auto release = [&](int position) {
        for (auto it = live.begin(); it != live.end();) {
            if (it->first >= position) {
                ++it;
                continue;
            }
            const auto v = it->second;
            auto offset = static_cast<std::size_t>(plan->offsets[v]);
            // This has to be the same size that place computed, or the free list would drift away
            // from what is really occupied.
            auto size = alignedSize(std::max<std::size_t>(
                static_cast<std::size_t>(elementCount(values[v].shape, INT64_MAX / 8).value_or(0)) * elementBytes, 1));
            // Joins the freed block with free neighbours on both sides. With [0, 64) and [128,
            // 192) free, releasing [64, 128) leaves one block of 192 bytes, which a larger value
            // can use.
            auto next = freeBlocks.lower_bound(offset);
            if (next != freeBlocks.end() && next->first == offset + size) {
                size += next->second;
                next = freeBlocks.erase(next);
            }
            if (next != freeBlocks.begin()) {
                auto previous = std::prev(next);
                if (previous->first + previous->second == offset) {
                    offset = previous->first;
                    size += previous->second;
                    freeBlocks.erase(previous);
                }
            }
            freeBlocks.emplace(offset, size);
            it = live.erase(it);
        }
    };
    // All inputs are placed before any release, because a call writes every one of them before its
    // first step runs.
    for (const auto id : inputIds_) {
        place(static_cast<std::size_t>(id));
        live.emplace_back(last[static_cast<std::size_t>(id)], static_cast<std::size_t>(id));
    }
    for (std::size_t p = 0; p < plan->steps.size(); ++p) {
        // Releasing comes before placing, so the outputs of step p can reuse memory last read at
        // step p - 1.
        release(static_cast<int>(p));
        for (const auto id : steps_[plan->steps[p]].outputs) {
            place(static_cast<std::size_t>(id));
            // An output that nothing reads has a last use of -2. Raising it to p keeps its memory
            // reserved while its own step writes it, next to the step's other outputs.
            live.emplace_back(std::max(last[static_cast<std::size_t>(id)], static_cast<int>(p)),
                              static_cast<std::size_t>(id));
        }
    }
    // Views take their place from the owner. A piece starting at element 8 lies 32 bytes in, so
    // unlike a placed value it need not begin on a 64-byte boundary.
    for (std::size_t v = 0; v < values_.size(); ++v) {
        if (viewOf[v] >= 0)
            plan->offsets[v] = plan->offsets[static_cast<std::size_t>(viewOf[v])] +
                               viewStart[v] * static_cast<std::int64_t>(elementBytes);
    }
    plan->areaBytes = top;
    return plan;
}

// Settles a step whose result is its input under another type or shape. True means that the step
// need not run; false leaves it to be folded or run like any other.
bool MilFunction::takeAsView(const Step& step, std::vector<PlanValue>& values, std::vector<int>& viewOf) const {
    const auto from = static_cast<std::size_t>(step.inputs.at(0));
    const auto to = static_cast<std::size_t>(step.outputs.at(0));
    auto& out = values[to];
    if (const auto& known = values[from].known) {
        // Known contents, as large as they may be, are shared as they are.
        if (known->storage() != MilTensor::computingStorage(out.type)) return false;
        out.known = known->retyped(out.type).reshaped(out.shape);
        return true;
    }
    // A state's contents live in a buffer that each call brings along, so there is no place in the
    // area to share. Differing storage would need a conversion, not a view.
    if (values_[from].origin == Value::Origin::state ||
        MilTensor::computingStorage(values[from].type) != MilTensor::computingStorage(out.type))
        return false;
    viewOf[to] = static_cast<int>(from);
    return true;
}

// Lets the outputs of a split share the input's buffer. That works when every axis before the
// split axis has size 1, as each piece is then one unbroken run of elements.
bool MilFunction::takeAsPieces(const Step& step, std::vector<PlanValue>& values, std::vector<int>& viewOf,
                               std::vector<std::int64_t>& viewStart) const {
    const auto axis = step.kernel->splitAxis();
    if (!axis || step.inputs.empty() || step.inputs[0] < 0) return false;
    const auto from = static_cast<std::size_t>(step.inputs[0]);
    const auto& shape = values[from].shape;
    const auto rank = static_cast<std::int64_t>(shape.size());
    if (values[from].known || values_[from].origin == Value::Origin::state || *axis < -rank || *axis >= rank)
        return false;
    // A negative axis counts from the end: -1 with rank 3 becomes 2. The range test above ensures
    // that d is a valid axis.
    const auto d = *axis < 0 ? *axis + rank : *axis;
    if (std::any_of(shape.begin(), shape.begin() + d, [](std::int64_t n) { return n != 1; })) return false;
    // All outputs are tested before the first entry in viewOf is written, so a refusal leaves no
    // half-made views behind.
    for (const auto id : step.outputs) {
        const auto to = static_cast<std::size_t>(id);
        if (MilTensor::computingStorage(values[to].type) != MilTensor::computingStorage(values[from].type))
            return false;
    }
    // Splitting [1, 6, 4] on axis 1 into sizes 2 and 4 gives starts 0 and 8. With [2, 6, 4] each
    // piece would be scattered over two runs, and the test above has refused it.
    std::int64_t start = 0;
    for (const auto id : step.outputs) {
        const auto to = static_cast<std::size_t>(id);
        viewOf[to] = static_cast<int>(from);
        viewStart[to] = start;
        start += elementCount(values[to].shape, INT64_MAX / 8).value_or(0);
    }
    return true;
}

// Compares what shape inference produced with the declared outputs and fails the step on a
// difference. The result is true when the contents of all outputs are known, and also when there
// are no outputs, which both callers test for separately.
bool MilFunction::checkOutputs(const Step& step, const ShapeContext& context,
                               const std::vector<PlanValue>& values) const {
    bool allKnown = true;
    for (std::size_t j = 0; j < step.outputs.size(); ++j) {
        const auto id = static_cast<std::size_t>(step.outputs[j]);
        const auto& value = values[id];
        if (!value.defined) context.fail("gives no value for its output " + std::to_string(j));
        if (auto problem = mismatch(values_[id].declared, value.type, value.shape); !problem.empty())
            context.fail(problem);
        allKnown = allKnown && value.known.has_value();
    }
    return allKnown;
}

// Runs the steps the planner could not shape, inferring each one's shapes just before running it.
// Every result is recorded as known straight away, since the next step's shape may depend on it.
void MilFunction::runShapedPerCall(const Plan& plan, std::vector<MilTensor>& slots, std::vector<MLMultiArray*>& states,
                                   accelerate::ComputePool& pool, Scratch& scratch) const {
    // Everything computed so far is known now; shapes that follow it are fixed from its contents,
    // each checked against the element limit before its buffer is made.
    auto values = plan.values;
    for (std::size_t v = 0; v < values.size(); ++v) {
        // Only values with a place in the area are taken over. States have none and remain without
        // known contents.
        if (!values[v].known && plan.offsets[v] >= 0) values[v].known = slots[v];
    }
    for (auto s = plan.shapedPerCall; s < steps_.size(); ++s) {
        const auto& step = steps_[s];
        ShapeContext shaping(step.site, step.inputs, step.outputs, values, options_.maximumTensorElements,
                             MLModelErrorCode::customModel);
        step.kernel->inferShapes(shaping);
        const bool known = checkOutputs(step, shaping, values) && !step.outputs.empty();
        for (const auto id : step.outputs) {
            auto& value = values[static_cast<std::size_t>(id)];
            // The result either uses the contents that shape inference already gave or gets a
            // buffer of its own, outside the planned area.
            slots[static_cast<std::size_t>(id)] = known ? *value.known : MilTensor(value.type, value.shape);
        }
        if (!known) {
            scratch.reset();
            RunContext context(step.site, step.inputs, step.outputs, slots, pool, scratch, &states);
            step.kernel->run(context);
            for (const auto id : step.outputs) {
                auto& slot = slots[static_cast<std::size_t>(id)];
                roundResult(*step.kernel, pool, slot);
                values[static_cast<std::size_t>(id)].known = slot;
            }
        }
        // Buffers made in this call go as soon as nothing later reads them.
        for (const auto id : step.inputs) {
            const auto v = static_cast<std::size_t>(id);
            // The sign of id is tested first because a negative one turns into a huge index.
            // Values in the area and values known to the plan are passed over, as they belong to
            // the workspace; results of the function have a last use past every step and stay.
            if (id >= 0 && lastUse_[v] == s && plan.offsets[v] < 0 && !plan.values[v].known) {
                slots[v] = MilTensor();
                // The slot and the known entry were both set from this result, so both are cleared
                // to let its memory go.
                values[v].known.reset();
            }
        }
    }
}

// Shapes and state buffers must come in the order of the function's inputs and states. The
// callbacks work directly on workspace slots: writeInput fills the inputs before the first step,
// and readOutput sees the results after the last.
void MilFunction::run(const std::vector<MilShape>& inputShapes, const InputWriter& writeInput,
                      const OutputReader& readOutput, const std::vector<MLMultiArray*>& stateBuffers,
                      accelerate::ComputePool& pool) const {
    if (inputShapes.size() != inputIds_.size() || stateBuffers.size() != stateIds_.size())
        throw makeMLModelError(MLModelErrorCode::featureType,
                               "The function " + name_ + " was called with other inputs.");
    const auto plan = planFor(inputShapes, pool, false);
    auto workspace = plan->acquire();
    // Gives the workspace back when the function is left, also when a kernel or callback throws.
    // It is declared after plan and workspace and so is destroyed before them, while both still
    // exist.
    struct Return {
        Plan& plan;
        std::unique_ptr<Plan::Workspace>& workspace;
        ~Return() {
            // Buffers made during the call are not kept with the workspace.
            for (std::size_t v = 0; v < plan.values.size(); ++v) {
                if (plan.offsets[v] < 0 && !plan.values[v].known) workspace->slots[v] = MilTensor();
            }
            plan.release(std::move(workspace));
        }
    } giveBack{*plan, workspace};

    for (std::size_t i = 0; i < inputIds_.size(); ++i)
        writeInput(i, workspace->slots[static_cast<std::size_t>(inputIds_[i])]);
    // Indexed by value id like the slots, so a kernel finds its state under the id in its inputs;
    // entries of all other values stay null.
    std::vector<MLMultiArray*> states(values_.size(), nullptr);
    for (std::size_t i = 0; i < stateIds_.size(); ++i)
        states[static_cast<std::size_t>(stateIds_[i])] = stateBuffers[i];
    for (const auto s : plan->steps) {
        const auto& step = steps_[s];
        workspace->scratch.reset();
        RunContext context(step.site, step.inputs, step.outputs, workspace->slots, pool, workspace->scratch, &states);
        step.kernel->run(context);
        // Rounding follows each step at once, because the next one may already read these values.
        for (const auto id : step.outputs)
            roundResult(*step.kernel, pool, workspace->slots[static_cast<std::size_t>(id)]);
    }
    if (plan->shapedPerCall < steps_.size())
        runShapedPerCall(*plan, workspace->slots, states, pool, workspace->scratch);
    // The results still lie in the workspace, which goes back to the plan when this function ends.
    // readOutput therefore has to copy what it wants to keep.
    for (std::size_t o = 0; o < outputIds_.size(); ++o)
        readOutput(o, workspace->slots[static_cast<std::size_t>(outputIds_[o])]);
}

} // namespace platform::coreml::mlprogram
