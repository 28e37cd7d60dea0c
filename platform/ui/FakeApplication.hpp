#pragma once

#include "platform/ui/Application.hpp"
#include "platform/ui/FakeJournal.hpp"
#include "platform/ui/FakePanel.hpp"

#include <memory>
#include <optional>

namespace platform::ui {

// An application without an event loop: run() only tells the delegate that it launched, and
// terminate() asks the delegate and remembers the answer. Menus, the about panel and panels
// are recorded in the journal. Not thread-safe.
class FakeApplication final : public Application {
public:
    explicit FakeApplication(std::shared_ptr<FakeJournal> journal) : journal_(std::move(journal)) {}

    void run(ApplicationDelegate& delegate) override;
    void terminate() override;
    void setMainMenu(const Menu& menu) override;
    void activateIgnoringOtherApps() override;
    void showAboutPanel(const std::string& applicationName) override;
    std::optional<std::filesystem::path> applicationIcon() override { return icon; }
    std::unique_ptr<Panel> makePanel(const Rect& contentRect, const PanelStyle& style) override;

    std::optional<std::filesystem::path> icon; // what applicationIcon() answers

    const Menu& mainMenu() const { return mainMenu_; }
    // The delegate's answer to the last terminate(); absent before the first.
    std::optional<TerminateReply> terminateReply() const { return reply_; }
    // The last panel made (valid while its owner keeps it).
    FakePanel* lastPanel() const { return lastPanel_; }

private:
    std::shared_ptr<FakeJournal> journal_;
    ApplicationDelegate* delegate_ = nullptr;
    Menu mainMenu_;
    std::optional<TerminateReply> reply_;
    FakePanel* lastPanel_ = nullptr;
};

} // namespace platform::ui
