/*
 * Registers the ML Program runtime, then hands the call to the model class; both load overloads
 * and the compile call take the same two steps in that order.
 */
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"

#include "platform/coreml/mlprogram/MLProgramFormat.hpp"

#include <mutex>

namespace norvox {
namespace {

void registerModelRuntime() {
    static std::once_flag once;
    // Whichever entry point runs first registers. Other threads wait here until that is finished,
    // and a registration that throws leaves the flag unset, so the next call tries again.
    std::call_once(once, [] { platform::coreml::mlprogram::MLProgramFormat::registerSharedUnlessPresent(); });
}

} // namespace

std::shared_ptr<platform::coreml::MLModel>
loadModelBundle(const std::filesystem::path& url, const platform::coreml::MLModelConfiguration& configuration) {
    registerModelRuntime();
    return platform::coreml::MLModel::load(url, configuration);
}

std::shared_ptr<platform::coreml::MLModel> loadModelBundle(const std::filesystem::path& url,
                                                           const platform::coreml::MLModelConfiguration& configuration,
                                                           const platform::CancellationToken& token) {
    registerModelRuntime();
    return platform::coreml::MLModel::load(url, configuration, token);
}

std::filesystem::path compileModelPackage(const std::filesystem::path& package) {
    registerModelRuntime();
    return platform::coreml::MLModel::compileModel(package);
}

} // namespace norvox
