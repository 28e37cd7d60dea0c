#pragma once

#include "Norvox/Vocabulary/CtcModelVariant.hpp"
#include "Norvox/Vocabulary/CtcModelsOptions.hpp"
#include "Norvox/Vocabulary/CtcVocabulary.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace norvox {

// The Parakeet CTC model pair that vocabulary boosting runs beside the recognizer: the mel
// front end, the audio encoder with its CTC head, the configuration its loader made and the
// token vocabulary, plus the static operations that name, check, download and load a pair's
// folder (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, vocab.json, and tokenizer.json for
// the tokenizer). A value: nothing changes after construction; copies share the loaded models,
// which accept concurrent predictions. The static operations keep no state.
struct CtcModels {
    using Model = std::shared_ptr<const platform::coreml::MLModel>;
    using Options = CtcModelsOptions;

    Model melSpectrogram; // audio -> mel features
    Model encoder;        // mel features -> per-frame CTC logits
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration;
    CtcVocabulary vocabulary; // from vocab.json
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    // The hub the pair was loaded through (null: the standard one), whose file system holds the
    // pair's folder and its tokenizer; must outlive the pair.
    const ModelHub* hub = nullptr;

    platform::files::FileSystem& fileSystem() const { return ModelHub::orStandard(hub).fileSystem(); }

    // <application support>/Norvox/Models/<the variant's folder name>; only named, not made.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // cpuAndNeuralEngine with low-precision GPU accumulation allowed.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> defaultConfiguration();

    // Both bundles and vocab.json exist in `folder` (entries of any kind).
    static bool modelsExist(const std::filesystem::path& folder, platform::files::FileSystem& files);

    // Makes sure the pair is in `to` (none: the default folder) and gives that folder. The hub
    // works on <parent of to>/<the variant's folder name>. Not forced, a folder that passes
    // modelsExist is returned at once; forced, the folder is deleted first, and a folder with
    // another last component is refused (PlatformError EINVAL) before anything is deleted.
    // Each bundle is then fetched and loaded once through the hub with its repair policy; hub
    // errors are thrown unchanged.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force = false, const Options& options = {});
    // Loads both bundles through the hub (which may download and repair), then the vocabulary
    // of `folder`. Throws AsrModelsError::loadingFailed when the hub's map lacks a model, and
    // the hub's, the file layer's and the vocabulary's errors unchanged.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant, const Options& options = {});
    // download(to, variant, false), then load() on the folder it gives.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                     const Options& options = {});
    // Loads the bundles and vocabulary of `folder` without the network; a bundle that does not
    // load is compiled and its compiled copy loaded. A missing bundle throws
    // AsrModelsError::modelNotFound with its short name before the next one is looked at.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant,
                                const Options& options = {});

    // The pieces of vocab.json's bytes: the entries of a JSON object of texts whose keys are
    // whole decimal integers within 64 bits; any other JSON shape gives an empty vocabulary.
    // Text that is not JSON throws PlatformError (Cocoa 3840) naming `path`.
    static CtcVocabulary parseVocabulary(std::string_view bytes, const std::filesystem::path& path = "vocab.json");

private:
    // Reads <folder>/vocab.json; AsrModelsError::modelNotFound("vocab.json", url) when absent.
    static CtcVocabulary loadVocabulary(const std::filesystem::path& folder, platform::files::FileSystem& files);
};

} // namespace norvox
