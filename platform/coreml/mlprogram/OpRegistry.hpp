#pragma once

#include "platform/coreml/mlprogram/OpBuilder.hpp"
#include "platform/coreml/mlprogram/OpKernel.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::coreml::mlprogram {

// The operations this runtime knows, by MIL name: kernels that run with the program, and
// constant operations (const and the constexpr_* family) evaluated once at load into tensors.
// standard() holds every operation of the ops/ families; it is built once and never changed,
// so it may be read from any thread.
class OpRegistry {
public:
    using KernelFactory = std::function<std::unique_ptr<const OpKernel>(OpBuilder&)>;
    using ConstantFactory = std::function<std::vector<MilTensor>(OpBuilder&)>;

    static const OpRegistry& standard();

    void addKernel(const std::string& kind, KernelFactory factory);
    void addConstant(const std::string& kind, ConstantFactory factory);
    const KernelFactory* kernel(const std::string& kind) const;
    const ConstantFactory* constant(const std::string& kind) const;
    // Every operation name, sorted.
    std::vector<std::string> kinds() const;

private:
    std::map<std::string, KernelFactory> kernels_;
    std::map<std::string, ConstantFactory> constants_;
};

} // namespace platform::coreml::mlprogram
