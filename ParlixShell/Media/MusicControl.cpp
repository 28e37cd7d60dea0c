/*
 * Turns the start and end of a recording into pause and play commands, guided by a player state
 * read anew before each decision. A pause that went out records a debt, takeDebt() clears it
 * before any attempt to resume, and resumeDebt() sends the play command. While confirm() polls,
 * busy_ stays set; a pause request arriving then only sets a flag, which serveQueued() picks up
 * once the poll has ended.
 */
#include "ParlixShell/Media/MusicControl.hpp"

#include "ParlixShell/Media/MediaCommandPolicy.hpp"
#include "ParlixShell/Services/Log.hpp"

#include <utility>

namespace parlix {
namespace {

using platform::media::MediaCommand;
using Refusal = MediaCommandPolicy::Refusal;

std::string refusalLine(Refusal refusal) { return "музыка: " + std::string(MediaCommandPolicy::text(refusal)); }

} // namespace

MusicControl::MusicControl(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void MusicControl::log(std::string_view text) const {
    if (deps_.log) {
        deps_.log(text);
    } else {
        say(text);
    }
}

bool MusicControl::send(MediaCommand command, const std::string& expectedOwner) {
    auto state = deps_.readState();
    if (!state || MediaCommandPolicy::check(*state, expectedOwner)) return false;
    // Pause needs a playing player and play a silent one, so a state that already fits the command
    // counts as not sent.
    if ((command == MediaCommand::pause) != state->playing) return false;
    return deps_.sender && deps_.sender(command, state->owner);
}

void MusicControl::serveQueued() {
    if (pauseWanted_) {
        // Cleared before the call, which may set it again.
        pauseWanted_ = false;
        pauseForRecording();
    } else if (resumeWanted_) {
        resumeWanted_ = false;
        resumeAfterRecording();
    }
}

void MusicControl::confirm(Check check, std::optional<double> deadline, Then then) {
    // The limit is fixed on the first call and handed on. With 0.12 and 1.6 the checks fall at
    // about 0, 0.12 and so on to 1.56, and a last one at 1.68 may still succeed because the check
    // comes before the limit.
    const double limit = deadline.value_or(now() + deps_.confirmLimit);
    if (check()) {
        then(true);
    } else if (now() < limit) {
        std::weak_ptr<int> alive = alive_;
        deps_.mainQueue.postAfter(deps_.pollInterval, [this, alive, check, limit, then] {
            if (alive.lock()) confirm(check, limit, then);
        });
    } else {
        then(false);
    }
}

std::string MusicControl::takeDebt() {
    pausedByUs_ = false;
    return std::exchange(pausedOwner_, {});
}

void MusicControl::pauseForRecording() {
    resumeWanted_ = false;
    if (busy_) {
        pauseWanted_ = true;
        log("музыка: прошлая команда не подтверждена — автопауза в очереди");
        return;
    }
    auto state = deps_.readState();
    if (!state) {
        log("музыка: состояние плеера узнать не удалось — не трогаю");
        return;
    }
    // An earlier debt is kept when nothing plays now.
    if (!state->hasOwner || !state->playing) return;
    if (state->owner.empty()) {
        log(refusalLine(Refusal::playerNotDetermined));
        return;
    }
    busy_ = true;
    // send() reads the state again, so a player that changed or stopped since the first read gets
    // no command and leaves no new debt.
    if (!send(MediaCommand::pause, state->owner)) {
        busy_ = false;
        log("музыка: команду паузы отправить не удалось");
        return;
    }
    pausedByUs_ = true;
    pausedOwner_ = state->owner;
    busy_ = false;
    log("музыка: пауза отправлена (" + loggable(state->owner) + "), долг записан — верну после записи");
    serveQueued();
}

void MusicControl::resumeAfterRecording() {
    // A recording that ends before its queued pause was served needs no pause any more.
    pauseWanted_ = false;
    if (!pausedByUs_) return;
    if (busy_) {
        resumeWanted_ = true;
        return;
    }
    auto owner = takeDebt();
    auto state = deps_.readState();
    if (!state) {
        log("музыка: состояние не прочлось — долг прощаю, не жму");
        return;
    }
    if (!state->playing) {
        resumeDebt(owner);
        return;
    }
    // The player may not have obeyed the pause yet, so wait for it to stop. Playing on past the
    // limit is taken as the user's own choice.
    busy_ = true;
    auto stopped = [this] {
        auto now = deps_.readState();
        return now && !now->playing;
    };
    confirm(stopped, std::nullopt, [this, owner](bool playbackStopped) {
        busy_ = false;
        if (playbackStopped) {
            resumeDebt(owner);
        } else {
            log("музыка: играет и после паузы — долг погашен человеком");
            serveQueued();
        }
    });
}

void MusicControl::resumeDebt(const std::string& owner) {
    auto state = deps_.readState();
    if (!state || !state->hasOwner) {
        log("музыка: владельца больше нет — долг прощаю, не жму");
        serveQueued();
        return;
    }
    if (auto refusal = MediaCommandPolicy::check(*state, owner)) {
        log(refusalLine(*refusal));
        serveQueued();
        return;
    }
    busy_ = true;
    if (!send(MediaCommand::play, owner)) {
        busy_ = false;
        log("музыка: команду пуска отправить не удалось");
        serveQueued();
        return;
    }
    auto playingForOwner = [this, owner] {
        auto now = deps_.readState();
        // Another player starting up does not confirm the command.
        return now && now->hasOwner && now->owner == owner && now->playing;
    };
    confirm(playingForOwner, std::nullopt, [this](bool confirmed) {
        busy_ = false;
        log(confirmed ? "музыка: возврат подтверждён — играет" : "музыка: команда ушла, подтверждения игры нет");
        serveQueued();
    });
}

void MusicControl::abandonDebtOnQuit() {
    if (!pausedByUs_) return;
    auto owner = takeDebt();
    auto state = deps_.readState();
    // Nothing is polled here, so a state that still plays or is unknown ends the attempt at once.
    if (!state || state->playing || MediaCommandPolicy::check(*state, owner)) {
        log("музыка: перед выходом источник не подтверждён — не запускаю");
        return;
    }
    log(send(MediaCommand::play, owner) ? "музыка: возврат перед выходом отправлен прежнему плееру"
                                        : "музыка: возврат перед выходом не отправлен");
}

} // namespace parlix
