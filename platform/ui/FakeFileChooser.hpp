#pragma once

#include "platform/ui/FileChooser.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

namespace platform::ui {

// A chooser that answers from a script instead of asking anyone: each call takes the next
// scripted answer (a folder, a cancel or an error); with none left it cancels. Every request
// is recorded. Safe from any thread.
class FakeFileChooser : public FileChooser {
public:
    void willPick(std::filesystem::path folder);
    void willCancel();
    void willFail(std::exception_ptr error);

    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override;

    std::vector<FolderRequest> requests() const;

private:
    struct Cancel {};
    using Answer = std::variant<std::filesystem::path, Cancel, std::exception_ptr>;

    mutable std::mutex lock_;
    std::deque<Answer> answers_;
    std::vector<FolderRequest> requests_;
};

} // namespace platform::ui
