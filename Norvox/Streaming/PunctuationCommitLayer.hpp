#pragma once

#include "Norvox/Streaming/CommitLayerUpdate.hpp"
#include "platform/dispatch/Queue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace norvox {

// Splits the running text of a streaming recognizer into committed text, which no longer
// changes, and ghost text, the tentative tail the next partial result may rewrite. Text is
// committed up to the last punctuation mark of a partial text, after `debounceTimeout` seconds
// without any call (when `commitOnTimeout`), at an end of utterance and on request. Every change
// is returned and passed to the update callback.
//
// processPartialText() takes its argument as the whole uncommitted text: it is not compared with
// the committed text, and the part up to its last mark is appended to it on every call. A caller
// that feeds an engine's partial callback (which carries the whole transcript so far) passes
// only the tail after what the layer has already committed.
//
// Thread safety: every operation may be called from any thread; they run one at a time under
// one lock, which the debounce timer (run on the queue given at construction) takes as well, and
// a generation count decides whether a timer that fires late may still commit. The callback runs
// with the lock held: it must not block and must not call back into the layer. Destroying the
// layer lets a pending timer end without effect.
class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate& update)>;

    // The longest debounce accepted (seconds).
    static constexpr double maxDebounceTimeout = 3600;

    // `debounceTimeout` in seconds, finite, from 0 to maxDebounceTimeout; `punctuationMarks`
    // each one user-perceived character (UTF-8). std::invalid_argument otherwise. The timer runs
    // on `timerQueue` and is measured on its clock, which also stamps the updates; the queue
    // must outlive the layer.
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           platform::dispatch::Queue& timerQueue);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // Commits up to and including the last mark of `text` plus the white space after it (one
    // blank when there is none); the rest becomes the ghost text. Without a mark the whole text
    // becomes the ghost text and the debounce starts again.
    CommitLayerUpdate processPartialText(const std::string& text);
    // Appends the ghost text to the committed text (one blank between them unless the committed
    // text already ends in white space), with the reason set even when there was nothing to commit.
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    // Empties both texts and publishes an update of three empty texts without a reason.
    void reset();
    // Replaces any earlier callback.
    void setUpdateCallback(UpdateCallback callback);

    // When the last partial text, end of utterance, manual commit or reset arrived.
    std::chrono::system_clock::time_point lastUpdateTime() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace norvox
