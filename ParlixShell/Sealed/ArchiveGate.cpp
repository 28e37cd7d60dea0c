/*
 * Decides whether the archive may be shown, from a lock setting and the end time of an open
 * window, both read from the settings at each check. An unlock request passes at once while the
 * lock is off or the window runs; otherwise the owner is asked and the answer returns through the
 * main queue. Switching the lock off while the archive is closed takes the same path.
 */
#include "ParlixShell/Sealed/ArchiveGate.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/auth/OwnerAuthenticator.hpp"
#include "platform/dispatch/Queue.hpp"

#include <chrono>

namespace parlix {
namespace {

constexpr const char* lockKey = "archive_lock";
constexpr const char* untilKey = "archive_open_until";

} // namespace

ArchiveGate::ArchiveGate(Dependencies dependencies) : deps_(std::move(dependencies)) {}

ArchiveGate::~ArchiveGate() { alive_.reset(); }

double ArchiveGate::now() const {
    auto since = deps_.mainQueue.clock().now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

bool ArchiveGate::lockOn() const { return deps_.settings.boolean(lockKey, true); }

// An end that was never stored reads as 0, long past, so no window runs. With a stored end of
// 1900, the window runs at 1899.9 and is over at 1900.
bool ArchiveGate::windowRuns() const { return now() < deps_.settings.number(untilKey, 0); }

void ArchiveGate::finishPrompt(bool success, const std::optional<std::string>& failure,
                               const std::function<void(bool)>& then) {
    // Cleared, like the window is stored, before `then` runs, so the callback sees the final state
    // and can make a new request.
    asking_ = false;
    if (success) {
        deps_.settings.set(untilKey, now() + openWindow);
        say("архив: доступ открыт на " + std::to_string(static_cast<long>(openWindow)) + " с");
    } else {
        say("архив: доступ не открыт — " + loggable(failure.value_or("подтверждения не было")));
    }
    then(success);
}

bool ArchiveGate::isOpen() const { return !lockOn() || windowRuns(); }

void ArchiveGate::touch() {
    // Without this check, a use after the window had run out would open the archive again without
    // asking the owner.
    if (lockOn() && !windowRuns()) return;
    deps_.settings.set(untilKey, now() + openWindow);
}

void ArchiveGate::unlock(std::string_view reason, std::function<void(bool)> then) {
    if (!lockOn()) return then(true);
    if (windowRuns()) {
        touch();
        return then(true);
    }
    if (asking_) return;

    auto context = deps_.authenticator ? deps_.authenticator->makeContext() : nullptr;
    std::optional<std::string> why;
    if (context) context->setLocalizedCancelTitle(deps_.i18n.t("dock.cancel"));
    if (!context || !context->canEvaluate(why)) {
        say("архив: подтверждение присутствия недоступно — " + loggable(why.value_or("причина не названа")));
        return;
    }
    asking_ = true;
    // The queue is captured by itself so that the answer can be posted without reading `this`,
    // which may be gone by then; the gate is used only after the `alive` check on the main queue.
    context->evaluate(std::string(reason), [this, alive = std::weak_ptr<int>(alive_), &queue = deps_.mainQueue,
                                            then = std::move(then)](bool success, std::optional<std::string> failure) {
        queue.post([this, alive, success, failure = std::move(failure), then] {
            if (alive.lock()) finishPrompt(success, failure, then);
        });
    });
}

void ArchiveGate::setLock(bool on, std::string_view reason) {
    if (on == lockOn()) return;
    auto apply = [this, on] {
        deps_.settings.set(untilKey, distantPast);
        deps_.settings.set(lockKey, on);
    };
    if (on || isOpen()) return apply();
    // The successful prompt has just set the window to now + 900 s; `apply` puts it back to the
    // distant past, and the archive stays open because the lock is then off.
    unlock(reason, [apply](bool opened) {
        if (opened) apply();
    });
}

} // namespace parlix
