#pragma once

#include "platform/coreml/mlprogram/MilProgram.hpp"
#include "platform/coreml/mlprogram/MilTensor.hpp"
#include "platform/coreml/mlprogram/OperationSite.hpp"
#include "platform/coreml/mlprogram/ValueScope.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// What a kernel factory reads of one operation at load: its tensor inputs (numbered in the order
// the factory asks for them), its constant parameters (arguments, or attributes as older opsets
// write constexpr parameters) with the defaults of the op version, and its outputs. Every
// argument must be read or ignored by the factory: one left over fails the load, so a parameter
// the kernel does not know is never dropped silently. Used by one thread during a load.
class OpBuilder {
public:
    OpBuilder(const MilProgram::Operation& operation, OperationSite site, int opset, ValueScope& scope,
              std::int64_t maximumElements);

    const OperationSite& site() const { return site_; }
    // The function's opset as a number: 15 for "ios15", ... 18 for "ios18".
    int opset() const { return opset_; }
    // The largest tensor the program may make, in elements.
    std::int64_t maximumElements() const { return maximumElements_; }
    std::size_t outputCount() const { return operation_.outputs.size(); }
    // Fails unless the statement declares between `lowest` and `highest` outputs.
    void requireOutputs(std::size_t lowest, std::size_t highest);
    void requireOutputs(std::size_t count) { requireOutputs(count, count); }
    bool has(const std::string& name) const;

    // A tensor input, given as a variable or an inline literal; gives its position.
    std::size_t input(const std::string& name);
    std::optional<std::size_t> optionalInput(const std::string& name);
    // The members of a tuple argument (a single value counts as a tuple of one).
    std::vector<std::size_t> inputList(const std::string& name);
    // The state parameter an argument names.
    std::size_t stateInput(const std::string& name);
    // Lets input k stay in half-precision storage when it is such a constant (the kernel reads halves).
    void acceptHalfStorage(std::size_t k);
    // Lets input k stay a compressed weight when it is one (the kernel reads CompressedWeight);
    // otherwise it is expanded once at load.
    void acceptCompressedStorage(std::size_t k);
    // Lets input k stay in any form a constant is stored in: halves, packed integers, compressed
    // (the kernel reads each through MilTensor::at or CompressedWeight, as constant ops do).
    void acceptStoredForms(std::size_t k);
    // The constant value of input k, or null when it is computed while the program runs.
    const MilTensor* constant(std::size_t k) const;

    // Constant parameters: a missing one takes `fallback`, or fails when there is none.
    std::string text(const std::string& name, const std::optional<std::string>& fallback = std::nullopt);
    bool flag(const std::string& name, std::optional<bool> fallback = std::nullopt);
    std::int64_t integer(const std::string& name, std::optional<std::int64_t> fallback = std::nullopt);
    double real(const std::string& name, std::optional<double> fallback = std::nullopt);
    std::vector<std::int64_t> integers(const std::string& name,
                                       const std::optional<std::vector<std::int64_t>>& fallback = std::nullopt);
    std::vector<bool> flags(const std::string& name, const std::optional<std::vector<bool>>& fallback = std::nullopt);
    // A parameter whose value does not change what this runtime computes.
    void ignore(const std::string& name);

    // Fails the load: "The operation <site> <what>."
    [[noreturn]] void fail(const std::string& what) const;

    // After the factory: checks that every argument was read and gives the value id of each input.
    std::vector<int> finish();

private:
    const MilProgram::Argument* find(const std::string& name) const;
    int valueOf(const MilProgram::Value& value);
    // The constant tensor behind parameter `name`; fails when it is not a constant.
    const MilTensor& constantParameter(const std::string& name);

    const MilProgram::Operation& operation_;
    OperationSite site_;
    int opset_;
    ValueScope& scope_;
    std::int64_t maximumElements_;
    std::set<std::string> consumed_;
    std::vector<int> inputs_;
    std::vector<std::uint8_t> accepted_; // the stored forms each input may keep
};

} // namespace platform::coreml::mlprogram
