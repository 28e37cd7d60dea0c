/*
 * Wraps a response dictionary for lookups that treat a missing key and a value of the wrong type
 * alike. Null or wrongly typed input is replaced by an empty dictionary, so the lookups make no
 * check for null.
 */
#include "platform/portal/PortalResults.hpp"

namespace platform::portal {
namespace {

// The element type is given explicitly, since an array without children has nothing to infer it
// from.
GVariant* emptyDictionary() { return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)); }

} // namespace

PortalResults::PortalResults() : dictionary_(emptyDictionary()) {}

PortalResults::PortalResults(GVariant* dictionary)
    : dictionary_(dictionary && g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT) ? g_variant_ref_sink(dictionary)
                                                                                         : emptyDictionary()) {}

PortalResults::PortalResults(const PortalResults& other) : dictionary_(g_variant_ref(other.dictionary_.get())) {}

PortalResults& PortalResults::operator=(const PortalResults& other) {
    if (this != &other) dictionary_.reset(g_variant_ref(other.dictionary_.get()));
    return *this;
}

glib::VariantPtr PortalResults::value(const char* key, const GVariantType* type) const {
    return glib::VariantPtr(g_variant_lookup_value(dictionary_.get(), key, type));
}

std::optional<std::string> PortalResults::text(const char* key) const {
    glib::VariantPtr found(g_variant_lookup_value(dictionary_.get(), key, nullptr));
    if (!found) return std::nullopt;
    // Two types are accepted, so the lookup asks for none and the check follows. A signature value
    // is turned away, although g_variant_get_string could read it.
    if (!g_variant_is_of_type(found.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(found.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return std::nullopt;
    return std::string(g_variant_get_string(found.get(), nullptr));
}

std::optional<std::uint32_t> PortalResults::number(const char* key) const {
    auto found = value(key, G_VARIANT_TYPE_UINT32);
    if (!found) return std::nullopt;
    return g_variant_get_uint32(found.get());
}

bool PortalResults::contains(const char* key) const {
    // Any type counts: a key holding a boolean is contained, yet text and number return nothing
    // for it.
    return glib::VariantPtr(g_variant_lookup_value(dictionary_.get(), key, nullptr)) != nullptr;
}

} // namespace platform::portal
