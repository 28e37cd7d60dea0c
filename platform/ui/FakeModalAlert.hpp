#pragma once

#include "platform/ui/ModalAlert.hpp"

#include <deque>
#include <mutex>

namespace platform::ui {

// An alert answered from a script: each run takes the next scripted answer; with none left
// it answers as if dismissed (-1). Every request is recorded. Safe from any thread.
class FakeModalAlert : public ModalAlert {
public:
    void willAnswer(int answer);
    int run(const AlertRequest& request) override;
    std::vector<AlertRequest> requests() const;

private:
    mutable std::mutex lock_;
    std::deque<int> answers_;
    std::vector<AlertRequest> requests_;
};

} // namespace platform::ui
