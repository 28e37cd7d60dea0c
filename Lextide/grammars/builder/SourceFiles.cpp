/*
 * Wraps the platform's file layer so that its errors reach the builder as return values.
 */
#include "Lextide/grammars/builder/SourceFiles.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"

namespace lextide::grammars {

// Drops the reason for the failure; callers word their own message.
std::optional<std::string> readSource(const std::filesystem::path& path) {
    try {
        return platform::files::readText(path);
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
}

// Only PlatformError is turned into text.
std::string writeOutput(const std::filesystem::path& path, std::string_view text) {
    try {
        platform::files::writeAtomically(path, text);
        return "";
    } catch (const platform::PlatformError& error) {
        return path.string() + ": " + error.what();
    }
}

} // namespace lextide::grammars
