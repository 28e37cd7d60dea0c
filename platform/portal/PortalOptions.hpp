#pragma once

#include "platform/glib/GLibHandles.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::portal {

// The options dictionary (a{sv}) of a portal call, filled key by key. A key added twice keeps
// its last value.
class PortalOptions {
public:
    // Sinks a floating `value`, or adds a reference of its own to one the caller holds.
    PortalOptions& add(const std::string& key, GVariant* value);
    PortalOptions& add(const std::string& key, const std::string& text);
    PortalOptions& add(const std::string& key, bool flag);
    PortalOptions& add(const std::string& key, std::uint32_t number);

    bool contains(const std::string& key) const;
    // A new a{sv} value of the entries in the order first added.
    glib::VariantPtr dictionary() const;

private:
    std::vector<std::pair<std::string, glib::VariantPtr>> entries_;
};

} // namespace platform::portal
