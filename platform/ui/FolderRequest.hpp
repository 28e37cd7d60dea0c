#pragma once

#include <filesystem>
#include <string>

namespace platform::ui {

// What a folder chooser shows: where it starts and the texts around it. Plain value.
struct FolderRequest {
    std::filesystem::path startFolder; // folder shown first; must exist to be honoured
    std::string message;               // tells the user what the folder is for
    std::string prompt;                // the confirm button's title
    std::string cancelLabel;           // the cancel button's title
    bool canCreateFolders = true;      // the user may make a new folder in the chooser
    bool keepAbove = true;             // stays above other windows, like a pop-up menu
};

} // namespace platform::ui
