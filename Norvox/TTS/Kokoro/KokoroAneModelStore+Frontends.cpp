/*
 * Builds the per-language front ends on first use and keeps them in frontEnds_. A call looks there
 * under lock_, lets the lock go while files are fetched and parsed, then takes it again to store
 * the result. The Mandarin, Japanese and French builders refuse a store of another variant, while
 * the Spanish lexicon falls back to an empty one when it can't be had. The Mandarin custom lexicon
 * lives outside frontEnds_ and is applied to whichever Mandarin front end is cached.
 */
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/MultilingualG2PModel.hpp"
#include "Norvox/TTS/Frontend/French/FrenchG2P.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizer.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2pwModel.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPinyinDict.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace norvox {
namespace {

constexpr double spanishRetryDelay = 300; // seconds without a new attempt after a failed one
constexpr std::int64_t g2pwMaxLength = 512;

// The French converter's fallback: a multilingual model reading through the hub's file system,
// its files ensured through the hub first. The hub outlives the store and what it hands out.
FrenchG2P::Fallback multilingualFrench(const ModelHub& hub) {
    // Held by shared_ptr because the lambda becomes a copyable function object: its copies then
    // share one model.
    auto model = std::make_shared<MultilingualG2PModel>(hub.fileSystem());
    return [&hub, model](const std::string& word) -> std::optional<std::string> {
        // Runs when a word reaches the fallback, not when the front end is built, so building the
        // French front end fetches none of these files.
        KokoroAneResourceDownloader::ensureMultilingualG2PAssets(hub);
        const auto tokens = model->phonemize(word, MultilingualG2PLanguage::french);
        // No result from the model stays distinct from an empty token list, which gives an empty
        // string.
        if (!tokens) return std::nullopt;
        // Tokens are joined without a separator: "b", "o", "n" give "bon".
        std::string joined;
        for (const auto& token : *tokens)
            joined += token;
        return joined;
    };
}

} // namespace

// The pinyin dictionary is required, so its errors end the call. The jieba HMM tables and the g2pW
// model are optional: the front end is built without them when their folder is absent or they fail
// to load.
std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (frontEnds_.mandarin) return frontEnds_.mandarin;
    }
    if (options_.variant != KokoroAneVariant::mandarin)
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    // repoDirectory() locks lock_ itself, and the mutex is not recursive, so the guard above has
    // to be released by now.
    const auto repo = repoDirectory();
    if (!repo) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
    auto& files = hub().fileSystem();
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2P(hub(), *repo, {}, token);
    auto singles = MandarinPinyinDict::parseSingles(
        platform::files::readAll(files, folder / KokoroAneConstants::g2pPinyinSingleFile));
    auto phrases = MandarinPinyinDict::parsePhrases(
        platform::files::readAll(files, folder / KokoroAneConstants::g2pPinyinPhrasesFile));
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));

    std::optional<MandarinJiebaHmm> hmm;
    if (const auto hmmFolder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(hub(), *repo, token)) {
        // Only the loading of the tables is covered here; what the download step throws still
        // reaches the caller.
        try {
            auto tables = MandarinJiebaHmmTables::load(files, *hmmFolder);
            // The size has to be read before the tables are moved into the HMM on the next step.
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
            hmm.emplace(std::move(tables));
        } catch (const std::exception& error) {
            logger_.warning("Jieba HMM tables failed to parse (" + std::string(error.what()) +
                            "); HMM segmentation disabled.");
        }
    }
    const auto g2pw = loadG2pwIfAvailable(*repo, token);
    // The counts and the jieba flag are taken now because dict and hmm are moved into the front
    // end below, yet the closing log line needs them.
    const auto phraseCount = dict.phrases().size();
    const auto singleCount = dict.singles().size();
    const bool withJieba = hmm.has_value();
    // A front end built without a part that a cancellation cut short is not kept.
    token.throwIfCancelled();
    auto g2p = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), g2pw);
    {
        std::lock_guard guard(lock_);
        // Reading the lexicon and storing the front end under one lock leaves no gap for
        // setMandarinCustomLexicon(): if it ran earlier, its lexicon is picked up here; if it runs
        // later, it finds the cached front end and replaces it.
        g2p->setCustomLexicon(mandarinCustomLexicon_);
        frontEnds_.mandarin = g2p;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) +
                 ", singles=" + std::to_string(singleCount) + ", jieba=" + (withJieba ? "true" : "false") +
                 ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return g2p;
}

// Returns null when the folder is absent or when anything in the try block fails. A cancellation
// raised as a std::exception during the model load is swallowed too, which is why the caller
// checks the token again before it caches the front end.
std::shared_ptr<MandarinG2pwModel>
KokoroAneModelStore::loadG2pwIfAvailable(const std::filesystem::path& repo,
                                         const platform::CancellationToken& token) const {
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(hub(), repo, token);
    if (!folder) return nullptr;
    auto& files = hub().fileSystem();
    try {
        auto tokenizer = MandarinBertTokenizer::load(files, *folder / KokoroAneConstants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog(
            platform::files::readText(files, *folder / KokoroAneConstants::g2pwPolyphonicCharsFile));
        platform::coreml::MLModelConfiguration configuration;
        configuration.setComputeUnits(platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
        auto model = loadModelBundle(*folder / KokoroAneConstants::g2pwModelBundle, configuration, token);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   g2pwMaxLength);
    } catch (const std::exception& error) {
        logger_.info("g2pW load failed (" + std::string(error.what()) + ") — Mandarin G2P will run dict-only");
        return nullptr;
    }
}

// A cached front end is returned before the variant check; only this method fills that slot, after
// the check has passed, so the order does no harm.
std::shared_ptr<const JapaneseG2P> KokoroAneModelStore::japaneseG2PPipeline(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (frontEnds_.japanese) return frontEnds_.japanese;
    }
    if (options_.variant != KokoroAneVariant::japanese)
        throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    // Unlike Mandarin, the Japanese front end needs no load: the folder is known beforehand.
    const auto repo = repoDirectory().value_or(
        KokoroAneResourceDownloader::repositoryDirectory(hub(), KokoroAneVariant::japanese, options_.directory));
    const auto folder = KokoroAneResourceDownloader::ensureJapaneseG2P(hub(), repo, token);
    auto g2p = std::make_shared<const JapaneseG2P>(folder, hub().fileSystem());
    {
        std::lock_guard guard(lock_);
        frontEnds_.japanese = g2p;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return g2p;
}

// Builds the converter from the cached lexicon file plus the multilingual fallback. The result is
// shared as a non-const object, unlike the Mandarin and Japanese ones.
std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchG2PPipeline(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (frontEnds_.french) return frontEnds_.french;
    }
    if (options_.variant != KokoroAneVariant::french)
        throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    const auto path = KokoroAneResourceDownloader::ensureLexiconCache(hub(), KokoroAneConstants::frenchLexiconCacheFile,
                                                                      std::nullopt, token);
    auto lexicon = KokoroAneLexicon::load(hub().fileSystem(), path);
    // Counted before the lexicon is moved into the converter.
    const auto entries = lexicon.lower.size();
    auto g2p = std::make_shared<FrenchG2P>(std::move(lexicon), multilingualFrench(hub()));
    {
        std::lock_guard guard(lock_);
        frontEnds_.french = g2p;
    }
    logger_.info("Loaded French G2P (" + std::to_string(entries) + " lexicon entries)");
    return g2p;
}

// Returns a copy, so the caller's lexicon is independent of the cache and of cleanup(). There is
// no variant check here. The cached lexicon is looked up before the back-off time, so a time left
// from an earlier failure has no effect once a load has succeeded.
KokoroAneLexicon KokoroAneModelStore::spanishLexicon(const platform::CancellationToken& token) {
    {
        std::lock_guard guard(lock_);
        if (frontEnds_.spanishLexicon) return *frontEnds_.spanishLexicon;
        if (frontEnds_.spanishRetryAfter && clock_.uptime() < *frontEnds_.spanishRetryAfter)
            return KokoroAneLexicon::empty();
    }
    try {
        const auto path = KokoroAneResourceDownloader::ensureLexiconCache(
            hub(), KokoroAneConstants::spanishLexiconCacheFile, std::nullopt, token);
        auto lexicon = KokoroAneLexicon::load(hub().fileSystem(), path);
        logger_.info("Loaded Spanish lexicon (" + std::to_string(lexicon.lower.size()) + " exceptions)");
        // If the copy below throws, unwinding releases this guard before the handler runs, so the
        // handler can lock the same mutex.
        std::lock_guard guard(lock_);
        frontEnds_.spanishLexicon = lexicon;
        return lexicon;
    } catch (const std::exception& error) {
        // A cancellation ends the call; it starts no back-off.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger_.warning("Spanish lexicon unavailable (" + std::string(error.what()) + "); using spelling rules only");
        std::lock_guard guard(lock_);
        // A failure at uptime 1000 sets 1300: a call at 1299 gets the empty lexicon at once, and a
        // call at 1300 tries again because the comparison is strict.
        frontEnds_.spanishRetryAfter = clock_.uptime() + spanishRetryDelay;
        return KokoroAneLexicon::empty();
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard guard(lock_);
    // Kept even when no front end is cached, so one built later, also after cleanup(), starts with
    // it. It is copied here because the parameter is moved into the updated front end below.
    mandarinCustomLexicon_ = lexicon;
    if (!frontEnds_.mandarin) return;
    // The cached front end may be in use: a copy with the new lexicon replaces it (no file is read).
    auto updated = std::make_shared<MandarinG2P>(*frontEnds_.mandarin);
    updated->setCustomLexicon(std::move(lexicon));
    frontEnds_.mandarin = std::move(updated);
}

} // namespace norvox
