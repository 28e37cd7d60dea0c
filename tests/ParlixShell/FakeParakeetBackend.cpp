/*
 * Plays back scripted downloads, loads and recognitions and records what was asked. The backend
 * and the recognizers it hands out share one State through a shared pointer, so a recognizer stays
 * usable after the backend is gone. Setters write the script and calls read it, both under the
 * State's single mutex. A hold makes recognitions wait on the condition variable until they are
 * released, and tests use waitUntilHeld to know that a call has really got there.
 */
#include "tests/ParlixShell/FakeParakeetBackend.hpp"

#include <chrono>
#include <stdexcept>

namespace testsupport {

struct FakeParakeetBackend::State {
    mutable std::mutex mutex;
    // Serves two kinds of waiters: recognitions waiting for `held` to clear and tests waiting for
    // `blocked` to rise. Signals must therefore go to all, since waking just one could pick the
    // wrong kind.
    mutable std::condition_variable changed;
    bool installed = false;
    std::vector<double> progress;
    std::optional<std::string> downloadError;
    std::optional<std::string> loadError;
    std::string text;
    std::optional<std::string> transcribeError;
    bool held = false;
    // Recognitions inside the hold at this moment, not a running total.
    int blocked = 0;
    int downloads = 0;
    int loads = 0;
    std::vector<parlix::ParakeetBackend::Repair> repairs;
    int cleanups = 0;
    std::vector<Transcription> transcriptions;
};

namespace {

class FakeBackendRecognizer : public parlix::ParakeetBackend::Recognizer {
public:
    explicit FakeBackendRecognizer(std::shared_ptr<FakeParakeetBackend::State> state) : state_(std::move(state)) {}

    std::string transcribe(const std::vector<float>& samples, std::optional<norvox::Language> language) override {
        std::unique_lock lock(state_->mutex);
        // Recorded before the hold, so a blocked call already shows up in transcriptions().
        state_->transcriptions.push_back({samples, language});
        if (state_->held) {
            ++state_->blocked;
            state_->changed.notify_all();
            // Waiting gives up the mutex, so setters still work meanwhile. The error and text are
            // read only afterwards, so a test can change a blocked call's answer before releasing
            // it.
            state_->changed.wait(lock, [&] { return !state_->held; });
            --state_->blocked;
        }
        if (state_->transcribeError) throw std::runtime_error(*state_->transcribeError);
        return state_->text;
    }
    void cleanup() override {
        std::lock_guard lock(state_->mutex);
        ++state_->cleanups;
    }

private:
    std::shared_ptr<FakeParakeetBackend::State> state_;
};

} // namespace

FakeParakeetBackend::FakeParakeetBackend() : state_(std::make_shared<State>()) {}

// Frees recognitions still blocked on other threads, which would otherwise wait forever. They
// finish on their own share of the State.
FakeParakeetBackend::~FakeParakeetBackend() { releaseTranscriptions(); }

bool FakeParakeetBackend::modelsExist(const std::filesystem::path&) const {
    std::lock_guard lock(state_->mutex);
    return state_->installed;
}

// Copies the script under the lock and reports progress without it. The mutex is not recursive, so
// a handler that asked for downloadCount() would deadlock if the lock were still held.
void FakeParakeetBackend::download(const std::filesystem::path&, const norvox::ProgressHandler& progress) {
    std::vector<double> fractions;
    std::optional<std::string> error;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->downloads;
        fractions = state_->progress;
        error = state_->downloadError;
    }
    for (double fraction : fractions) {
        if (progress) progress(norvox::DownloadProgress(fraction, norvox::DownloadPhase::listing()));
    }
    // The error comes after the progress: fractions 0.2 and 0.5 with an error set are both
    // reported, then the call throws and the installed flag stays as it was.
    if (error) throw std::runtime_error(*error);
    // Takes the mutex itself, so it must be called outside the locked block above.
    setInstalled(true);
}

std::shared_ptr<parlix::ParakeetBackend::Recognizer> FakeParakeetBackend::load(const std::filesystem::path&,
                                                                               Repair repair) {
    std::lock_guard lock(state_->mutex);
    // Counted before the error check, so failed loads appear in the count and in the repairs too.
    ++state_->loads;
    state_->repairs.push_back(repair);
    if (state_->loadError) throw std::runtime_error(*state_->loadError);
    return std::make_shared<FakeBackendRecognizer>(state_);
}

void FakeParakeetBackend::setInstalled(bool installed) {
    std::lock_guard lock(state_->mutex);
    state_->installed = installed;
}

void FakeParakeetBackend::setProgress(std::vector<double> fractions) {
    std::lock_guard lock(state_->mutex);
    state_->progress = std::move(fractions);
}

void FakeParakeetBackend::setDownloadError(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->downloadError = std::move(error);
}

void FakeParakeetBackend::setLoadError(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->loadError = std::move(error);
}

void FakeParakeetBackend::setText(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->text = std::move(text);
}

void FakeParakeetBackend::setTranscribeError(std::optional<std::string> error) {
    std::lock_guard lock(state_->mutex);
    state_->transcribeError = std::move(error);
}

void FakeParakeetBackend::holdTranscriptions() {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
}

void FakeParakeetBackend::releaseTranscriptions() {
    {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
    }
    state_->changed.notify_all();
}

// More blocked calls than asked for also satisfy the wait. The result is false when the 10 s run
// out.
bool FakeParakeetBackend::waitUntilHeld(int count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->blocked >= count; });
}

int FakeParakeetBackend::downloadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->downloads;
}

int FakeParakeetBackend::loadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

std::vector<parlix::ParakeetBackend::Repair> FakeParakeetBackend::loadRepairs() const {
    std::lock_guard lock(state_->mutex);
    return state_->repairs;
}

int FakeParakeetBackend::cleanupCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->cleanups;
}

// Returns a copy made under the lock, so the caller can read it while recognitions add more.
std::vector<FakeParakeetBackend::Transcription> FakeParakeetBackend::transcriptions() const {
    std::lock_guard lock(state_->mutex);
    return state_->transcriptions;
}

} // namespace testsupport
