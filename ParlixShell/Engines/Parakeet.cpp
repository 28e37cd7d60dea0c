#include "ParlixShell/Engines/Parakeet.hpp"

#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "ParlixShell/Engines/RecordingSampleRate.hpp"
#include "ParlixShell/Engines/WatchedQueue.hpp"
#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/WorkItem.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace parlix {
namespace {

using Kind = ParakeetState::Kind;

constexpr const char* parakeetQueueLabel = "pro.tovrek.parlix.parakeet";
constexpr std::size_t minimumInput = 16000;         // samples: every input lasts at least 1 s
constexpr std::size_t minimumLeadingSilence = 4800; // samples: 0.3 s before every recording
constexpr std::uint64_t noteLimit = 4096;           // bytes of a failed load's note read back
constexpr std::size_t reasonCharacters = 160;       // characters a failed state's reason keeps

// The reason kept in a failed load's note; none when there is no note. A note that cannot be read
// still means the load failed.
std::optional<std::string> readNote(const std::filesystem::path& note) {
    auto& files = platform::files::FileSystem::standard();
    if (!platform::files::exists(files, note)) return std::nullopt;
    try {
        const auto bytes = platform::files::readRegularFile(files, note, noteLimit);
        return Parakeet::shortReason(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception& error) {
        return Parakeet::shortReason(platform::describe(error));
    }
}

bool endsPath(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ')' || c == ','; }

// `line` with every absolute path (a word that starts with "/" and holds another "/") cut to
// its last component.
std::string withoutFolders(std::string_view line) {
    std::string shown;
    shown.reserve(line.size());
    std::size_t at = 0;
    while (at < line.size()) {
        const bool wordStart = at == 0 || endsPath(line[at - 1]) || line[at - 1] == '(';
        if (line[at] != '/' || !wordStart) {
            shown += line[at++];
            continue;
        }
        auto end = at;
        while (end < line.size() && !endsPath(line[end]))
            ++end;
        const auto word = line.substr(at, end - at);
        auto path = word;
        std::string after; // the punctuation that ends the word stays, its slashes go
        while (path.size() > 1 && (path.back() == '/' || path.back() == ':' || path.back() == '.')) {
            if (path.back() != '/') after.insert(after.begin(), path.back());
            path.remove_suffix(1);
        }
        const auto slash = path.rfind('/');
        if (slash == 0)
            shown += word;
        else
            shown.append(path.substr(slash + 1)).append(after);
        at = end;
    }
    return shown;
}

// The whole percent of a progress fraction, which the hub reports between 0 and 1; anything
// else (or not a number) is held to that range.
int percentOfFraction(double fraction) {
    if (!(fraction > 0)) return 0;
    if (fraction >= 1) return 100;
    return static_cast<int>(fraction * 100);
}

} // namespace

struct Parakeet::Core : std::enable_shared_from_this<Core> {
    explicit Core(Dependencies dependencies)
        : backend(std::move(dependencies.backend)),
          folder(dependencies.modelsFolder ? std::move(*dependencies.modelsFolder) : defaultModelsFolder()),
          clock(dependencies.clock ? std::move(dependencies.clock)
                                   : std::shared_ptr<const platform::dispatch::Clock>(
                                         std::shared_ptr<void>{}, &platform::dispatch::Clock::system())),
          tasks(dependencies.tasks ? *dependencies.tasks : platform::dispatch::globalQueue()),
          limits(dependencies.limits), note(loadFailureNote(folder)), recognitions(parakeetQueueLabel),
          lane(recognitions, *clock) {
        if (!backend) throw std::invalid_argument("Parakeet needs the speech package's recognizer");
        loadFailure = readNote(note);
        if (loadFailure)
            current = State::failed(*loadFailure);
        else
            current = installed() ? State::installed() : State::missing();
    }

    const std::shared_ptr<ParakeetBackend> backend;
    const std::filesystem::path folder;
    const std::shared_ptr<const platform::dispatch::Clock> clock;
    platform::dispatch::Queue& tasks;
    const Limits limits;
    const std::filesystem::path note; // kept while a failed load waits for retry()

    platform::dispatch::SerialQueue recognitions;
    WatchedQueue lane;

    mutable std::mutex lock;
    State current;                                           // guarded by lock
    std::shared_ptr<ParakeetBackend::Recognizer> manager;    // guarded by lock
    Log log;                                                 // guarded by lock
    StateHandler onState;                                    // guarded by lock
    std::optional<std::string> loadFailure;                  // guarded by lock
    std::shared_ptr<platform::dispatch::WorkItem> retryWork; // guarded by lock: a failed download's next try
    int downloadFailures = 0;                                // guarded by lock: in a row, since the last success

    bool installed() const { return backend->modelsExist(folder); }

    void say(const std::string& line) const {
        Log sink;
        {
            std::lock_guard guard(lock);
            sink = log;
        }
        if (sink) sink(line);
    }

    void report(const State& state) const {
        StateHandler handler;
        {
            std::lock_guard guard(lock);
            handler = onState;
        }
        if (handler) handler(state);
    }

    // Changes the state and reports it; an unchanged state is not reported.
    void set(const State& state) {
        {
            std::lock_guard guard(lock);
            if (current == state) return;
            current = state;
        }
        report(state);
    }

    // Keeps a failed load, in memory and in the note, so neither this run nor the next start
    // loads (and with it fetches) again before retry().
    void keepLoadFailure(const std::string& reason) {
        {
            std::lock_guard guard(lock);
            loadFailure = reason;
        }
        try {
            platform::files::writeAtomically(note, reason);
        } catch (const std::exception& error) {
            say("parakeet: не записала " + note.string() + ": " + loggable(platform::describe(error)));
        }
    }

    // Logs the whole description of the current error and gives its short reason.
    std::string failure() const {
        const auto description = platform::describe(std::current_exception());
        say("parakeet: не поднялся — " + loggable(description));
        return shortReason(description);
    }

    // Keeps a failed download waiting for its next try, each wait twice the last.
    void downloadFailed(const std::string& reason) {
        std::weak_ptr<Core> weak = weak_from_this();
        auto item = platform::dispatch::WorkItem::make([weak] {
            if (auto core = weak.lock()) core->start(true);
        });
        double wait = 0;
        {
            std::lock_guard guard(lock);
            wait = limits.downloadRetry * std::pow(2.0, std::min(downloadFailures, 30));
            wait = std::min(wait, limits.downloadRetryLongest);
            ++downloadFailures;
            if (retryWork) retryWork->cancel();
            retryWork = item;
        }
        say("parakeet: скачать не вышло — попробую снова через " + platform::decimalText(wait, 0) + " с");
        set(State::failed(reason));
        tasks.postAfter(wait, item);
    }

    // Forgets a download's wait for its next try.
    void forgetDownloadWait() {
        std::lock_guard guard(lock);
        if (retryWork) retryWork->cancel();
        retryWork.reset();
        downloadFailures = 0;
    }

    // Starts a download or load unless one runs, the models are ready, a failed load waits for
    // retry(), or a failed download waits for its time (which `timed`, the wait's own call, ends).
    void start(bool timed) {
        // Asked before taking the lock: it looks at the disk.
        const bool present = installed();
        State started;
        std::optional<std::string> held;
        {
            std::lock_guard guard(lock);
            if (timed) retryWork.reset();
            held = loadFailure;
            const auto kind = current.kind;
            if (!held && (kind == Kind::downloading || kind == Kind::loading || kind == Kind::ready)) return;
            if (!held && retryWork) return;
            if (!held) {
                current = present ? State::loading() : State::downloading(0);
                started = current;
            }
        }
        if (held) {
            say("parakeet: не поднялся (" + loggable(*held) + ") — заново не качаю, повтор из настроек");
            return;
        }
        report(started);
        tasks.post([core = shared_from_this()] { core->prepare(); });
    }

    // The background work of ensure(): download when needed, then load once.
    void prepare() {
        auto repair = ParakeetBackend::Repair::allowed;
        if (!installed()) {
            try {
                say("parakeet: скачиваю модели в " + folder.string());
                platform::files::createDirectories(folder.parent_path());
                std::weak_ptr<Core> weak = weak_from_this();
                backend->download(folder, [weak](const norvox::DownloadProgress& progress) {
                    if (auto core = weak.lock())
                        core->set(State::downloading(percentOfFraction(progress.fractionCompleted())));
                });
            } catch (...) {
                downloadFailed(failure());
                return;
            }
            say("parakeet: модели скачаны");
            repair = ParakeetBackend::Repair::none;
        }
        forgetDownloadWait();
        set(State::loading());
        try {
            const double start = clock->uptime();
            auto recognizer = backend->load(folder, repair);
            {
                std::lock_guard guard(lock);
                manager = std::move(recognizer);
            }
            say("parakeet: модели подняты за " + platform::decimalText(clock->uptime() - start, 1) + " с");
            set(State::ready());
        } catch (...) {
            const auto reason = failure();
            keepLoadFailure(reason);
            set(State::failed(reason));
        }
    }
};

Parakeet::Parakeet(Dependencies dependencies) : core_(std::make_shared<Core>(std::move(dependencies))) {}

Parakeet::~Parakeet() = default;

std::filesystem::path Parakeet::loadFailureNote(const std::filesystem::path& modelsFolder) {
    auto note = modelsFolder;
    note += ".load-failed";
    return note;
}

std::filesystem::path Parakeet::defaultModelsFolder() {
    const auto repository =
        norvox::MLModelConfigurationUtils::defaultModelsDirectory(norvox::folderName(norvox::Repo::parakeetUltra));
    return StorageIdentity::root() / "models-asr" / repository.filename();
}

std::string Parakeet::describe(const State& state) {
    switch (state.kind) {
    case Kind::downloading: return "качается, " + std::to_string(state.percent) + "%";
    case Kind::failed: return "не поднялся: " + state.reason;
    case Kind::missing: return "модели не скачаны";
    case Kind::installed: return "на диске, не поднят";
    case Kind::loading: return "поднимается";
    case Kind::ready: return "готов";
    }
    return {};
}

std::string Parakeet::shortReason(std::string_view description) {
    auto line = platform::unicode::trimmed(description);
    if (const auto end = line.find('\n'); end != std::string::npos)
        line = platform::unicode::trimmed(line.substr(0, end));
    line = withoutFolders(line);
    if (platform::unicode::graphemeCount(line) <= reasonCharacters) return line;
    return platform::unicode::graphemePrefix(line, reasonCharacters - 1) + "…";
}

std::string Parakeet::menuLabel(const State& state, const I18n& i18n) {
    switch (state.kind) {
    case Kind::downloading: return i18n.t("model.parakeet.downloading", {{"pct", std::to_string(state.percent)}});
    case Kind::failed: return i18n.t("model.parakeet.failed");
    case Kind::missing: return i18n.t("model.parakeet.missing");
    case Kind::loading: return i18n.t("model.parakeet.loading");
    case Kind::installed:
    case Kind::ready: return i18n.t("model.parakeet");
    }
    return {};
}

bool Parakeet::installed() const { return core_->installed(); }

Parakeet::State Parakeet::state() const {
    std::lock_guard guard(core_->lock);
    return core_->current;
}

const std::filesystem::path& Parakeet::modelsFolder() const { return core_->folder; }

void Parakeet::ensure() { core_->start(false); }

void Parakeet::retry() {
    core_->forgetDownloadWait();
    bool forgotten = false;
    {
        std::lock_guard guard(core_->lock);
        forgotten = core_->loadFailure.has_value();
        core_->loadFailure.reset();
    }
    if (forgotten) {
        core_->say("parakeet: пробую поднять снова");
        try {
            platform::files::removeAll(platform::files::FileSystem::standard(), core_->note);
        } catch (const std::exception& error) {
            core_->say("parakeet: не убрала " + core_->note.string() + ": " + loggable(platform::describe(error)));
        }
    }
    ensure();
}

std::optional<std::string> Parakeet::loadFailure() const {
    std::lock_guard guard(core_->lock);
    return core_->loadFailure;
}

std::string Parakeet::transcribe(std::span<const float> samples, const std::optional<std::string>& language) {
    std::shared_ptr<ParakeetBackend::Recognizer> recognizer;
    {
        std::lock_guard guard(core_->lock);
        recognizer = core_->manager;
        if (!recognizer) throw Failure::notReady(describe(core_->current));
    }
    auto input = std::make_shared<std::vector<float>>(leadingSilence(samples.size()), 0.0f);
    input->insert(input->end(), samples.begin(), samples.end());
    const auto hint = language ? norvox::languageFromRawValue(*language) : std::nullopt;

    const double limit = transcriptionLimit(core_->limits, samples.size());
    auto text = std::make_shared<std::string>();
    WatchedQueue::Ending ending;
    try {
        ending = core_->lane.run(limit, WatchedQueue::Counting::fromStart,
                                 [recognizer, input, hint, text] { *text = recognizer->transcribe(*input, hint); });
    } catch (...) {
        throw Failure::run(platform::describe(std::current_exception()));
    }
    if (ending != WatchedQueue::Ending::done) {
        const auto seconds = static_cast<long long>(limit);
        core_->say("parakeet: модель не ответила за " + std::to_string(seconds) + " с");
        throw Failure::timeout(seconds);
    }
    return platform::unicode::trimmed(*text);
}

void Parakeet::unload() {
    std::shared_ptr<ParakeetBackend::Recognizer> released;
    {
        std::lock_guard guard(core_->lock);
        released = std::move(core_->manager);
        core_->manager.reset();
    }
    if (released) {
        core_->tasks.post([released] { released->cleanup(); });
        core_->say("parakeet: модели отпущены");
    }
    // Released Parakeet is not fetched behind the user's back.
    core_->forgetDownloadWait();
    // A failed load stays what the adapter shows until it is retried.
    if (loadFailure()) return;
    core_->set(core_->installed() ? State::installed() : State::missing());
}

void Parakeet::setLog(Log log) {
    std::lock_guard guard(core_->lock);
    core_->log = std::move(log);
}

void Parakeet::setOnState(StateHandler onState) {
    std::lock_guard guard(core_->lock);
    core_->onState = std::move(onState);
}

std::size_t Parakeet::leadingSilence(std::size_t sampleCount) {
    return std::max(minimumLeadingSilence, sampleCount < minimumInput ? minimumInput - sampleCount : 0);
}

double Parakeet::transcriptionLimit(const Limits& limits, std::size_t sampleCount) {
    return std::max(limits.transcribe,
                    limits.transcribePerAudioSecond * static_cast<double>(sampleCount) / recordingSampleRate);
}

} // namespace parlix
