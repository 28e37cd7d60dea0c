/*
 * Plays back scripted answers in the order they were queued, one per request. The lock covers the
 * queue and the recorded requests, so answers can be added from one thread while another chooses.
 */
#include "platform/ui/FakeFileChooser.hpp"

namespace platform::ui {

void FakeFileChooser::willPick(std::filesystem::path folder) {
    std::lock_guard guard(lock_);
    answers_.emplace_back(std::move(folder));
}

void FakeFileChooser::willCancel() {
    std::lock_guard guard(lock_);
    answers_.emplace_back(Cancel{});
}

// The error must not be null, since chooseFolder() rethrows it.
void FakeFileChooser::willFail(std::exception_ptr error) {
    std::lock_guard guard(lock_);
    answers_.emplace_back(std::move(error));
}

std::optional<std::filesystem::path> FakeFileChooser::chooseFolder(const FolderRequest& request) {
    // Starting as a cancel covers the empty queue.
    Answer answer = Cancel{};
    {
        std::lock_guard guard(lock_);
        // Recorded before the answer is looked at, so cancelled and failing requests are listed
        // too.
        requests_.push_back(request);
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    if (auto* error = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*error);
    if (auto* folder = std::get_if<std::filesystem::path>(&answer)) return *folder;
    return std::nullopt;
}

std::vector<FolderRequest> FakeFileChooser::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

} // namespace platform::ui
