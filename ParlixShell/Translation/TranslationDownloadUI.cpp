/*
 * Leads the user from consent to an installed kit. ensure() asks, makes the installer and the
 * panel on first need and starts the download; the installer's reports come back through update(),
 * which redraws the panel. Two members tie the calls together: running_ decides whether ensure()
 * asks again or only presents the panel, and completion_ holds at most one waiting caller, who is
 * called on installation and dropped by cancel().
 */
#include "ParlixShell/Translation/TranslationDownloadUI.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Translation/TranslationModel.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/net/Url.hpp"

#include <utility>

namespace parlix {
namespace {

using platform::ui::ProgressPanel;

// A ModelDownload seen as the dialog's installer.
class DownloadInstaller final : public TranslationDownloadUI::Installer {
public:
    explicit DownloadInstaller(std::shared_ptr<ModelDownload> download) : download_(std::move(download)) {}
    void start() override { download_->start(); }
    void cancel() override { download_->cancel(); }

private:
    // Shared ownership keeps the download alive for as long as the dialog holds this installer.
    std::shared_ptr<ModelDownload> download_;
};

// The kit's file names, as a list to read.
std::string kitFiles() {
    std::string files;
    for (const auto& file : TranslationModel::package().files)
        files += (files.empty() ? "" : ", ") + file.name;
    return files;
}

} // namespace

TranslationDownloadUI::TranslationDownloadUI(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    // Fills in the optional dependencies once, so later code calls them without a check. The alert
    // and the panel factory get no default here and must be supplied by the caller.
    if (!dependencies_.log) dependencies_.log = [](std::string_view line) { say(line); };
    if (!dependencies_.makeInstaller)
        dependencies_.makeInstaller = [](std::function<void(const State&)> onChange) {
            return kitInstaller(std::move(onChange));
        };
}

std::shared_ptr<TranslationDownloadUI> TranslationDownloadUI::make(Dependencies dependencies) {
    // The constructor is private, which std::make_shared cannot reach. A shared_ptr has to own the
    // dialog, or weak_from_this() in ensure() would yield a pointer that never locks and every
    // report would be lost.
    return std::shared_ptr<TranslationDownloadUI>(new TranslationDownloadUI(std::move(dependencies)));
}

std::unique_ptr<TranslationDownloadUI::Installer>
TranslationDownloadUI::installerFor(DownloadModel model, std::filesystem::path destination,
                                    ModelDownload::Options options, std::function<void(const State&)> onChange) {
    auto download = ModelDownload::make(std::move(model), std::move(destination), std::move(options));
    // The observer is set before the installer is handed out, and so before anyone can call
    // start() on it.
    download->setOnChange(std::move(onChange));
    return std::make_unique<DownloadInstaller>(std::move(download));
}

std::unique_ptr<TranslationDownloadUI::Installer>
TranslationDownloadUI::kitInstaller(std::function<void(const State&)> onChange, platform::dispatch::Queue* mainQueue) {
    ModelDownload::Options options;
    options.allowLoopback = false;
    // The kit is opened with the same shim call and thread count that the translator later uses,
    // so a package that passes here has already been opened once the way it will be used.
    options.validateModel = [](const std::filesystem::path& folder) { Translator::validateKit(folder); };
    options.mainQueue = mainQueue;
    return installerFor(TranslationModel::package(), TranslationModel::kitFolder(), std::move(options),
                        std::move(onChange));
}

std::string TranslationDownloadUI::kitHost() {
    auto url = platform::net::Url::parse(TranslationModel::package().baseURL);
    // An address that does not parse gives an empty string, which ensure() answers with the
    // consent text that names no host.
    return url ? url->host() : std::string();
}

std::string TranslationDownloadUI::manualInstall(const I18n& i18n) {
    return i18n.t("mt.download.manual", {{"files", kitFiles()}, {"folder", TranslationModel::kitFolder().string()}});
}

void TranslationDownloadUI::ensure(std::function<void()> completion) {
    if (running_) {
        completion_ = std::move(completion); // the previous caller is dropped uncalled
        if (panel_) panel_->present();
        return;
    }
    // Without a host the consent leaves the source out rather than name an empty one.
    const auto host = kitHost();
    platform::ui::AlertRequest consent{
        dependencies_.i18n.t("mt.download.title"),
        host.empty() ? dependencies_.i18n.t("mt.download.consent.nohost")
                     : dependencies_.i18n.t("mt.download.consent", {{"host", host}}),
        {dependencies_.i18n.t("mt.download.start"), dependencies_.i18n.t("mt.download.later")}};
    // Any other answer returns before the completion is stored and before an installer or a panel
    // is made.
    if (dependencies_.alert->run(consent) != platform::ui::ModalAlert::firstButton) return;
    completion_ = std::move(completion);
    if (!installer_) {
        // The dialog owns the installer and the installer keeps this callback, so a shared pointer
        // here would form a cycle and neither would be freed. A report that arrives after the
        // dialog is gone is dropped.
        installer_ = dependencies_.makeInstaller([weak = weak_from_this()](const State& state) {
            if (auto self = weak.lock()) self->update(state);
        });
    }
    // The panel has to exist before start(), because update() ignores reports while there is none.
    if (!panel_) makePanel();
    panel_->present();
    // Set before start(), so that a failure reported from within start() can clear it; in the
    // other order the flag would end up true with nothing running.
    running_ = true;
    installer_->start();
}

void TranslationDownloadUI::makePanel() {
    ProgressPanel::Content content;
    content.title = dependencies_.i18n.t("mt.download.title");
    // The status line has room for a failure with the folder and the files to put there by hand.
    content.width = 450;
    content.height = 240;
    // The frames fit the panel by their numbers: 24 + 402 + 24 gives the width of 450, the status
    // spans 64 to 160, the bar 166 to 178, and the explanation begins at 180. Changing one height
    // means shifting its neighbours.
    content.explanation = {dependencies_.i18n.t("mt.download.offline"), {24, 180, 402, 36}, 0};
    content.status = {dependencies_.i18n.t("mt.download.checking"), {24, 64, 402, 96}, 12};
    content.bar = {24, 166, 402, 12};
    content.barMinimum = 0;
    // Matches the 0 to 100 range of State::percent, which update() passes on unscaled.
    content.barMaximum = 100;
    content.stop = {dependencies_.i18n.t("mt.download.cancel"), {312, 20, 116, 28}, false};
    content.resume = {dependencies_.i18n.t("mt.download.retry"), {174, 20, 130, 28}, true};
    ProgressPanel::Actions actions;
    // The panel lives as long as the dialog, so its actions may hold the dialog plainly.
    actions.stop = [this] { cancel(); };
    actions.resume = [this] { retryDownload(); };
    actions.shouldClose = [this] { return windowShouldClose(); };
    panel_ = dependencies_.makePanel(content, std::move(actions));
}

// cancel() hides the panel but keeps it, so a report that follows a stop still updates the hidden
// panel.
void TranslationDownloadUI::update(const State& state) {
    if (!panel_) return;
    using Kind = State::Kind;
    switch (state.kind) {
    case Kind::idle: return;
    case Kind::checking:
        running_ = true;
        panel_->setIndeterminate(true);
        panel_->setAnimating(true);
        panel_->setStatus(dependencies_.i18n.t("mt.download.checking"));
        panel_->setResumeHidden(true);
        return;
    case Kind::downloading:
        // Leaves running_ and the resume button as they are; starting the download and the
        // checking state take care of those.
        panel_->setAnimating(false);
        panel_->setIndeterminate(false);
        panel_->setValue(state.percent);
        panel_->setStatus(dependencies_.i18n.t("mt.download.progress", {{"pct", std::to_string(state.percent)}}));
        return;
    case Kind::paused:
        // Lets ensure() ask for consent again. completion_ is not touched here: a stop by the user
        // has already cleared it in cancel().
        running_ = false;
        panel_->setAnimating(false);
        panel_->setStatus(dependencies_.i18n.t("mt.download.paused"));
        panel_->setResumeHidden(false);
        return;
    case Kind::failed: {
        // completion_ is kept, so a retry that ends in an installation still calls the waiting
        // caller.
        running_ = false;
        panel_->setAnimating(false);
        panel_->setStatus(dependencies_.i18n.t("mt.download.failed", {{"why", state.message}}) + " " +
                          manualInstall(dependencies_.i18n));
        panel_->setResumeHidden(false);
        dependencies_.log("переводчик не скачан: " + loggable(state.message) + " Вручную: положи " + kitFiles() +
                          " в " + loggable(TranslationModel::kitFolder().string()));
        return;
    }
    case Kind::installed: {
        running_ = false;
        panel_->setAnimating(false);
        panel_->setIndeterminate(false);
        panel_->setValue(100);
        panel_->setStatus(dependencies_.i18n.t("mt.download.done"));
        // Emptied before the call, so the completion runs at most once, and one that calls
        // ensure() again can store a new completion without losing it.
        auto completion = std::exchange(completion_, nullptr);
        panel_->hide();
        if (completion) completion();
        return;
    }
    }
}

// Resumes without asking for consent again and keeps completion_ as it stands. Does nothing until
// ensure() has made an installer.
void TranslationDownloadUI::retryDownload() {
    if (!installer_) return;
    running_ = true;
    installer_->start();
}

void TranslationDownloadUI::cancel() {
    // Dropped first, so an installed report that arrives after the stop calls nobody. running_
    // stays set until a paused, failed or installed state reaches update().
    completion_ = nullptr;
    if (installer_) installer_->cancel();
    if (panel_) panel_->hide();
}

bool TranslationDownloadUI::windowShouldClose() {
    // Closing counts as a stop: the waiting caller is dropped too, while the panel object stays
    // for the next ensure().
    cancel();
    return true;
}

} // namespace parlix
