/*
 * Assembles the sets of files that the speech and text-to-phoneme model families need on disk,
 * along with the names that depend on a variant, precision or size bucket. Sets that never change
 * are function-local statics returned by reference, built once on first use; sets that depend on
 * an argument are built for each call and returned by value. Larger sets are mostly made by
 * extending a smaller one, so an edit to a base set reaches those built on it.
 */
#include "Norvox/Hub/ModelNames+Speech.hpp"

#include "platform/core/Environment.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox::ModelNames {
namespace {

// Works on a copy, so the shared static set passed as base stays as it is. The merge moves entries
// over without copying their strings, and a name already in base is kept once.
NameSet united(const NameSet& base, std::initializer_list<std::string_view> extra) {
    auto names = base;
    names.merge(nameSet(extra));
    return names;
}

} // namespace

namespace PocketTTS {
// Only int8 has a step file of its own; any other precision gets the standard one.
std::string_view flowlmStepFileFor(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}
// The same files as the gpu placement below with a precision other than int8.
const NameSet& requiredModels() {
    static const NameSet names =
        nameSet({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    return names;
}
// Precision matters only for the gpu placement; the other two ignore it. In aneState,
// pocketStateFile stands in place of the prefill, step and flow decoder files, which leaves three
// names instead of five.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
    case PocketTtsModelPlacement::gpu:
        return nameSet(
            {condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::ane:
        return nameSet({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState: return nameSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only by a placement value outside the enum.
    return {};
}
} // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
    static const NameSet names =
        nameSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                 fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return names;
}
// Adds the fixed-size T64, T128 and T256 files to the required ones; a caller that needs just one
// size can ask bucketModels.
const NameSet& allModels() {
    static const NameSet names =
        united(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                  fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    return names;
}
// Any size other than 64, 128 or 256 gives an empty set rather than names of files that don't
// exist. For 128 the names are "bert_fp16_t128.mlmodelc" and
// "fused_diffusion_sampler_fp16_t128.mlmodelc". They are spelled out here and not taken from
// constants such as bertT128File, so a renaming must reach both places.
NameSet bucketModels(long t) {
    if (t != 64 && t != 128 && t != 256) return {};
    auto bucket = std::to_string(t);
    return {"bert_fp16_t" + bucket + ".mlmodelc", "fused_diffusion_sampler_fp16_t" + bucket + ".mlmodelc"};
}
} // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
    return names;
}
// The required models without the vector estimator, the one model that changes with the variant;
// requiredFiles(veVariant) starts from this set and adds the matching estimator.
const NameSet& sharedModelFiles() {
    static const NameSet names = nameSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return names;
}
const NameSet& companionFiles() {
    static const NameSet names = nameSet({configFile, unicodeIndexerFile});
    return names;
}
const NameSet& requiredFiles() {
    static const NameSet names = united(requiredModels(), {configFile, unicodeIndexerFile});
    return names;
}
// The bucket always comes before the precision: bucket 128 with suffix "int8" appends
// "_L128_int8". Either part may be absent.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + std::string(*precisionSuffix);
    return name;
}
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    auto file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // Only the plain estimator sits at the top level; as soon as a suffix or bucket is given, the
    // file is looked for under variantsSubdir.
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}
// The prefix of veVariant decides which estimator is added: "dyn-" one file, "ane-" one file per
// bucket. No variant, or text with neither prefix, gets the default estimator.
NameSet requiredFiles(std::optional<std::string_view> veVariant) {
    auto names = sharedModelFiles();
    names.insert(companionFiles().begin(), companionFiles().end());
    auto text = veVariant.value_or(std::string_view{});
    if (veVariant && text.starts_with("dyn-")) {
        // Both prefixes are four characters long, so substr(4) leaves the precision: "dyn-int8"
        // gives "int8" and a file ending in "_int8.mlmodelc".
        names.insert(std::string(variantsSubdir) + "/" + std::string(vectorEstimator) + "_" +
                     std::string(text.substr(4)) + ".mlmodelc");
    } else if (veVariant && text.starts_with("ane-")) {
        // Every bucket is required at once, so a folder lacking one of them is incomplete.
        for (int bucket : aneBuckets) {
            names.insert(std::string(variantsSubdir) + "/" + vectorEstimatorName(text.substr(4), bucket) + ".mlmodelc");
        }
    } else {
        names.emplace(vectorEstimatorFile);
    }
    return names;
}
} // namespace Supertonic3

namespace Tessary {
// For example, 200 frames give "synthesizer_f200.mlmodelc".
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const NameSet& requiredModels() {
    // The lambda runs once, as the static's initialiser, because the set needs a loop over
    // frameBuckets and can't be written as a plain list.
    static const NameSet names = [] {
        NameSet set{std::string(encoderFile)};
        for (int frames : frameBuckets)
            set.insert(synthesizerFile(frames));
        return set;
    }();
    return names;
}
} // namespace Tessary

namespace Morvelle {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({textFile, acousticFile, vocabFile});
    return names;
}
} // namespace Morvelle

namespace LuxTts {
// Upper or lower case and surrounding white space in the setting don't matter. A value that is
// neither of the two known variants is treated as if nothing were set.
std::optional<std::string> variantOverride() {
    auto value = platform::Environment::get("NORVOX_LUXTTS_VARIANT");
    if (!value) return std::nullopt;
    auto text = platform::unicode::lowercased(platform::unicode::trimmed(*value));
    if (text == gpuVariant || text == aneVariant) return text;
    return std::nullopt;
}
// The override is asked for on each call and not kept here, so a caller that needs several paths
// should resolve the variant once and pass it on.
std::string defaultVariant() { return variantOverride().value_or(std::string(gpuVariant)); }
std::string textEncoderFile(std::string_view variant) { return std::string(variant) + "/TextEncoder.mlmodelc"; }
std::string fmDecoderFile(std::string_view variant) { return std::string(variant) + "/FmDecoder.mlmodelc"; }
// An explicit variant wins over the environment and is used as it stands, without a check against
// the known ones. It is settled once in chosen, so encoder and decoder come from the same folder;
// the vocoders, tokens and config don't depend on it.
NameSet requiredFiles(std::optional<std::string_view> variant) {
    std::string chosen = variant ? std::string(*variant) : defaultVariant();
    auto names = nameSet({vocoder282File, vocoder555File, tokensFile, configFile});
    names.insert(textEncoderFile(chosen));
    names.insert(fmDecoderFile(chosen));
    return names;
}
} // namespace LuxTts

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({encoderFile, decoderFile});
    return names;
}
} // namespace MultilingualG2P

namespace G2P {
// The vocabulary counts as required alongside the two models, so a folder holding only those is
// incomplete.
const NameSet& requiredModels() {
    static const NameSet names = nameSet({encoderFile, decoderFile, vocabularyFile});
    return names;
}
} // namespace G2P

namespace KokoroAne {
// The models common to the three language sets below. Those add the vocabulary and a default voice
// each, and only the Zh set also takes g2pwModelZh.
const NameSet& requiredCoreMLModels() {
    static const NameSet names = nameSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return names;
}
NameSet requiredModels() { return united(requiredCoreMLModels(), {vocab, defaultVoiceFile}); }
NameSet requiredModelsZh() { return united(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh}); }
NameSet requiredModelsJa() { return united(requiredCoreMLModels(), {vocab, defaultVoiceFileJa}); }
} // namespace KokoroAne

namespace NeuTts {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({prefillFile, decodeFile, codecFile});
    return names;
}
} // namespace NeuTts

namespace Chatterbox {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return names;
}
// Kept apart from requiredModels, so a caller that needs these files has to ask for them as well.
// A vector keeps the order written here.
const std::vector<std::string>& auxFiles() {
    static const std::vector<std::string> files{std::string(tablesFile), std::string(defaultVoiceFile),
                                                std::string(tokenizerFile)};
    return files;
}
} // namespace Chatterbox

namespace ChatterboxNano {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return names;
}
// The larger capacity swaps only the flow and vocoder files; prefill and decode are the same in
// both sets.
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::standard) return requiredModels();
    return nameSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
}
const std::vector<std::string>& auxFiles() {
    static const std::vector<std::string> files{std::string(tablesFile), std::string(defaultVoiceFile),
                                                std::string(vocabFile), std::string(mergesFile),
                                                std::string(addedTokensFile)};
    return files;
}
} // namespace ChatterboxNano

} // namespace norvox::ModelNames
