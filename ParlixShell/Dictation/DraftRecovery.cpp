#include "ParlixShell/Dictation/DraftRecovery.hpp"

#include "ParlixShell/Dictation/CaptureSession.hpp"
#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Dictation/DictationView.hpp"
#include "ParlixShell/Dictation/Recognizer.hpp"
#include "ParlixShell/Dictation/TargetTranslation.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

namespace parlix {

struct DraftRecovery::Core {
    explicit Core(Dependencies dependencies) : deps(std::move(dependencies)) {
        if (!deps.log) deps.log = [](std::string_view line) { parlix::say(line); };
    }

    Dependencies deps;
    mutable std::mutex lock;
    bool running = false;              // a pass is under way
    bool rerun = false;                // another pass was asked for meanwhile
    std::atomic<bool> stopped = false; // the application quits: no more drafts are taken up
};

namespace {

using Core = DraftRecovery::Core;
using Counts = DraftRecovery::Counts;

enum class Step { next, stop };

// Stores the recovered text as a pending record under the draft's UUID (main queue). True when
// the record is on disk, whether stored now or by an earlier pass whose draft deletion failed.
bool storeRecord(History& history, const Drafts::Draft& draft, const std::string& text, const std::string& raw) {
    if (std::filesystem::exists(history.store().fileFor(draft.id))) return true;
    HistoryRecord record;
    record.id = draft.id;
    record.text = text;
    record.raw = raw == text ? std::string() : raw;
    record.seconds = draft.meta.seconds;
    // When it was said, as a live dictation's record says, not when the pass got to it.
    record.at = draft.meta.at;
    record.origin = draft.meta.translating ? HistoryRecord::Origin::translation : HistoryRecord::Origin::dictation;
    record.status = HistoryRecord::Status::pending;
    return history.append(record).has_value();
}

Step recoverOne(Core& core, const Drafts::Draft& draft, Counts& counts) {
    auto& deps = core.deps;
    if (draft.meta.tries.value_or(0) >= DraftRecovery::triesLimit) {
        ++counts.deferred;
        return Step::next;
    }
    std::string raw;
    try {
        auto language = draft.meta.language.empty() ? std::nullopt : std::optional(draft.meta.language);
        raw =
            deps.recognizer->recognise(draft.samples, {.language = language, .englishOutput = draft.meta.translating});
    } catch (const std::exception& error) {
        if (core.stopped) return Step::stop;
        deps.log("черновик " + draft.id.string() + ": движок отказал, попытка не считается — " +
                 loggable(error.what()));
        ++counts.failed;
        return Step::stop;
    }
    if (core.stopped) {
        deps.log("выход во время разбора: черновик " + draft.id.string() + " оставлен до следующего запуска");
        return Step::stop;
    }
    auto text = deps.translation->translated(raw, DictationSettings::read(deps.settings).translateTo);
    if (text.empty()) {
        auto meta = draft.meta;
        meta.tries = meta.tries.value_or(0) + 1;
        deps.drafts.rewrite(draft.id, meta, draft.samples);
        ++counts.failed;
        return Step::next;
    }
    bool stored = false;
    deps.mainQueue.sync([&] { stored = storeRecord(deps.history, draft, text, raw); });
    if (!stored) {
        ++counts.failed;
        return Step::next;
    }
    deps.drafts.store().remove(draft.id);
    ++counts.restored;
    return Step::next;
}

// One pass over the listed drafts (work queue). False when the object went away mid-pass.
bool runPass(const std::weak_ptr<Core>& weak, const std::vector<ArchiveStore::Entry>& pending) {
    Counts counts;
    for (const auto& entry : pending) {
        auto core = weak.lock();
        if (!core) return false;
        if (core->stopped) return true;
        bool busy = false;
        core->deps.mainQueue.sync([&] { busy = core->deps.capture.phase() != CapturePhase::idle; });
        if (busy) {
            core->deps.log("разбор черновиков отложен — идёт запись");
            break;
        }
        auto opened = core->deps.drafts.open(entry.id);
        if (opened.kind == Drafts::Opened::Case::closed) {
            ++counts.unopened;
            continue;
        }
        if (opened.kind == Drafts::Opened::Case::hollow) {
            if (core->deps.drafts.store().remove(entry.id)) ++counts.emptied;
            continue;
        }
        if (recoverOne(*core, *opened.draft, counts) == Step::stop) break;
    }
    auto core = weak.lock();
    if (!core) return false;
    if (core->stopped) return true; // quitting: no summary, no hint
    core->deps.log(DraftRecovery::summary(counts));
    if (counts.failed > 0) {
        core->deps.mainQueue.post([weak, failed = counts.failed] {
            if (auto alive = weak.lock())
                alive->deps.view.flash(alive->deps.i18n.t("drafts.stuck", {{"count", std::to_string(failed)}}),
                                       DraftRecovery::stuckHintSeconds);
        });
    }
    return true;
}

// The pass is over (main queue): a request that came meanwhile starts the next one.
void finishPass(const std::weak_ptr<Core>& weak);

void startPass(const std::shared_ptr<Core>& core) {
    if (core->stopped) return;
    {
        std::lock_guard guard(core->lock);
        if (core->running) {
            core->rerun = true;
            return;
        }
    }
    auto pending = core->deps.drafts.pending();
    if (pending.empty()) return;
    {
        std::lock_guard guard(core->lock);
        core->running = true;
    }
    core->deps.log("черновиков ждёт разбора: " + std::to_string(pending.size()));
    std::weak_ptr<Core> weak = core;
    core->deps.workQueue.post([weak, pending = std::move(pending)] {
        bool whole = false;
        try {
            whole = runPass(weak, pending);
        } catch (const std::exception& error) {
            if (auto alive = weak.lock()) alive->deps.log("разбор черновиков прервался: " + loggable(error.what()));
            whole = true;
        }
        if (!whole) return;
        if (auto alive = weak.lock()) alive->deps.mainQueue.post([weak] { finishPass(weak); });
    });
}

void finishPass(const std::weak_ptr<Core>& weak) {
    auto core = weak.lock();
    if (!core) return;
    bool again = false;
    {
        std::lock_guard guard(core->lock);
        core->running = false;
        again = std::exchange(core->rerun, false);
    }
    if (again) startPass(core);
}

} // namespace

DraftRecovery::DraftRecovery(Dependencies dependencies) : core_(std::make_shared<Core>(std::move(dependencies))) {}

DraftRecovery::~DraftRecovery() = default;

bool DraftRecovery::isRunning() const {
    std::lock_guard guard(core_->lock);
    return core_->running;
}

void DraftRecovery::recoverDrafts() { startPass(core_); }

void DraftRecovery::stop() { core_->stopped = true; }

std::string DraftRecovery::summary(const Counts& counts) {
    auto line = "черновиков восстановлено: " + std::to_string(counts.restored) +
                ", не поддалось: " + std::to_string(counts.failed);
    if (counts.deferred > 0) line += ", отложено прежде: " + std::to_string(counts.deferred);
    if (counts.emptied > 0) line += ", пустых убрано: " + std::to_string(counts.emptied);
    if (counts.unopened > 0) line += ", не открылось: " + std::to_string(counts.unopened);
    return line;
}

} // namespace parlix
