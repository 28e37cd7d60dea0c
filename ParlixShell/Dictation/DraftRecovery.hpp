#pragma once

#include "platform/dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class CaptureSession;
class DictationView;
class Drafts;
class History;
class I18n;
class Recognizer;
class Settings;
class TargetTranslation;

// Takes up the drafts that a crash, a failure, an empty result or a silent recording left on
// disk: recognises each in the background, stores the text as a pending history record dated
// when the draft was recorded (it never inserts anything) and deletes the draft, trying a
// draft that yields nothing at most twice. A pass steps aside before the next draft as soon as
// a recording starts.
//
// Passes run one at a time: a request while a pass runs is remembered and answered by one new
// pass once the running one ends, so no draft is ever handled by two passes. The history
// record of a draft carries the draft's UUID, so a draft whose record is already stored (its
// deletion failed earlier) is deleted without being stored a second time.
//
// Threads: recoverDrafts() and stop() run on the main queue; the pass runs on the work queue and reaches
// the main queue only for the busy test, the history append and the final hint. The pass holds
// the object weakly and ends silently once it is gone.
class DraftRecovery {
public:
    struct Dependencies {
        Drafts& drafts;
        History& history; // main queue only
        const I18n& i18n;
        const Settings& settings; // "translate_to": where a recovered text is translated to
        platform::dispatch::Queue& mainQueue;
        platform::dispatch::Queue& workQueue;                 // the utility background queue the passes run on
        const CaptureSession& capture;                        // main queue: a pass steps aside unless it is idle
        DictationView& view;                                  // main queue: the hint of drafts that did not yield
        std::shared_ptr<Recognizer> recognizer;               // work queue; throws when the engine refuses
        std::shared_ptr<const TargetTranslation> translation; // work queue
        std::function<void(std::string_view)> log = {};       // default: the application log
    };
    // Pass counters, as the summary line reports them.
    struct Counts {
        int restored = 0; // stored in the history and deleted
        int failed = 0;   // empty text, history not stored, or the engine refused
        int deferred = 0; // skipped: tried too often
        int emptied = 0;  // hollow drafts deleted
        int unopened = 0; // failed to open
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    static constexpr int triesLimit = 2;          // empty results after which a draft is kept untried
    static constexpr double stuckHintSeconds = 5; // s the "drafts.stuck" hint stays

    explicit DraftRecovery(Dependencies dependencies);
    ~DraftRecovery();
    DraftRecovery(const DraftRecovery&) = delete;
    DraftRecovery& operator=(const DraftRecovery&) = delete;

    // Starts a pass over the drafts on disk; returns at once. Nothing happens (and nothing is
    // logged) when there are no drafts.
    void recoverDrafts();
    // A pass is running or waiting to run again.
    bool isRunning() const;
    // Ends the passes for good (the application quits): the running one takes up no further
    // draft and drops the text of the one it is recognising, which stays on disk for the next
    // start; no pass starts afterwards. Returns at once.
    void stop();

    // The summary line of a pass.
    static std::string summary(const Counts& counts);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace parlix
