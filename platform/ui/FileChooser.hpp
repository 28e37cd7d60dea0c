#pragma once

#include "platform/ui/FolderRequest.hpp"

#include <filesystem>
#include <optional>

namespace platform::ui {

// Lets the user pick files or folders in a modal dialog. Implementations: the GTK dialog
// (platform_ui_gtk) and FakeFileChooser for tests. Call from the main (UI) thread only.
class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Shows a chooser of one folder, centred on the screen under the pointer, and waits for
    // the user. The picked folder, or nothing when the user cancelled. Throws
    // platform::PlatformError when no chooser can be shown (no display).
    virtual std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) = 0;
};

} // namespace platform::ui
