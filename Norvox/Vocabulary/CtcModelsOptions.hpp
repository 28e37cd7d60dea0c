#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <functional>

namespace norvox {

// The optional arguments of the CtcModels operations.
struct CtcModelsOptions {
    using Compiler = std::function<std::filesystem::path(const std::filesystem::path&)>;

    platform::CancellationToken cancellation = platform::CancellationToken::none();
    // Where the model folder is read and written; must outlive the call.
    std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();
    // The platform's model compiler, tried by loadDirect on a bundle that does not load as it
    // is; gives the compiled copy's location. Empty: compileModelPackage.
    Compiler compileModel;
};

} // namespace norvox
