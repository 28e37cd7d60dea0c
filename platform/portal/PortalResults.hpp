#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace platform::portal {

// The results dictionary (a{sv}) of a portal response, read key by key with the type the
// caller expects: a value of another type reads as absent, so a portal that sends a surprise
// is treated as one that sent nothing. Copies share the one immutable value.
class PortalResults {
public:
    // An empty dictionary.
    PortalResults();
    // Sinks a floating `dictionary` or adds a reference to it; a value not of type a{sv} (or
    // null) is kept as an empty dictionary.
    explicit PortalResults(GVariant* dictionary);
    PortalResults(const PortalResults& other);
    PortalResults& operator=(const PortalResults& other);
    PortalResults(PortalResults&&) noexcept = default;
    PortalResults& operator=(PortalResults&&) noexcept = default;

    // The value under `key` when it has `type`, else null.
    glib::VariantPtr value(const char* key, const GVariantType* type) const;
    // A string or an object path.
    std::optional<std::string> text(const char* key) const;
    std::optional<std::uint32_t> number(const char* key) const;
    bool contains(const char* key) const;
    GVariant* dictionary() const { return dictionary_.get(); }

private:
    glib::VariantPtr dictionary_;
};

} // namespace platform::portal
