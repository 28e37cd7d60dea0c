#include "ParlixShell/Translation/TranslationDownloadUI.hpp"

#include "platform/ui/DesktopModalAlert.hpp"
#include "platform/ui/DesktopProgressPanel.hpp"

namespace parlix {

TranslationDownloadUI& TranslationDownloadUI::shared() {
    // Lives as long as the process: its downloader may still report while the process ends.
    static auto* dialog = new std::shared_ptr<TranslationDownloadUI>(
        make({std::make_shared<platform::ui::DesktopModalAlert>(), platform::ui::DesktopProgressPanel::factory(), {}}));
    return **dialog;
}

} // namespace parlix
