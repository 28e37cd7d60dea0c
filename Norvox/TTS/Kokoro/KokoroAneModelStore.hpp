#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexicon.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVersion.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/dispatch/Clock.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

class FrenchG2P;
class JapaneseG2P;
class KokoroAneV3Pipeline;
class MandarinG2P;
class MandarinG2pwModel;

// Everything one Kokoro engine loads for one variant and one chain: the seven stage models or
// the v3 pipeline, the vocabulary, voice packs and the per-language front ends, each loaded once
// and kept until cleanup().
// Thread safety: every member may be called from any thread. One short lock guards the state;
// it is never held while a load, download or prediction waits. Loaded state is an immutable
// snapshot, so callers keep using what they took while cleanup() drops it. Concurrent
// loadIfNeeded() calls share one load, which runs on a worker with its own token that only
// cleanup() (or the destructor) cancels.
class KokoroAneModelStore {
public:
    struct Options {
        std::optional<std::filesystem::path> directory;               // models folder; default: the cache's
        KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits{}; // per stage (legacy)
        KokoroAneVariant variant = KokoroAneVariant::english;         // language
        KokoroAneVersion version = KokoroAneVersion::legacy;          // chain
    };

    // `coordinator` repairs legacy caches, and its hub is the one every model, voice and front-end
    // file is fetched through and read from; `clock` times loads and the Spanish back-off. Both
    // must outlive the store.
    KokoroAneModelStore(Options options, const KokoroAneModelCacheMigrationCoordinator& coordinator,
                        const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());
    ~KokoroAneModelStore();
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    const ModelHub& hub() const { return coordinator_.hub(); }
    KokoroAneVersion version() const { return options_.version; }
    KokoroAneVariant variant() const { return options_.variant; }
    const std::optional<std::filesystem::path>& directory() const { return options_.directory; }
    // The vocabulary and (legacy) seven models, or (v3) the pipeline, are present.
    bool isLoaded() const;

    // Loads unless loaded; joins a load already running. The load's errors reach every waiter.
    void loadIfNeeded();
    // The stage's model; KokoroAneError::modelNotLoaded with its bundle name when absent.
    std::shared_ptr<const platform::coreml::MLModel> model(KokoroAneStage stage) const;
    // KokoroAneError::modelNotLoaded("vocab.json") before a load.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The voice's pack, fetched and cached on first use; modelNotLoaded("voice pack (repo not
    // initialized)") before a load.
    std::shared_ptr<const KokoroAneVoicePack>
    voicePack(const std::string& voice, const platform::CancellationToken& token = platform::CancellationToken::none());
    // The v3 pipeline on the ids and the two style halves (timbre first in the pipeline's row);
    // modelNotLoaded("ANE-v3") without one.
    KokoroAneSynthesisResult
    synthesizeV3(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                 std::span<const float> styleTimbre, float speed,
                 const platform::CancellationToken& token = platform::CancellationToken::none());
    // Cancels a running load and drops everything loaded; the Mandarin custom lexicon stays.
    void cleanup();

    // The front ends of the store's language, built once (Mandarin needs a load first). A
    // cancellation is thrown and leaves nothing cached.
    std::shared_ptr<const MandarinG2P>
    mandarinG2PPipeline(const platform::CancellationToken& token = platform::CancellationToken::none());
    std::shared_ptr<const JapaneseG2P>
    japaneseG2PPipeline(const platform::CancellationToken& token = platform::CancellationToken::none());
    std::shared_ptr<FrenchG2P>
    frenchG2PPipeline(const platform::CancellationToken& token = platform::CancellationToken::none());
    // The Spanish exception lexicon, or the empty one (no new attempt for 300 s after a failure
    // other than a cancellation, which is thrown).
    KokoroAneLexicon spanishLexicon(const platform::CancellationToken& token = platform::CancellationToken::none());
    // Replaces the Mandarin custom lexicon, in the cached front end too.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // The v3 pipeline's milliseconds per model key folded into the timing fields.
    static KokoroAneStageTimings foldedTimings(const std::map<std::string, double>& timings);

private:
    struct Loaded {
        std::map<KokoroAneStage, std::shared_ptr<const platform::coreml::MLModel>> models;
        std::shared_ptr<const KokoroAneVocab> vocab;
        std::filesystem::path repoDirectory;
        std::shared_ptr<const KokoroAneV3Pipeline> v3Pipeline;
    };
    // The per-language front ends, built on first use.
    struct FrontEnds {
        std::shared_ptr<const MandarinG2P> mandarin;
        std::shared_ptr<const JapaneseG2P> japanese;
        std::shared_ptr<FrenchG2P> french;
        std::optional<KokoroAneLexicon> spanishLexicon;
        std::optional<double> spanishRetryAfter; // clock uptime (s) before which no new attempt is made
    };

    bool isLoadedLocked() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    void loadModels(const platform::CancellationToken& token, std::uint64_t generation);
    Loaded loadLegacy(const platform::CancellationToken& token) const;
    Loaded loadV3(const platform::CancellationToken& token, std::shared_ptr<const KokoroAneVoicePack>& voice) const;
    void commit(Loaded loaded, std::uint64_t generation, const platform::CancellationToken& token);
    std::shared_ptr<const KokoroAneVoicePack>
    cacheVoice(const std::string& voice, std::shared_ptr<const KokoroAneVoicePack> pack, std::uint64_t generation);
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repo,
                                                           const platform::CancellationToken& token) const;

    const Options options_;
    const KokoroAneModelCacheMigrationCoordinator& coordinator_;
    const platform::dispatch::Clock& clock_;
    const AppLogger logger_ = TtsEngineLoggers::loggerFor("KokoroAneModelStore");

    mutable std::mutex lock_;
    std::shared_ptr<const Loaded> loaded_;                                         // guarded by lock_
    std::optional<std::shared_future<void>> loadingTask_;                          // guarded by lock_
    platform::CancellationToken loadToken_;                                        // guarded by lock_
    std::uint64_t generation_ = 0;                                                 // guarded by lock_; cleanup() counts
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;  // guarded by lock_
    FrontEnds frontEnds_;                                                          // guarded by lock_
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty(); // guarded by lock_
};

} // namespace norvox
