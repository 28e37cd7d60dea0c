/*
 * Decodes the compiled-in kit manifest once and derives the kit's folders from the storage root.
 */
#include "ParlixShell/Translation/TranslationModel.hpp"

#include "ParlixShell/Sealed/StorageIdentity.hpp"

#include <stdexcept>

namespace parlix {

// The text of Resources/translation-kit.json, compiled in.
extern const char* const translationKitManifestJson;

const DownloadModel& TranslationModel::package() {
    // Concurrent first calls wait for one decoding. If it throws, the static stays uninitialised,
    // so the next call decodes again.
    static const DownloadModel manifest = [] {
        try {
            return DownloadModel::fromJson(translationKitManifestJson);
        } catch (const std::exception& error) {
            throw std::logic_error(std::string("the built-in translation kit manifest is broken: ") + error.what());
        }
    }();
    return manifest;
}

std::filesystem::path TranslationModel::kitsFolder() { return StorageIdentity::root() / "models-mt"; }

std::filesystem::path TranslationModel::kitFolder() { return kitsFolder() / "m2m100-418m"; }

} // namespace parlix
