#pragma once

#include "platform/ui/FileChooser.hpp"

namespace platform::ui {

// The desktop's file chooser: a modal GTK 3 dialog. Main (GTK) thread only.
class DesktopFileChooser : public FileChooser {
public:
    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;
};

} // namespace platform::ui
