/*
 * Builds and serves two tables of operations by name: kernels that run with a program and
 * constants evaluated at load. standard() fills one shared registry from each family's register
 * function, and those functions add entries through addKernel and addConstant. Lookups return a
 * pointer into the table, or null for an unknown name.
 */
#include "platform/coreml/mlprogram/OpRegistry.hpp"

#include "platform/coreml/mlprogram/ops/OpFamilies.hpp"

#include <algorithm>

namespace platform::coreml::mlprogram {

const OpRegistry& OpRegistry::standard() {
    // The lambda fills a mutable registry before it becomes const, and C++ runs this
    // initialisation once even when several threads arrive together.
    static const OpRegistry registry = [] {
        OpRegistry made;
        ops::registerConstantOps(made);
        ops::registerElementwiseOps(made);
        ops::registerReductionOps(made);
        ops::registerNormalizationOps(made);
        ops::registerLinearOps(made);
        ops::registerConvolutionOps(made);
        ops::registerRecurrentOps(made);
        ops::registerShapeOps(made);
        ops::registerIndexingOps(made);
        ops::registerStateOps(made);
        return made;
    }();
    return registry;
}

void OpRegistry::addKernel(const std::string& kind, KernelFactory factory) { kernels_[kind] = std::move(factory); }

void OpRegistry::addConstant(const std::string& kind, ConstantFactory factory) {
    constants_[kind] = std::move(factory);
}

// The pointer stays valid while the entry exists, because map nodes do not move.
const OpRegistry::KernelFactory* OpRegistry::kernel(const std::string& kind) const {
    auto it = kernels_.find(kind);
    return it == kernels_.end() ? nullptr : &it->second;
}

const OpRegistry::ConstantFactory* OpRegistry::constant(const std::string& kind) const {
    auto it = constants_.find(kind);
    return it == constants_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpRegistry::kinds() const {
    std::vector<std::string> names;
    for (const auto& entry : kernels_)
        names.push_back(entry.first);
    for (const auto& entry : constants_)
        names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace platform::coreml::mlprogram
