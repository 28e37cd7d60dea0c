/*
 * Gives each model family its own namespace of name constants and set functions, so that one
 * identifier can stand for different files: encoderFile is "Encoder.mlmodelc" in ASR but
 * "encoder.mlmodelc" in NemotronStreaming. getRequiredModelNames is the common entry for code that
 * knows only a Repo; it picks the namespace, interprets the variant text and returns a set by
 * value. Code that already knows its family uses the constants and the namespace's functions
 * directly. The constants are views of string literals, so they need no set-up at run time and may
 * be kept for the whole run.
 */
#pragma once

#include "Norvox/Hub/CanaryPrecision.hpp"
#include "Norvox/Hub/LocalVqeChunk.hpp"
#include "Norvox/Hub/LocalVqeVariant.hpp"
#include "Norvox/Hub/ParakeetEncoderPrecision.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Hub/UnifiedEncoderPrecision.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The names of every model family's files, relative to a repository's cache folder, and the
// sets a complete local copy must hold. A compiled model is a folder "<name>.mlmodelc"; a
// family's base name is the key its engine uses. The diarization families are in
// ModelNames+Diarization.hpp, the speech-synthesis ones in ModelNames+Speech.hpp.
// Everything here is constant or pure and safe from any thread.
namespace norvox::ModelNames {

using NameSet = std::set<std::string>;

// A set of the given names.
NameSet nameSet(std::initializer_list<std::string_view> names);

// The files a complete copy of `repo` holds, for an optional variant text.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

namespace ASR {
// Names come in pairs, the key and the folder on disk. The folder repeats the key with ".mlmodelc"
// added as an independent literal, so both have to be edited together.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
// The value is "JointDecision", not "Joint". Other families use "Jointerv2", "joint_decision" or
// "joint" for the same identifier, so a key from one namespace does not fit another.
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// Version marks follow no single pattern: "JointDecisionv3" has no underscore while "Encoder_v2"
// has one. Use the constants and do not assemble such names.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The reference points to one shared set that stays alive between calls, so copy it before adding
// or removing names. The same holds for the other functions here that return const NameSet&.
const NameSet& requiredModels();
// Without a separate encoder bundle.
const NameSet& requiredModelsFused();
// Asks for jointV3File in place of jointFile, so a folder complete for requiredModels is not
// complete for this set.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// Gives "parakeet_vocab.json" whatever the argument is. CTC and TDTJa have constants of their own
// for "vocab.json", so this function does not speak for them.
std::string_view vocabulary(Repo repo);
} // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
// Called Path here, yet the value is a bare name at the top level of the repository, like the File
// constants of the other families.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
// Holds the two bundles only. vocabularyPath is not in the set, so code that needs the vocabulary
// has to check for it separately.
const NameSet& requiredModels();
} // namespace CTC

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// For the decoder and the joint the version is part of the key as well as of the folder name,
// though the identifiers do not show it.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
} // namespace TDTJa

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
// A full file name despite the missing "File" in the identifier, so nothing is to be added to it.
// It is a member of requiredModels.
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
} // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
// "encoder/" is a plain folder next to "encoder.mlmodelc", not inside it. This is the encoder that
// requiredModels lists.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const NameSet& requiredModels();
} // namespace NemotronStreaming

namespace ParakeetUnified {
// This name and the fp16 one below equal what streamingEncoderFile builds for the suffix
// "70_13_13". If the pattern in that function changes, these two have to follow.
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
// fp16 is the unmarked form: only int8 shows in the file name, so a name without a precision does
// not mean an unknown one.
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// Returns a string because the name is put together from the suffix, whereas offlineEncoderFile
// can return a view of one of two constants. The suffix is inserted as given, without a check.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
NameSet requiredModels(std::optional<std::string_view> variant);
} // namespace ParakeetUnified

namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// An .mlpackage is Core ML's source form, which must be compiled before it can be loaded.
// requiredModels lists only compiled .mlmodelc folders, so these packages do not count towards a
// complete copy.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
// Unlike in NemotronStreaming, the tokenizer and the metadata are not part of requiredModels here.
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const NameSet& requiredModels();
} // namespace NemotronMultilingualStreaming

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
// The encoder and decoder names have no File partners. requiredModels adds ".mlmodelc" to the name
// that matches the precision.
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Five names: three that do not depend on the precision, then one encoder and one decoder that do.
// getRequiredModelNames passes int4 when the text names no known precision.
NameSet requiredModels(CanaryPrecision precision);
} // namespace Canary

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
// Shares the encoder and the vocabulary with requiredModels, so a folder that is complete for this
// set lacks only the v2 decoder to satisfy the other.
const NameSet& requiredModelsLegacy();
} // namespace CohereTranscribe

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
// The encoder bears the name of the whole model, so there is no "Encoder" to search for in the
// folder.
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Holds the same names as the overload below gives for std::nullopt, but as one shared set and not
// a new one on each call.
const NameSet& requiredModels();
// "int8" and "fp32" pick those encoders; any other text or none the default one.
NameSet requiredModels(std::optional<std::string_view> precision);
} // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Six bundles, with the plain and the int8 forms together, which is why there is no precision
// argument.
const NameSet& requiredModels();
} // namespace ParaformerZh

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
// The stem itself contains dots. Cutting at the first one would leave
// "silero-vad-unified-256ms-v6", so only the final ".mlmodelc" may be stripped to get back to the
// key.
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
} // namespace VAD

namespace CampPlus {
// The files are spelled "CamPlus" while the namespace is CampPlus, so a path made from the
// namespace's name would not match.
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
} // namespace CampPlus

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
// "FsmnVad" is also the beginning of "FsmnVadPreprocessor", so a search by prefix finds both
// models; compare whole names.
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
} // namespace FsmnVad

namespace KesrS1Forms {
inline constexpr std::string_view model = "kesr_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "kesr_s1_forms_fp16_options32.mlmodelc";
const NameSet& requiredModels();
} // namespace KesrS1Forms

namespace LocalVQE {
// Variant raw value + "-" + chunk raw value, e.g. "v1.3-16ms".
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);
// Not the key plus an extension, because the stem has a further part: the key "v1.3-16ms" belongs
// to "localvqe-v1.3-4.8M-16ms.mlmodelc".
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);
// Built anew on each call from every pairing of variant and chunk, so new enumerators join the set
// once they are in the two lists it loops over.
NameSet allModels();
// The one model whose variant key equals the text, else all of them.
NameSet requiredModels(std::optional<std::string_view> variant);
} // namespace LocalVQE

} // namespace norvox::ModelNames
