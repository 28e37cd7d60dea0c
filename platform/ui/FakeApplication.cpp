/*
 * Stands in for the desktop application by journaling calls and talking to the delegate directly,
 * within the same call. The delegate given to run() is kept by pointer and must outlive any later
 * terminate(). Panels it makes write to the same journal, so their calls interleave with the
 * application's.
 */
#include "platform/ui/FakeApplication.hpp"

#include "platform/ui/FakeFormat.hpp"

namespace platform::ui {

void FakeApplication::run(ApplicationDelegate& delegate) {
    // Stored before the launch call, so a delegate that terminates while launching is already
    // asked for its reply.
    delegate_ = &delegate;
    journal_->add("application.run");
    delegate.applicationDidFinishLaunching();
}

void FakeApplication::terminate() {
    journal_->add("application.terminate");
    if (delegate_) reply_ = delegate_->applicationShouldTerminate();
}

void FakeApplication::setMainMenu(const Menu& menu) {
    mainMenu_ = menu;
    journal_->add("application.setMainMenu");
}

void FakeApplication::activateIgnoringOtherApps() { journal_->add("application.activateIgnoringOtherApps"); }

void FakeApplication::showAboutPanel(const std::string& applicationName) {
    journal_->add("application.showAboutPanel(" + applicationName + ")");
}

std::unique_ptr<Panel> FakeApplication::makePanel(const Rect& contentRect, const PanelStyle& style) {
    auto panel = std::make_unique<FakePanel>(journal_, contentRect, style);
    lastPanel_ = panel.get();
    journal_->add("application.makePanel" + describe(contentRect));
    return panel;
}

} // namespace platform::ui
