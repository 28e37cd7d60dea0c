#pragma once

#include "ParlixShell/Translation/DownloadModel.hpp"

#include <filesystem>

namespace parlix {

// The translation kit: the one model package the application carries a manifest for, and
// where the kit lives under the data root. Safe from any thread.
class TranslationModel {
public:
    TranslationModel() = delete;

    // The built-in manifest, decoded from the kit manifest resource on first use. It is a
    // constant of the build: a resource that does not decode throws std::logic_error.
    static const DownloadModel& package();

    // The data root + "models-mt": the folder of translation kits.
    static std::filesystem::path kitsFolder();
    // kitsFolder() + "m2m100-418m": the installed kit, four flat files. Computed on each call.
    static std::filesystem::path kitFolder();
};

} // namespace parlix
