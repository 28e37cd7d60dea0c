#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::auth {

// One request to prove that the device's owner is present (the owner's password or another
// factor the backend supports). A fresh context serves one request.
// Thread safety: call its members from the thread that drives the user interface; the reply
// of evaluate() may arrive on any thread.
class OwnerAuthContext {
public:
    // success, and on failure the reason as the user should read it when one is known.
    using Reply = std::function<void(bool success, std::optional<std::string> failure)>;

    virtual ~OwnerAuthContext() = default;

    // The title of the prompt's cancel button.
    virtual void setLocalizedCancelTitle(const std::string& title) = 0;
    // True when a prompt can be shown; otherwise false, with the reason when one is known.
    virtual bool canEvaluate(std::optional<std::string>& reason) = 0;
    // Shows the prompt with `localizedReason` and answers exactly once. The request outlives the
    // context: dropping the context does not cancel it.
    virtual void evaluate(const std::string& localizedReason, Reply reply) = 0;
};

} // namespace platform::auth
