#pragma once

#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <functional>

namespace norvox {

// The optional arguments of the CtcModels operations.
struct CtcModelsOptions {
    using Compiler = std::function<std::filesystem::path(const std::filesystem::path&)>;

    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // The hub the models are fetched through and whose file system holds the model folder
    // (null: the standard hub); must outlive the call.
    const ModelHub* hub = nullptr;
    // The platform's model compiler, tried by loadDirect on a bundle that does not load as it
    // is; gives the compiled copy's location. Empty: compileModelPackage.
    Compiler compileModel;

    platform::files::FileSystem& fileSystem() const { return ModelHub::orStandard(hub).fileSystem(); }
};

} // namespace norvox
