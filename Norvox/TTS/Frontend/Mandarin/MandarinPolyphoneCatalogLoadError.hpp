/*
 * Carries a parse failure both as a prefixed error text and as the bare message, built only
 * through the named factory.
 */
#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// A malformed line of "POLYPHONIC_CHARS.txt".
class MandarinPolyphoneCatalogLoadError : public platform::LocalizedError {
public:
    enum class Case { malformed };

    // "POLYPHONIC_CHARS.txt parse error: <message>".
    static MandarinPolyphoneCatalogLoadError malformed(std::string message) {
        return MandarinPolyphoneCatalogLoadError(std::move(message));
    }

    Case errorCase() const { return Case::malformed; }
    const std::string& message() const { return message_; }

private:
    // The base is initialized before message_, so the prefixed text is built before the message is
    // moved from.
    explicit MandarinPolyphoneCatalogLoadError(std::string message)
        : LocalizedError("POLYPHONIC_CHARS.txt parse error: " + message), message_(std::move(message)) {}

    std::string message_;
};

} // namespace norvox
