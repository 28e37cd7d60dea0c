/*
 * Loads one language pack of models and constants, and separately a voice encoder and voices, for
 * callers on several threads. loadIfNeeded() fills a Loaded set through one of two pipelines
 * chosen by placement and publishes it whole, so a getter sees either nothing or a finished set.
 * Slow work runs under a load lock per kind (pack, voice, encoder), while lock_ guards just the
 * shared fields and is held briefly. Cloning needs the encoder loaded first, and looks for a
 * projection when that encoder is the shared one.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"

#include <chrono>
#include <cstring>

namespace norvox {
namespace {

namespace names = ModelNames::PocketTTS;
using platform::coreml::MLComputeUnits;
using Clock = std::chrono::steady_clock;

constexpr std::size_t projectionValues = 32768; // 1024 x 32 floats per projection file

// Measured on the steady clock, so a change of the system time cannot distort the logged duration.
std::string secondsSince(Clock::time_point start) {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return platform::decimalText(elapsed.count(), 2);
}

// The repository folder: two levels above the pack folder ("v2.1/<language>").
std::filesystem::path repositoryOf(const std::filesystem::path& languageRoot) {
    // For example, /cache/repo/v2.1/german gives /cache/repo.
    return modelfolder::normalized(languageRoot).parent_path().parent_path();
}

// Decides which warning loadSpeakerProjection() logs when the projection files are missing.
bool isSixLayerPack(PocketTtsLanguage language) { return transformerLayers(language) == 6; }

} // namespace

// Just records the choices; loadIfNeeded() and loadMimiEncoderIfNeeded() act on them later.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits, const ModelHub& hub)
    : logger_(TtsEngineLoggers::loggerFor("PocketTtsModelStore")), language_(language),
      directory_(std::move(directory)), precision_(precision), placement_(placement), computeUnits_(computeUnits),
      hub_(hub) {}

// Callers queue on packLoadLock_, so one of them loads while the rest wait and then find the set
// published. The new set stays local until the last step: a download, load or discovery that
// throws drops it, loaded_ remains empty, and the next call starts again.
void PocketTtsModelStore::loadIfNeeded(const platform::CancellationToken& token) {
    const std::lock_guard loading(packLoadLock_);
    if (PocketTtsModelStore::loaded()) return;
    auto loaded = std::make_shared<Loaded>();
    loaded->languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_, {}, hub_, token);
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + std::string(caseName(precision_)) + ")...");
    const auto models = loader(token);
    if (placement_ == PocketTtsModelPlacement::aneState) {
        loadStatePipeline(*loaded, models);
    } else {
        loadStepModels(*loaded, models);
    }
    // Both pipelines need the constants, so they are read here for either placement and before
    // publishing; constants() relies on that and does not test the field.
    loaded->constants = std::make_shared<const PocketTtsConstantsBundle>(
        PocketTtsConstantsLoader::load(hub_.fileSystem(), loaded->languageRoot));
    logger_.info("PocketTTS constants loaded");
    // lock_ is taken after all the slow work, so getters are not held up while models load.
    const std::lock_guard guard(lock_);
    loaded_ = std::move(loaded);
}

CompiledModelLoader PocketTtsModelStore::loader(const platform::CancellationToken& token) const {
    // Built afresh for each load call because it carries that call's cancellation token.
    return CompiledModelLoader(hub_.fileSystem(), {}, token);
}

// Fills the four separate step models and their key sets. The ane placement swaps in its own
// conditioner and flow LM files, and precision_ matters just for the flow LM file of the other
// branch; the flow decoder and Mimi decoder files are the same for both.
void PocketTtsModelStore::loadStepModels(Loaded& loaded, const CompiledModelLoader& loader) const {
    const auto units = computeUnits_.resolved(placement_);
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const auto start = Clock::now();
    const auto load = [&](std::string_view file, MLComputeUnits modelUnits) {
        auto model = loader.load(loaded.languageRoot, std::string(file), modelUnits);
        logger_.info("Loaded " + std::string(file) + " (computeUnits=" + pocketTtsLabel(modelUnits) + ")");
        return model;
    };
    loaded.condPrefill = load(ane ? names::condPrefillAneFile : names::condPrefillFile, units.conditioner);
    loaded.flowlmStep = load(ane ? names::flowlmStepAneFile : names::flowlmStepFileFor(precision_), units.flowLM);
    loaded.flowDecoder = load(names::flowDecoderFusedFile, units.flowDecoder);
    loaded.mimiDecoder = load(names::mimiDecoderFile, units.mimiDecoder);

    using Kind = PocketTtsLayerKeys::ModelKind;
    const auto layers = transformerLayers(language_);
    // The ane models get keys computed from the layer count and model kind. Otherwise the keys are
    // discovered from the descriptions of the models, so this must come after the loads above.
    if (ane) {
        loaded.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioning);
        loaded.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        loaded.condLayerKeys = PocketTtsLayerKeys::discover(loaded.condPrefill->modelDescription(), Kind::conditioning,
                                                            layers, std::string(names::condPrefill));
        loaded.flowlmLayerKeys = PocketTtsLayerKeys::discover(loaded.flowlmStep->modelDescription(), Kind::flowLM,
                                                              layers, std::string(names::flowlmStep));
    }
    // A decoder whose features cannot be paired throws here, which abandons the whole load before
    // anything is published.
    loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->modelDescription());
    logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
}

// Fills stateModels and the Mimi decoder, and leaves the step model slots and layer keys empty.
// With this placement condStep(), flowlmStep(), flowDecoder() and the throwing layer key getters
// therefore fail even after a successful load, and hasCondPrefill() is false.
void PocketTtsModelStore::loadStatePipeline(Loaded& loaded, const CompiledModelLoader& loader) const {
    // Stands before the loads so that a throw here costs no model loading.
    requireStatePlacementSupport();
    const auto start = Clock::now();
    const auto units = computeUnits_.flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
    // Both models come from the same file and differ just in the function name passed to the
    // loader. The flowLM override sets the compute units for the two of them.
    const auto function = [&](std::string_view name) {
        return loader.load(loaded.languageRoot, std::string(names::pocketStateFile), units, std::string(name));
    };
    loaded.stateModels =
        PocketTtsStateModels{function(names::StateFunction::prefill), function(names::StateFunction::generate)};
    logger_.info("Loaded " + std::string(names::pocketStateFile) +
                 " (functions: prefill, generate; computeUnits=" + pocketTtsLabel(units) + ")");
    const auto mimiUnits = computeUnits_.mimiDecoder.value_or(MLComputeUnits::cpuOnly);
    loaded.mimiDecoder = loader.load(loaded.languageRoot, std::string(names::mimiDecoderFile), mimiUnits);
    loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->modelDescription());
    logger_.info("Loaded " + std::string(names::mimiDecoderFile) + " (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
}

// Returns a shared snapshot: the caller can go on reading it after lock_ is released, since the
// set is const once published.
std::shared_ptr<const PocketTtsModelStore::Loaded> PocketTtsModelStore::loaded() const {
    const std::lock_guard guard(lock_);
    return loaded_;
}

namespace {

// Turns an empty handle into modelNotFound with the given text, and otherwise returns a copy of
// the handle.
template <typename Value> Value present(const Value& value, const char* what) {
    if (!value) throw PocketTTSError::modelNotFound(what);
    return value;
}

} // namespace

// The slot is a pointer to member, so one body serves all the step model getters. No pack loaded
// and a slot this placement leaves empty end in the same error.
PocketTtsModelStore::Model PocketTtsModelStore::loadedModel(Model Loaded::*slot, const char* missing) const {
    const auto set = loaded();
    return present(set ? (*set).*slot : nullptr, missing);
}

// Needs a pack loaded with the aneState placement; the step pipeline leaves stateModels unset.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    const auto set = loaded();
    if (!set || !set->stateModels) throw PocketTTSError::modelNotFound("PocketTTS state models not loaded");
    return *set->stateModels;
}

// Reads the same slot as condPrefill(); the two differ only in the error text.
PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
    return loadedModel(&Loaded::condPrefill, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::condPrefill() const {
    return loadedModel(&Loaded::condPrefill, "PocketTTS cond_prefill model not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
    const auto set = loaded();
    return set && set->condPrefill;
}

// Gives nullopt where condStepLayerKeys() throws, so a caller can probe for the keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    const auto set = loaded();
    return set ? set->condLayerKeys : std::nullopt;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
    return loadedModel(&Loaded::flowlmStep, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
    return loadedModel(&Loaded::flowDecoder, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
    return loadedModel(&Loaded::mimiDecoder, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    const auto set = loaded();
    if (!set) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return set->constants;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    const auto set = loaded();
    if (!set || !set->condLayerKeys)
        throw PocketTTSError::modelNotFound("PocketTTS cond_step layer keys not discovered");
    return *set->condLayerKeys;
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    const auto set = loaded();
    if (!set || !set->flowlmLayerKeys)
        throw PocketTTSError::modelNotFound("PocketTTS flowlm_step layer keys not discovered");
    return *set->flowlmLayerKeys;
}

// mimiKeys is read without a test of its own because both pipelines set it before the set is
// published. A new pipeline must do the same.
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    const auto set = loaded();
    if (!set) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
    return *set->mimiKeys;
}

// This is the language pack folder; repositoryOf() climbs from here to the repository root.
std::filesystem::path PocketTtsModelStore::repoDir() const {
    const auto set = loaded();
    if (!set) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    return set->languageRoot;
}

// Looks in the cache, then again under voiceLoadLock_, and fetches only after both miss. Fetches
// of different voices also queue behind one another. A failed fetch throws before the cache is
// touched, so the next call tries again. A voice not yet cached needs the pack loaded, for its
// folder.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    const auto cached = [&]() -> std::optional<PocketTtsVoiceData> {
        const std::lock_guard guard(lock_);
        if (const auto found = voiceCache_.find(voice); found != voiceCache_.end()) return found->second;
        return std::nullopt;
    };
    if (auto data = cached()) return std::move(*data);
    const std::lock_guard loading(voiceLoadLock_);
    // Another caller may have fetched it while this one waited.
    if (auto data = cached()) return std::move(*data);
    const auto set = loaded();
    if (!set) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, set->languageRoot, hub_);
    // Taken after the fetch, so cache hits on other threads go on meanwhile. The returned copy is
    // made before the guard is released.
    const std::lock_guard guard(lock_);
    return voiceCache_.emplace(voice, std::move(data)).first->second;
}

// Does not need the pack to be loaded: it works from language_ and directory_. The check is
// repeated under encoderLoadLock_ because another caller may have finished loading during the
// wait.
void PocketTtsModelStore::loadMimiEncoderIfNeeded(const platform::CancellationToken& token) {
    const auto isLoaded = [this] {
        const std::lock_guard guard(lock_);
        return mimiEncoder_ != nullptr;
    };
    if (isLoaded()) return;
    const std::lock_guard loading(encoderLoadLock_);
    if (isLoaded()) return;
    const auto units = computeUnits_.mimiEncoder.value_or(MLComputeUnits::cpuAndGPU);
    // Encoder and flag change under one lock, so cloningInputs() cannot pair a new encoder with a
    // stale flag.
    const auto publish = [this](Model encoder, bool packLocal) {
        const std::lock_guard guard(lock_);
        mimiEncoder_ = std::move(encoder);
        mimiEncoderIsPackLocal_ = packLocal;
    };
    const auto models = loader(token);
    // The loader wants folder and file name apart: a/b/encoder is split into a/b and encoder.
    const auto load = [&](const std::filesystem::path& bundle) {
        return models.load(bundle.parent_path(), bundle.filename().string(), units);
    };
    // Other languages try the encoder of their own pack first; if there is none, control falls
    // through to the shared encoder, as it does at once for English.
    if (language_ != PocketTtsLanguage::english) {
        if (const auto own = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_, hub_, token)) {
            logger_.info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
            const auto start = Clock::now();
            publish(load(*own), true);
            logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
            return;
        }
    }
    const auto shared = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, hub_, token);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    publish(load(shared), false);
    logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
    const std::lock_guard guard(lock_);
    return present(mimiEncoder_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// Looks at the disk only and says nothing about whether the encoder is in memory. It is false
// until the pack is loaded, since both candidate paths start from its folder: one file lies inside
// the pack, the other at the repository root.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    const auto set = loaded();
    if (!set) return false;
    return platform::files::exists(hub_.fileSystem(), set->languageRoot / names::mimiEncoderV3File) ||
           platform::files::exists(hub_.fileSystem(), repositoryOf(set->languageRoot) / names::mimiEncoderFile);
}

// The local handles keep encoder and projection alive while cloning runs without a lock. The
// projection pointer is null when none applies or none could be read.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::filesystem::path& audioFile) {
    const auto [encoder, projection] = cloningInputs();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, projection.get(), platform::CancellationToken::none());
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto [encoder, projection] = cloningInputs();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection.get(), platform::CancellationToken::none());
}

// Returns the encoder with the projection that goes with it, reading the projection files on first
// need. Throws modelNotFound if the encoder has not been loaded.
std::pair<PocketTtsModelStore::Model, PocketTtsModelStore::Projection> PocketTtsModelStore::cloningInputs() {
    struct Known {
        Model encoder;
        Projection projection;
        std::shared_ptr<const Loaded> unread; // the pack whose projection is still to be read
    };
    const auto known = [this] {
        const std::lock_guard guard(lock_);
        Known state{present(mimiEncoder_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."), nullptr,
                    nullptr};
        // A pack-local encoder is used without a projection, so nothing is left to read.
        if (mimiEncoderIsPackLocal_) return state;
        state.projection = speakerProjection_;
        // With no pack loaded, unread stays null too, and the caller gets the encoder with a null
        // projection.
        if (!state.projection) state.unread = loaded_;
        return state;
    };
    if (auto state = known(); !state.unread) return {state.encoder, state.projection};
    // Taken only when files must be read, and after known() has released lock_. The state is then
    // asked for again, since another caller may have stored the projection during the wait.
    const std::lock_guard loading(encoderLoadLock_);
    const auto state = known();
    if (!state.unread) return {state.encoder, state.projection};
    auto read = loadSpeakerProjection(state.unread->languageRoot);
    // A failed read is not remembered, so the next cloning call looks for the files again.
    if (!read) return {state.encoder, nullptr};
    auto projection = std::make_shared<const PocketTtsVoiceCloner::SpeakerProjection>(std::move(*read));
    const std::lock_guard guard(lock_);
    speakerProjection_ = projection;
    return {state.encoder, projection};
}

// Needs two files: one at the repository root and one in the constants folder of the pack. The
// second is read only if the first was usable.
std::optional<PocketTtsVoiceCloner::SpeakerProjection>
PocketTtsModelStore::loadSpeakerProjection(const std::filesystem::path& root) const {
    auto pinv = loadFloatBin(repositoryOf(root) / names::encoderRecoverPinvFile);
    auto target = pinv ? loadFloatBin(root / names::constantsBinDir / names::speakerProjWeightFile) : std::nullopt;
    if (pinv && target) return PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*target)};
    const std::string raw(rawValue(language_));
    // English goes without a projection and gets no warning here; for other languages the two
    // warnings below tell the user what is missing.
    if (language_ == PocketTtsLanguage::english) return std::nullopt;
    if (isSixLayerPack(language_)) {
        logger_.warning("PocketTTS live voice cloning for the " + raw + " (6-layer) pack requires the pack-local " +
                        std::string(names::mimiEncoderV3File) +
                        ", which is unavailable — the shared-encoder fallback produces garbled/truncated output "
                        "for this pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
                        raw + "_24l) (#793).");
    } else {
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in "
                        "constants_bin). Live voice cloning will not place the voice correctly until they are "
                        "available (#793).");
    }
    return std::nullopt;
}

// Gives nullopt for a file that cannot be read or has the wrong size; loadSpeakerProjection()
// decides what that means.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const std::filesystem::path& url) const {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::files::readAll(hub_.fileSystem(), url);
    } catch (const std::exception&) {
        // A missing file is an expected case, so a read error is not logged here.
        return std::nullopt;
    }
    // 32768 floats of 4 bytes make 131072 bytes. The exact match also keeps the copy below within
    // the vector.
    if (bytes.size() != projectionValues * sizeof(float)) {
        logger_.warning("PocketTTS projection file " + url.filename().string() + " has " +
                        std::to_string(bytes.size()) + " bytes, expected " +
                        std::to_string(projectionValues * sizeof(float)) + "; ignoring.");
        return std::nullopt;
    }
    std::vector<float> values(projectionValues);
    std::memcpy(values.data(), bytes.data(), bytes.size()); // little-endian host, as the file
    return values;
}

} // namespace norvox
