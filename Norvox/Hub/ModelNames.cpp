/*
 * Turns a repository and an optional variant text into the set of names its folder must hold.
 * getRequiredModelNames is the central switch: it reads the text as the repository needs it, as a
 * precision, a bucket, a key or a bundle name, and calls the family's function. Sets with fixed
 * content are mostly function-local statics handed out by reference, while those that depend on an
 * argument are built on each call. There is no error result: a text that is not recognised leads
 * to a default set, and for a few repositories the text itself is the name.
 */
#include "Norvox/Hub/ModelNames.hpp"

#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"

namespace norvox::ModelNames {

// Copies each view into a string of its own, so the set does not depend on how long the arguments
// live. A name given twice is stored once, and iteration follows string order, not the order of
// the list.
NameSet nameSet(std::initializer_list<std::string_view> names) {
    NameSet set;
    // emplace can build the string from the view. insert would not compile here, because a
    // string_view does not convert to std::string implicitly.
    for (auto name : names)
        set.emplace(name);
    return set;
}

namespace {

// Makes a missing text and an empty one look alike, so the comparisons that use it need no null
// check. LocalVQE::requiredModels and onlyTheVariant test the optional itself, because null has
// its own meaning there.
std::string_view orEmpty(std::optional<std::string_view> variant) { return variant.value_or(std::string_view{}); }

} // namespace

namespace ASR {
const NameSet& requiredModels() {
    // Built on the first call, and the language guarantees that this happens once even when
    // several threads arrive together. The set outlives the call, which is what allows returning a
    // reference; the other static sets below rely on the same rule.
    static const NameSet names = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return names;
}
const NameSet& requiredModelsFused() {
    static const NameSet names = nameSet({preprocessorFile, decoderFile, jointFile});
    return names;
}
// Differs from requiredModels in two of the four names: the encoder follows the precision, and the
// joint is the v3 file.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return nameSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The parameter is unnamed because the answer is the same for each repository.
std::string_view vocabulary(Repo) { return vocabularyFile; }
} // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({melSpectrogramPath, audioEncoderPath});
    return names;
}
} // namespace CTC

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return names;
}
} // namespace TDTJa

namespace ParakeetEOU {
const NameSet& requiredModels() {
    // The vocabulary counts here, so three bundles without vocab.json are not a complete copy. The
    // CTC and TDTJa sets above hold bundles only.
    static const NameSet names = nameSet({encoderFile, decoderFile, jointFile, vocab});
    return names;
}
} // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    // The encoder asked for is the int8 one below "encoder/", not encoderFile. Both the separate
    // decoder and joint and the combined decoder_joint are listed.
    static const NameSet names =
        nameSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return names;
}
} // namespace NemotronStreaming

namespace ParakeetUnified {
// Suffix "70_13_13" with int8 gives "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc",
// the value of streamingEncoderInt8File. Any other precision gets no marker in the name.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + std::string(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
NameSet requiredModels(std::optional<std::string_view> variant) {
    auto names = nameSet({decoderFile, jointDecisionFile, vocab, metadata});
    auto text = orEmpty(variant);
    // Only the start and the end of the text are tested. "offline-fp16" adds
    // parakeet_unified_encoder.mlmodelc, plain "offline" adds the int8 encoder, and any other text
    // or none leaves the four common names.
    if (text.starts_with("offline")) {
        names.emplace(
            offlineEncoderFile(text.ends_with("fp16") ? UnifiedEncoderPrecision::fp16 : UnifiedEncoderPrecision::int8));
    }
    return names;
}
} // namespace ParakeetUnified

namespace NemotronMultilingualStreaming {
const NameSet& requiredModels() {
    // The last three bundles are written as literals because the header has no constants for them,
    // so a rename of one of those is made here.
    static const NameSet names =
        nameSet({preprocessorFile, encoderFile, decoderFile, jointFile, "decoder_joint.mlmodelc",
                 "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
    return names;
}
} // namespace NemotronMultilingualStreaming

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
    auto names = nameSet({preprocessorFile, projectionFile, vocabularyFile});
    // The name chosen for the precision is a bare model name, while the set holds folder names, so
    // the extension is added here and for the decoder below.
    names.insert(std::string(encoderModelName(precision)) + ".mlmodelc");
    names.insert(std::string(decoderModelName(precision)) + ".mlmodelc");
    return names;
}
} // namespace Canary

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return names;
}
// Differs from requiredModels only in the decoder. The switch below does not return this set, so
// callers have to ask for it directly.
const NameSet& requiredModelsLegacy() {
    static const NameSet names = nameSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return names;
}
} // namespace CohereTranscribe

namespace SenseVoice {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({preprocessorFile, encoderFile});
    return names;
}
NameSet requiredModels(std::optional<std::string_view> precision) {
    auto text = orEmpty(precision);
    // The match is exact, so "INT8" gets the default encoder just as a missing text does.
    return nameSet({preprocessorFile, text == "int8"   ? encoderInt8File
                                      : text == "fp32" ? encoderFp32File
                                                       : encoderFile});
}
} // namespace SenseVoice

namespace ParaformerZh {
const NameSet& requiredModels() {
    // Encoder and decoder are both listed in their plain and their int8 form, so a complete copy
    // serves either precision.
    static const NameSet names =
        nameSet({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return names;
}
} // namespace ParaformerZh

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({sileroVadFile});
    return names;
}
} // namespace VAD

namespace CampPlus {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({preprocessorFile, modelFile});
    return names;
}
} // namespace CampPlus

namespace FsmnVad {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({preprocessorFile, scorerFile});
    return names;
}
} // namespace FsmnVad

namespace KesrS1Forms {
const NameSet& requiredModels() {
    static const NameSet names = nameSet({modelFile});
    return names;
}
} // namespace KesrS1Forms

namespace LocalVQE {
// requiredModels compares the caller's text with this key, so a change of format also changes
// which variant texts are recognised.
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return std::string(rawValue(variant)) + "-" + std::string(rawValue(chunk));
}
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
    // Every variant other than v13 gets the v1.2 stem, so a new enumerator needs its own branch
    // here. v13 with chunk "16ms" gives "localvqe-v1.3-4.8M-16ms.mlmodelc".
    std::string stem = variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
    return stem + "-" + std::string(rawValue(chunk)) + ".mlmodelc";
}
NameSet allModels() {
    NameSet names;
    for (auto variant : allLocalVqeVariants) {
        for (auto chunk : allLocalVqeChunks)
            names.insert(modelFile(variant, chunk));
    }
    return names;
}
NameSet requiredModels(std::optional<std::string_view> variant) {
    if (variant) {
        for (auto v : allLocalVqeVariants) {
            for (auto chunk : allLocalVqeChunks) {
                // Keys are built and compared whole, which saves parsing the text. A partial key
                // such as "v1.3" matches none and falls through to the full set, as null does.
                if (variantKey(v, chunk) == *variant) return {modelFile(v, chunk)};
            }
        }
    }
    return allModels();
}
} // namespace LocalVQE

NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    auto text = orEmpty(variant);
    // For repositories where the variant text is itself the bundle's name. The result then holds
    // that single name, and null gives nullopt so that value_or can supply the family's set.
    auto onlyTheVariant = [&](std::string suffix) -> std::optional<NameSet> {
        if (!variant) return std::nullopt;
        return NameSet{std::string(*variant) + suffix};
    };
    // There is no default label, so a compiler that checks enum switches can warn when a new Repo
    // value has no case.
    switch (repo) {
    case Repo::kesrS1Forms: return KesrS1Forms::requiredModels();
    case Repo::vad: return VAD::requiredModels();
    case Repo::localVqe: return LocalVQE::requiredModels(variant);
    case Repo::parakeetV3:
        // A text that names no known precision, or no text, selects int8.
        return ASR::requiredModelsV3(
            parakeetEncoderPrecisionFromRawValue(text).value_or(ParakeetEncoderPrecision::int8));
    case Repo::parakeetRedux:
    case Repo::parakeetUltra:
    // These three combine the plain encoder with the v3 joint, whatever the variant text says.
    case Repo::fennic2: return nameSet({ASR::preprocessorFile, ASR::encoderFile, ASR::decoderFile, ASR::jointV3File});
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::campPlus: return CampPlus::requiredModels();
    case Repo::fsmnVad: return FsmnVad::requiredModels();
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronMultilingual: return NemotronMultilingualStreaming::requiredModels();
    case Repo::diarizer: return text == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::kokoroAne: return KokoroAne::requiredModels();
    case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
    // The empty suffix means that the text must already carry its extension, here and for
    // Nemotron3. The LSEEND cases add ".mlmodelc" themselves, so "x" becomes "x.mlmodelc".
    case Repo::sortformer: return onlyTheVariant("").value_or(Sortformer::requiredModels());
    case Repo::nemotron3Diarization: return onlyTheVariant("").value_or(Nemotron3::requiredAssets());
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3: return onlyTheVariant(".mlmodelc").value_or(LSEEND::requiredModels());
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case Repo::canary1bV2:
        return Canary::requiredModels(canaryPrecisionFromRawValue(text).value_or(CanaryPrecision::int4));
    case Repo::styletts2:
        // A bucket text returns that bucket's two bundles alone, not added to the base set. A
        // caller that needs both has to ask twice and merge.
        if (text == "all") return StyleTTS2::allModels();
        if (text == "t64") return StyleTTS2::bucketModels(64);
        if (text == "t128") return StyleTTS2::bucketModels(128);
        if (text == "t256") return StyleTTS2::bucketModels(256);
        return StyleTTS2::requiredModels();
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    case Repo::neuTts: return NeuTts::requiredModels();
    case Repo::luxtts: return LuxTts::requiredFiles(variant);
    case Repo::tessaryMicro:
    case Repo::tessaryNano: return Tessary::requiredModels();
    case Repo::morvelleInt8:
    case Repo::morvelleFp32: return Morvelle::requiredModels();
    case Repo::chatterbox: return Chatterbox::requiredModels();
    case Repo::chatterboxNano:
        return ChatterboxNano::requiredModels(
            chatterboxNanoOutputCapacityFromRawValue(text).value_or(ChatterboxNanoOutputCapacity::standard));
    }
    // Reached only when repo holds a value without a case above, such as an integer cast to Repo.
    // The result is then an empty set.
    return {};
}

} // namespace norvox::ModelNames
