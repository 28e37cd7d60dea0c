/*
 * Reads the arguments of one operation for the kernel being built. Each reader finds an argument
 * by name, marks it consumed and resolves it through the scope. Tensors and states are appended to
 * inputs_, with their accepted storage forms at the same index of accepted_, while parameters are
 * read at once as constants. finish comes last: it refuses arguments nobody consumed, converts
 * constants the kernel cannot read and returns the input ids.
 */
#include "platform/coreml/mlprogram/OpBuilder.hpp"

#include "platform/coreml/MLModelError.hpp"

#include <cmath>

namespace platform::coreml::mlprogram {
namespace {

// The stored forms a kernel accepts for an input, as bits.
constexpr std::uint8_t acceptsHalves = 1, acceptsCompressed = 2, acceptsPacked = 4;

} // namespace

OpBuilder::OpBuilder(const MilProgram::Operation& operation, OperationSite site, int opset, ValueScope& scope,
                     std::int64_t maximumElements)
    : operation_(operation), site_(std::move(site)), opset_(opset), scope_(scope), maximumElements_(maximumElements) {
    // Marked from the start, so finish does not refuse the attribute that merely names the
    // operation.
    consumed_.insert("name");
}

// Always throws. The readers depend on this: they use a pointer or optional right after a failed
// check without testing it again.
void OpBuilder::fail(const std::string& what) const {
    throw makeMLModelError(MLModelErrorCode::io, "The operation " + site_.describe() + " " + what + ".");
}

void OpBuilder::requireOutputs(std::size_t lowest, std::size_t highest) {
    const auto count = outputCount();
    if (count < lowest || count > highest) {
        fail("declares " + std::to_string(count) + " outputs, where it gives " +
             (lowest == highest ? std::to_string(lowest) : std::to_string(lowest) + " to " + std::to_string(highest)));
    }
}

// An argument wins over an attribute of the same name. The "name" attribute is held back, so a
// kernel parameter called "name" is found only among the arguments.
const MilProgram::Argument* OpBuilder::find(const std::string& name) const {
    if (const auto* argument = operation_.argument(name)) return argument;
    return name == "name" ? nullptr : operation_.attribute(name);
}

bool OpBuilder::has(const std::string& name) const { return find(name) != nullptr; }

int OpBuilder::valueOf(const MilProgram::Value& value) {
    switch (value.kind) {
    case MilProgram::Value::Kind::reference: return scope_.lookup(value.name, value.location);
    // A literal written inline becomes a value of the scope, so callers handle it by id just like
    // a named variable.
    case MilProgram::Value::Kind::literal: return scope_.addLiteral(*value.literal);
    case MilProgram::Value::Kind::tuple: break;
    }
    fail("takes a tuple where it needs one value");
}

std::size_t OpBuilder::input(const std::string& name) {
    auto index = optionalInput(name);
    if (!index) fail("lacks the argument " + name);
    return *index;
}

// Returns a position in inputs_, not a value id, so it stays right when finish swaps the id for a
// converted constant. Two first calls give 0 and 1, and the order of calls sets the order of the
// kernel's inputs.
std::optional<std::size_t> OpBuilder::optionalInput(const std::string& name) {
    const auto* argument = find(name);
    if (!argument) return std::nullopt;
    consumed_.insert(name);
    const auto id = valueOf(argument->value);
    if (scope_.isState(id)) fail("takes the state " + argument->value.name + " as the tensor " + name);
    if (scope_.constantText(id)) fail("takes a text as the tensor " + name);
    inputs_.push_back(id);
    // Zero means that only the computing forms are accepted, until one of the accept methods adds
    // a bit. Each push to inputs_ needs this partner, or the indices drift apart.
    accepted_.push_back(0);
    return inputs_.size() - 1;
}

std::vector<std::size_t> OpBuilder::inputList(const std::string& name) {
    const auto* argument = find(name);
    if (!argument) fail("lacks the argument " + name);
    // A lone value counts as a list of one. For a tuple each member gets its own position: with
    // one input already taken, three members give 1, 2 and 3.
    if (argument->value.kind != MilProgram::Value::Kind::tuple) return {input(name)};
    consumed_.insert(name);
    std::vector<std::size_t> list;
    for (const auto& member : argument->value.members) {
        const auto id = valueOf(member);
        if (scope_.isState(id) || scope_.constantText(id)) fail("takes a member of " + name + " that is not a tensor");
        inputs_.push_back(id);
        accepted_.push_back(0);
        list.push_back(inputs_.size() - 1);
    }
    if (list.empty()) fail("takes an empty tuple as " + name);
    return list;
}

// The reverse of optionalInput's check: here only a state passes. States share inputs_ with the
// tensors and so take a position in the same order.
std::size_t OpBuilder::stateInput(const std::string& name) {
    const auto* argument = find(name);
    if (!argument) fail("lacks the argument " + name);
    consumed_.insert(name);
    const auto id = valueOf(argument->value);
    if (!scope_.isState(id)) fail("takes " + name + ", which is not a state");
    inputs_.push_back(id);
    accepted_.push_back(0);
    return inputs_.size() - 1;
}

// Bits are added, never cleared, so calls combine: halves (1) and compressed (2) give 3. An index
// that no input call returned makes at() throw. Call this before finish, which reads the bits.
void OpBuilder::acceptHalfStorage(std::size_t k) { accepted_.at(k) |= acceptsHalves; }

void OpBuilder::acceptCompressedStorage(std::size_t k) { accepted_.at(k) |= acceptsCompressed; }

void OpBuilder::acceptStoredForms(std::size_t k) {
    accepted_.at(k) |= acceptsHalves | acceptsCompressed | acceptsPacked;
}

// Null when the input is not a constant tensor, so the caller must test the result.
const MilTensor* OpBuilder::constant(std::size_t k) const { return scope_.constantTensor(inputs_.at(k)); }

// The argument must be present: the typed readers below test find first and apply their fallback
// there. Nothing is added to inputs_, since the value is used while building and is not passed to
// the kernel as an input.
const MilTensor& OpBuilder::constantParameter(const std::string& name) {
    const auto* argument = find(name);
    consumed_.insert(name);
    if (argument->value.kind == MilProgram::Value::Kind::tuple) fail("takes a tuple as " + name);
    const auto id = valueOf(argument->value);
    const auto* tensor = scope_.constantTensor(id);
    if (!tensor) fail("needs a constant " + name);
    return *tensor;
}

std::string OpBuilder::text(const std::string& name, const std::optional<std::string>& fallback) {
    const auto* argument = find(name);
    if (!argument) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    consumed_.insert(name);
    // The id -1 stands for no value, so a tuple ends in the same message as a value that is not a
    // constant text.
    const auto id = argument->value.kind == MilProgram::Value::Kind::tuple ? -1 : valueOf(argument->value);
    const auto* value = id < 0 ? nullptr : scope_.constantText(id);
    if (!value) fail("needs a constant text as " + name);
    return *value;
}

bool OpBuilder::flag(const std::string& name, std::optional<bool> fallback) {
    // The fallback covers only a missing argument; one that is present but of the wrong type or
    // size still fails. The readers below keep the same rule.
    if (!find(name)) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    const auto& tensor = constantParameter(name);
    // Only the count is checked, so a tensor of shape [1] serves as well as a scalar.
    if (tensor.type() != MilElementType::boolean || tensor.count() != 1) fail("needs one bool as " + name);
    return tensor.at(0) != 0;
}

std::int64_t OpBuilder::integer(const std::string& name, std::optional<std::int64_t> fallback) {
    if (!find(name)) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    const auto& tensor = constantParameter(name);
    if (!isInteger(tensor.type()) || tensor.count() != 1) fail("needs one integer as " + name);
    return tensor.integers().front();
}

double OpBuilder::real(const std::string& name, std::optional<double> fallback) {
    if (!find(name)) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    const auto& tensor = constantParameter(name);
    // Integers are accepted and converted to double; only bools are refused.
    if (tensor.type() == MilElementType::boolean || tensor.count() != 1) fail("needs one number as " + name);
    return tensor.at(0);
}

std::vector<std::int64_t> OpBuilder::integers(const std::string& name,
                                              const std::optional<std::vector<std::int64_t>>& fallback) {
    if (!find(name)) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    const auto& tensor = constantParameter(name);
    // Rank 0 passes as well, so a bare scalar reads as a list of one element.
    if (!isInteger(tensor.type()) || tensor.rank() > 1) fail("needs a list of integers as " + name);
    return tensor.integers();
}

std::vector<bool> OpBuilder::flags(const std::string& name, const std::optional<std::vector<bool>>& fallback) {
    if (!find(name)) {
        if (!fallback) fail("lacks the argument " + name);
        return *fallback;
    }
    const auto& tensor = constantParameter(name);
    if (tensor.type() != MilElementType::boolean || tensor.rank() > 1) fail("needs a list of bools as " + name);
    std::vector<bool> values;
    for (std::int64_t i = 0; i < tensor.count(); ++i)
        values.push_back(tensor.at(i) != 0);
    return values;
}

// Lets finish accept an argument that the kernel does not use. It need not be present.
void OpBuilder::ignore(const std::string& name) { consumed_.insert(name); }

std::vector<int> OpBuilder::finish() {
    for (const auto* list : {&operation_.arguments, &operation_.attributes}) {
        for (const auto& argument : *list) {
            // An argument skipped on some path through a kernel's builder must be passed to ignore
            // there, or the operation is refused here.
            if (!consumed_.count(argument.name))
                fail("has the argument " + argument.name + ", which this runtime does not support");
        }
    }
    // Forms the kernel does not read become their dense or computing form, made once per constant.
    const auto storageOf = [&](std::size_t k) {
        // Looks the constant up anew on each call, because inputs_[k] may change between the
        // checks below. Inputs that are not constants give no storage and match none of them.
        const auto* tensor = scope_.constantTensor(inputs_[k]);
        return tensor ? std::optional(tensor->storage()) : std::nullopt;
    };
    for (std::size_t k = 0; k < inputs_.size(); ++k) {
        // Must come before the widening step, as the expanded constant may be packed or float16.
        // With only halves accepted, a compressed weight that expands to float16 stays so; with
        // nothing accepted it is widened next.
        if (storageOf(k) == MilTensor::Storage::compressed && !(accepted_[k] & acceptsCompressed))
            inputs_[k] = scope_.expanded(inputs_[k]);
        if ((storageOf(k) == MilTensor::Storage::packed && !(accepted_[k] & acceptsPacked)) ||
            (storageOf(k) == MilTensor::Storage::float16 && !(accepted_[k] & acceptsHalves)))
            inputs_[k] = scope_.widened(inputs_[k]);
    }
    return inputs_;
}

} // namespace platform::coreml::mlprogram
