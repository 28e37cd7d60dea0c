/*
 * Reads the configured and recently used input sources from GSettings and turns each (type, value)
 * pair into an InputSource. Nothing is cached: each query reads the settings again through
 * pairs(), so a change by the user shows at the next call without any signal handling. The
 * settings handle is the only state.
 */
#include "platform/inputsources/GnomeInputSources.hpp"

#include "platform/inputsources/XkbLayoutLanguage.hpp"

#include <algorithm>
#include <utility>

namespace platform::inputsources {
namespace {

using Pair = std::pair<std::string, std::string>; // (type, value)

// The (type, value) pairs of an a(ss) key; nothing when the key has another type.
std::vector<Pair> pairs(GSettings* settings, const char* key) {
    // g_settings_get_value returns a reference the caller owns. It must outlive the loop below,
    // because the iterator takes no reference of its own.
    glib::VariantPtr value(g_settings_get_value(settings, key));
    std::vector<Pair> list;
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a(ss)"))) return list;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, value.get());
    const gchar* type = nullptr;
    const gchar* name = nullptr;
    // "&s" lends pointers into the variant's data, so they must not be freed; emplace_back copies
    // them into strings.
    while (g_variant_iter_next(&iterator, "(&s&s)", &type, &name))
        list.emplace_back(type, name);
    return list;
}

InputSource sourceOf(const Pair& pair) {
    InputSource source{
        "gnome." + pair.first + "." + pair.second, pair.second, keyboardInputSourceCategory, true, true, {}};
    // Only an xkb value is a layout name the language lookup can read; other types keep an empty
    // language list.
    if (pair.first == "xkb") {
        if (auto language = xkbLayoutLanguage(pair.second); !language.empty()) source.languages.push_back(language);
    }
    return source;
}

} // namespace

std::unique_ptr<GnomeInputSources> GnomeInputSources::open() {
    GSettingsSchemaSource* installed = g_settings_schema_source_get_default();
    if (!installed) return nullptr;
    // g_settings_new aborts the program when the schema is missing, so its presence is checked
    // first. TRUE also searches the parent schema directories.
    GSettingsSchema* schema = g_settings_schema_source_lookup(installed, schemaId, TRUE);
    if (!schema) return nullptr;
    // The lookup returned a reference of its own, needed only for the check.
    g_settings_schema_unref(schema);
    return std::make_unique<GnomeInputSources>(glib::ObjectPtr<GSettings>(g_settings_new(schemaId)));
}

GnomeInputSources::GnomeInputSources(glib::ObjectPtr<GSettings> settings) : settings_(std::move(settings)) {}

bool GnomeInputSources::hasSources() { return !pairs(settings_.get(), "sources").empty(); }

std::vector<InputSource> GnomeInputSources::enabledInputSources() {
    std::vector<InputSource> list;
    for (const auto& pair : pairs(settings_.get(), "sources"))
        list.push_back(sourceOf(pair));
    return list;
}

std::optional<InputSource> GnomeInputSources::currentKeyboardInputSource() {
    auto sources = pairs(settings_.get(), "sources");
    if (sources.empty()) return std::nullopt;
    // The most recent one still configured; before the first switch, the first configured.
    for (const auto& recent : pairs(settings_.get(), "mru-sources")) {
        // Both type and value must match. With sources us and ru and recent entries de, ru, the
        // removed de is skipped and ru is returned.
        if (std::ranges::find(sources, recent) != sources.end()) return sourceOf(recent);
    }
    return sourceOf(sources.front());
}

bool GnomeInputSources::select(const std::string&) { return false; }

} // namespace platform::inputsources
