#pragma once

#include "ParlixShell/Translation/DownloadModel.hpp"
#include "ParlixShell/Translation/ModelDownload.hpp"
#include "platform/ui/ModalAlert.hpp"
#include "platform/ui/ProgressPanel.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parlix {

class I18n;

// The translation kit's download dialog: asks once for consent, then runs the kit's
// downloader behind a small progress panel with a stop and a resume button, and calls back the
// code that asked for the kit once it is installed. The dialog keeps its downloader and its
// panel for the rest of the process once made, so a paused or failed download resumes where
// it stopped. Main thread only: every call, and the downloader's reports, run there.
class TranslationDownloadUI : public std::enable_shared_from_this<TranslationDownloadUI> {
public:
    using State = ModelDownloadState;

    // What the dialog drives: a package download that reports to `onChange`.
    class Installer {
    public:
        virtual ~Installer() = default;
        virtual void start() = 0;
        virtual void cancel() = 0;
    };
    using InstallerFactory = std::function<std::unique_ptr<Installer>(std::function<void(const State&)> onChange)>;

    struct Dependencies {
        const I18n& i18n;                                // the dialog's texts
        std::shared_ptr<platform::ui::ModalAlert> alert; // asks for consent
        platform::ui::ProgressPanel::Factory makePanel;  // builds the panel on first need
        InstallerFactory makeInstaller;                  // empty: the kit's downloader
        std::function<void(std::string_view)> log = {};  // empty: the application log
    };

    static std::shared_ptr<TranslationDownloadUI> make(Dependencies dependencies);

    // The kit's downloader: the built-in manifest into the kit folder, plain http refused,
    // the volume's free space, and the translator's model-open test; reports on `mainQueue`.
    static std::unique_ptr<Installer> kitInstaller(std::function<void(const State&)> onChange,
                                                   platform::dispatch::Queue* mainQueue = nullptr);
    // A downloader of any package as an Installer (the kit's, or a test's).
    static std::unique_ptr<Installer> installerFor(DownloadModel model, std::filesystem::path destination,
                                                   ModelDownload::Options options,
                                                   std::function<void(const State&)> onChange);
    // The host named in the consent text: the built-in manifest's base address's host.
    static std::string kitHost();
    // How to put the kit in place by hand, for a failed download: its files and its folder.
    static std::string manualInstall(const I18n& i18n);

    // Asks for consent (unless a download already runs) and downloads the kit; `completion`
    // runs once the kit is installed, and never after a stop, a close or a "Later".
    void ensure(std::function<void()> completion);
    // The resume button.
    void retryDownload();
    // The stop button.
    void cancel();
    // The panel's close button; true lets it close.
    bool windowShouldClose();

    // Shows one state of the downloader.
    void update(const State& state);

    bool isRunning() const { return running_; }

private:
    explicit TranslationDownloadUI(Dependencies dependencies);
    void makePanel();

    Dependencies dependencies_;
    std::unique_ptr<Installer> installer_;
    std::unique_ptr<platform::ui::ProgressPanel> panel_;
    std::function<void()> completion_;
    bool running_ = false;
};

} // namespace parlix
