/*
 * Answers alerts from a first-in, first-out queue, recording each request under the same lock.
 * Queuing 1 and then 0 makes three runs return 1, 0 and -1.
 */
#include "platform/ui/FakeModalAlert.hpp"

namespace platform::ui {

void FakeModalAlert::willAnswer(int answer) {
    std::lock_guard lock(lock_);
    answers_.push_back(answer);
}

int FakeModalAlert::run(const AlertRequest& request) {
    std::lock_guard lock(lock_);
    requests_.push_back(request);
    if (answers_.empty()) return -1;
    int answer = answers_.front();
    answers_.pop_front();
    return answer;
}

std::vector<AlertRequest> FakeModalAlert::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

} // namespace platform::ui
