/*
 * Keeps the committed and ghost text in a shared State that the public methods lock before they
 * touch it. A call that brings text, commits or resets first invalidates the running timer, then
 * edits the texts and publishes one snapshot, which goes to the callback as well. The timer's
 * closure holds a weak reference and takes the same mutex, so one that fires too late finds either
 * no state or a newer generation and does nothing. State's own methods do not lock: they expect
 * the mutex to be held.
 */
#include "Norvox/Streaming/PunctuationCommitLayer.hpp"

#include "platform/core/Unicode.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace norvox {
namespace {

namespace unicode = platform::unicode;

// Whether the character at bytes [start, end) of `text` is white space: nothing but
// White_Space code points.
bool isWhiteSpaceCharacter(const std::string& text, std::size_t start, std::size_t end) {
    return unicode::trimmed(std::string_view(text).substr(start, end - start)).empty();
}

bool endsInWhiteSpace(const std::string& text) {
    if (text.empty()) return false;
    const auto boundaries = unicode::graphemeBoundaries(text);
    // The boundaries run from 0 to the size of the text, so the second to last one starts the last
    // character: offset 3 in "a b ". Empty text has no last character and is answered above.
    return isWhiteSpaceCharacter(text, boundaries[boundaries.size() - 2], text.size());
}

} // namespace

// Must be owned by a shared_ptr, because startDebounceTimer() calls weak_from_this(). The const
// members do not change after construction and need no lock.
struct PunctuationCommitLayer::State : std::enable_shared_from_this<State> {
    State(double timeout, std::set<std::string> marks, bool onTimeout, platform::dispatch::Queue& queue)
        : debounceTimeout(timeout), punctuationMarks(std::move(marks)), commitOnTimeout(onTimeout), timerQueue(queue),
          lastUpdateTime(queue.clock().now()) {}

    const double debounceTimeout;
    const std::set<std::string> punctuationMarks;
    const bool commitOnTimeout;
    platform::dispatch::Queue& timerQueue;

    mutable std::mutex mutex;
    // Guarded by mutex.
    std::string committedText;
    std::string ghostText;
    std::chrono::system_clock::time_point lastUpdateTime;
    std::shared_ptr<platform::dispatch::WorkItem> debounceTask;
    // Raised by each invalidation. A timer compares the value it captured with this one after it
    // has taken the mutex.
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    // Cancelling alone is not enough: the closure may already be running and waiting for the mutex
    // the caller holds. The raised generation makes that closure leave without committing.
    void invalidateDebounce() {
        if (debounceTask) debounceTask->cancel();
        debounceTask.reset();
        ++debounceGeneration;
    }

    void startDebounceTimer() {
        invalidateDebounce();
        if (!commitOnTimeout) return; // such a timer could never commit
        // Read after the invalidation, so that it is the new value: if the count went from 5 to 6,
        // this timer carries 6, and the next call raises the count to 7.
        const auto generation = debounceGeneration;
        debounceTask = timerQueue.postAfter(debounceTimeout, [weak = weak_from_this(), generation] {
            // Declared before the lock and so destroyed after it: the mutex is unlocked before
            // what may be the last reference to the state goes away.
            const auto state = weak.lock();
            if (!state) return;
            const std::lock_guard lock(state->mutex);
            // A call since the timer started moved the generation on: only the latest timer commits.
            if (state->debounceGeneration == generation) state->commitGhostText(CommitReason::debounceTimeout());
        });
    }

    // The ghost text joins the committed text; false when there was none.
    bool mergeGhostText() {
        if (ghostText.empty()) return false;
        // "one" and "two" become "one two", while "Hi. " and "you" become "Hi. you" without a
        // second blank.
        if (!committedText.empty() && !endsInWhiteSpace(committedText)) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
        return true;
    }

    // The timer's path: unlike commitAll(), it publishes nothing when the ghost text is empty, and
    // it leaves lastUpdateTime at the last call.
    void commitGhostText(const CommitReason& reason) {
        if (mergeGhostText()) publish(reason);
    }

    CommitLayerUpdate publish(std::optional<CommitReason> reason) {
        CommitLayerUpdate update;
        update.committedText = committedText;
        update.ghostText = ghostText;
        update.totalText = committedText.empty() ? ghostText
                           : ghostText.empty()   ? committedText
                                                 : committedText + ghostText;
        update.lastCommitReason = std::move(reason);
        update.timestamp = timerQueue.clock().now();
        if (updateCallback) updateCallback(update);
        return update;
    }

    // Invalidates the timer and notes the time of the call.
    void beginCall() {
        invalidateDebounce();
        lastUpdateTime = timerQueue.clock().now();
    }

    CommitLayerUpdate processPartialText(const std::string& text) {
        beginCall();
        const auto boundaries = unicode::graphemeBoundaries(text);
        const std::size_t characters = boundaries.size() - 1;
        // Searching from the end makes the first hit the last mark: with "." and "?" as marks,
        // "One. Two? th" is cut after "Two?".
        for (std::size_t i = characters; i-- > 0;) {
            auto mark = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
            if (!punctuationMarks.contains(mark)) continue;
            std::size_t ghostStart = i + 1;
            while (ghostStart < characters &&
                   isWhiteSpaceCharacter(text, boundaries[ghostStart], boundaries[ghostStart + 1]))
                ++ghostStart;
            // With the mark ".", "Hi.  you" gives offsets 3 and 5, so both blanks are committed
            // and "you" is the ghost text. "Hi.you" gives 3 twice, so one blank is added. If the
            // text ends after the mark, the ghost text is empty.
            const auto afterMark = boundaries[i + 1];
            const auto ghostOffset = boundaries[ghostStart];
            const auto separator = ghostOffset > afterMark ? text.substr(afterMark, ghostOffset - afterMark) : " ";
            committedText += text.substr(0, afterMark) + separator;
            ghostText = text.substr(ghostOffset);
            return publish(CommitReason::punctuation(std::move(mark)));
        }
        ghostText = text;
        startDebounceTimer();
        return publish(std::nullopt);
    }

    CommitLayerUpdate commitAll(const CommitReason& reason) {
        beginCall();
        mergeGhostText();
        return publish(reason);
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, platform::dispatch::Queue& timerQueue) {
    // The checks run before the state is made. If one throws, the destructor does not run, so it
    // never meets a null state_.
    if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout > maxDebounceTimeout) {
        throw std::invalid_argument("PunctuationCommitLayer needs a finite debounce from 0 to " +
                                    std::to_string(static_cast<int>(maxDebounceTimeout)) + " s");
    }
    for (const auto& mark : punctuationMarks) {
        // processPartialText() compares one character at a time, so a longer mark such as "?!"
        // could never match.
        if (unicode::graphemeCount(mark) != 1) {
            throw std::invalid_argument("A punctuation mark must be one character: \"" + mark + "\"");
        }
    }
    state_ = std::make_shared<State>(debounceTimeout, std::move(punctuationMarks), commitOnTimeout, timerQueue);
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // Waits for a timer commit in progress. The lock is released at the end of the body, before
    // the member state_ is destroyed.
    const std::lock_guard lock(state_->mutex);
    state_->invalidateDebounce();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    const std::lock_guard lock(state_->mutex);
    return state_->processPartialText(text);
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    const std::lock_guard lock(state_->mutex);
    return state_->commitAll(CommitReason::endOfUtterance());
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    const std::lock_guard lock(state_->mutex);
    return state_->commitAll(CommitReason::manualCommit());
}

void PunctuationCommitLayer::reset() {
    const std::lock_guard lock(state_->mutex);
    state_->beginCall();
    state_->committedText.clear();
    state_->ghostText.clear();
    state_->publish(std::nullopt);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    // Does not invalidate the timer: a pending one reports to the new callback.
    const std::lock_guard lock(state_->mutex);
    state_->updateCallback = std::move(callback);
}

std::chrono::system_clock::time_point PunctuationCommitLayer::lastUpdateTime() const {
    const std::lock_guard lock(state_->mutex);
    return state_->lastUpdateTime;
}

} // namespace norvox
