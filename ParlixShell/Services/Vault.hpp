#pragma once

#include "ParlixShell/Services/VaultKind.hpp"
#include "platform/core/JsonFwd.hpp"

#include <cstddef>
#include <filesystem>

namespace platform::ui {
class FileChooser;
}

namespace parlix {

class I18n;
class Settings;

// The folders of recordings, voice memos and notes. Each is the folder the user chose (a path
// in the settings, "~" allowed) or, when none is stored, a standard folder in the support
// folder. Nothing here writes into them; the dictation folder is shown in the settings sheet
// and scanned for WAV files left by an earlier version of the application.
//
// Thread safety: meant for the main thread; choose() must run there (it shows a modal
// dialog). The other operations only read settings and touch the file system.
class Vault {
public:
    using Kind = VaultKind;

    Vault(Settings& settings, const I18n& i18n) : settings_(settings), i18n_(i18n) {}

    // The kind's folder, created (with its parents) when missing; a failure to create it is
    // ignored and the folder still returned.
    std::filesystem::path folder(Kind kind) const;
    // The support folder + the kind's standard folder name; not created.
    static std::filesystem::path standard(Kind kind);
    // Creates the folder with its parents, ignoring a failure; returns it.
    static const std::filesystem::path& ensure(const std::filesystem::path& folder);

    // Lets the user pick the kind's folder and stores it (the empty text for the standard
    // folder). True when a folder was picked; false, with nothing stored, when the user
    // cancelled or no chooser could be shown.
    bool choose(Kind kind, platform::ui::FileChooser& chooser);

    // The folder rows of the settings sheet (a JSON array of row objects): the dictation folder.
    platform::Json rows() const;

    // The number of WAV files in the standard dictation folder; 0 when the user chose a folder.
    std::size_t orphanCount() const;

    // The path for display: the home folder as "~", and with more than three parts only
    // "…/" and the last two.
    static std::string shortPath(const std::filesystem::path& path);

private:
    std::string storedPath(Kind kind) const;

    Settings& settings_;
    const I18n& i18n_;
};

} // namespace parlix
