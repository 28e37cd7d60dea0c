#pragma once

#include "Norvox/Hub/Repo.hpp"

#include <concepts>
#include <optional>
#include <string>

namespace norvox {

// What a client type tells ParakeetLanguageModels about one language's model repository; only
// its static members are read, the type is never made.
template <class Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankTokenId } -> std::convertible_to<int>;                   // copied into the set's blankId
    { Config::modelRepo } -> std::convertible_to<Repo>;                     // the hub repository
    { Config::modelDisplayName } -> std::convertible_to<std::string>;       // in log lines and errors
    { Config::logCategory } -> std::convertible_to<std::string>;            // of the container's logger
    { Config::preprocessorFileName } -> std::convertible_to<std::string>;   // compiled bundles and the
    { Config::primaryEncoderFileName } -> std::convertible_to<std::string>; // vocabulary, relative to
    { Config::decoderFileName } -> std::convertible_to<std::string>;        // the model folder
    { Config::vocabularyFileName } -> std::convertible_to<std::string>;
    { Config::jointFileName } -> std::convertible_to<std::optional<std::string>>; // none: no joint model
    { Config::hasEncoderVariants } -> std::convertible_to<bool>; // an int8 (primary) and a float encoder
    { Config::floatEncoderFileName } -> std::convertible_to<std::optional<std::string>>;
};

} // namespace norvox
