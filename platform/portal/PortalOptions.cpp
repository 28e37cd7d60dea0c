/*
 * Collects the options of a portal call as owned key and value pairs and turns them into one
 * GVariant dictionary on request. The typed add overloads wrap their argument in a floating value
 * and pass it to the GVariant overload, which alone changes the stored list and keeps each key at
 * most once.
 */
#include "platform/portal/PortalOptions.hpp"

#include <algorithm>

namespace platform::portal {

PortalOptions& PortalOptions::add(const std::string& key, GVariant* value) {
    // Owned before the search, so the value is released if storing it throws.
    glib::VariantPtr held(g_variant_ref_sink(value));
    auto existing = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    // Replacing in place keeps the key's first position: adding a, b and then a again yields a, b.
    if (existing != entries_.end())
        existing->second = std::move(held);
    else
        entries_.emplace_back(key, std::move(held));
    return *this;
}

PortalOptions& PortalOptions::add(const std::string& key, const std::string& text) {
    return add(key, g_variant_new_string(text.c_str()));
}

PortalOptions& PortalOptions::add(const std::string& key, bool flag) { return add(key, g_variant_new_boolean(flag)); }

PortalOptions& PortalOptions::add(const std::string& key, std::uint32_t number) {
    return add(key, g_variant_new_uint32(number));
}

bool PortalOptions::contains(const std::string& key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
}

glib::VariantPtr PortalOptions::dictionary() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // The builder takes its own reference to each value, so the list stays intact and dictionary
    // can be called again.
    for (const auto& [key, value] : entries_) g_variant_builder_add(&builder, "{sv}", key.c_str(), value.get());
    return glib::VariantPtr(g_variant_ref_sink(g_variant_builder_end(&builder)));
}

} // namespace platform::portal
