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

// Main-thread state of the gate.
struct Gate {
    std::shared_ptr<platform::auth::OwnerAuthenticator> authenticator;
    platform::dispatch::Queue* mainQueue = nullptr;
    bool asking = false;
};

Gate& gate() {
    static Gate value;
    return value;
}

platform::dispatch::Queue& mainQueue() {
    return gate().mainQueue ? *gate().mainQueue : platform::dispatch::mainQueue();
}

// The main queue's clock once wired; the system clock before (reading the time must not
// start a queue).
const platform::dispatch::Clock& clock() {
    return gate().mainQueue ? gate().mainQueue->clock() : platform::dispatch::Clock::system();
}

double now() {
    auto since = clock().now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

bool lockOn() { return Settings::boolean(lockKey, true); }
bool windowRuns() { return now() < Settings::number(untilKey, 0); }

void finishPrompt(bool success, const std::optional<std::string>& failure, const std::function<void(bool)>& then) {
    gate().asking = false;
    if (success) {
        Settings::set(untilKey, now() + ArchiveGate::openWindow);
        say("архив: доступ открыт на " + std::to_string(static_cast<long>(ArchiveGate::openWindow)) + " с");
    } else {
        say("архив: доступ не открыт — " + loggable(failure.value_or("подтверждения не было")));
    }
    then(success);
}

} // namespace

void ArchiveGate::configure(std::shared_ptr<platform::auth::OwnerAuthenticator> authenticator,
                            platform::dispatch::Queue& queue) {
    gate().authenticator = std::move(authenticator);
    gate().mainQueue = &queue;
}

bool ArchiveGate::isOpen() { return !lockOn() || windowRuns(); }

bool ArchiveGate::asking() { return gate().asking; }

void ArchiveGate::touch() {
    if (lockOn() && !windowRuns()) return;
    Settings::set(untilKey, now() + openWindow);
}

void ArchiveGate::unlock(std::string_view reason, std::function<void(bool)> then) {
    if (!lockOn()) return then(true);
    if (windowRuns()) {
        touch();
        return then(true);
    }
    if (gate().asking) return;

    auto context = gate().authenticator ? gate().authenticator->makeContext() : nullptr;
    std::optional<std::string> why;
    if (context) context->setLocalizedCancelTitle(I18n::t("dock.cancel"));
    if (!context || !context->canEvaluate(why)) {
        say("архив: подтверждение присутствия недоступно — " + loggable(why.value_or("причина не названа")));
        return;
    }
    gate().asking = true;
    context->evaluate(std::string(reason), [then = std::move(then)](bool success, std::optional<std::string> failure) {
        mainQueue().post([success, failure = std::move(failure), then] { finishPrompt(success, failure, then); });
    });
}

void ArchiveGate::setLock(bool on, std::string_view reason) {
    if (on == lockOn()) return;
    auto apply = [on] {
        Settings::set(untilKey, distantPast);
        Settings::set(lockKey, on);
    };
    if (on || isOpen()) return apply();
    unlock(reason, [apply](bool opened) {
        if (opened) apply();
    });
}

void ArchiveGate::resetForTesting() { gate() = Gate{}; }

} // namespace parlix
