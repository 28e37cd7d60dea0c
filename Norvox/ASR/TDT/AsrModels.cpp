/*
 * Maps a model version to the files its bundle is made of, finds and recognises bundle folders,
 * turns down versions the running system is too old for, reads the vocabulary and builds Core ML
 * configurations. The version drives the file tables, the folder lookup and the system check, and
 * the functions keep nothing between calls. getModelFileNames() says which file plays which role
 * while getRequiredModels() says which folders must exist, so a renamed file has to change in
 * both. Vocabulary faults reach the caller as AsrModelsError, with the underlying cause going to
 * the log.
 */
#include "Norvox/ASR/TDT/AsrModels.hpp"

#include "Norvox/ASR/Common/VocabularyJson.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/ASR/TDT/AsrModelsLogger.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <cctype>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;

// Vocabulary files of the real bundles are a few hundred kilobytes; anything far larger is
// refused before it is read whole.
constexpr std::uintmax_t maximumVocabularyBytes = 64u << 20;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for the non-ASCII bytes of a path.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

// This is the same set that getRequiredModels() hands out for v2, here by reference instead of as
// a copy.
const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// Only v3 looks at the precision, which picks its encoder file; the other versions ignore the
// argument. The joint file also differs by version: v2 and tdtCtc110m use JointDecision, while v3,
// redux, ultra and fennic2 use JointDecisionv3.
AsrModels::ModelFileNames AsrModels::getModelFileNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m:
        return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::v3:
        return {std::string(encoderFileName(precision)), "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
                "parakeet_vocab.json"};
    case AsrModelVersion::redux:
    case AsrModelVersion::ultra:
    case AsrModelVersion::fennic2:
        return {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    case AsrModelVersion::tdtJa: return {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
    }
    // Reached only for a value outside the enumerators, and then all four names are empty.
    return {};
}

// The switch has no default label, so a compiler can warn when a new version is added without a
// case here.
std::set<std::string> AsrModels::getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    case AsrModelVersion::redux:
    case AsrModelVersion::ultra:
    case AsrModelVersion::fennic2: break;
    }
    // Shared by the three versions that break out of the switch. The last three names must stay
    // equal to those getModelFileNames() gives for them; the preprocessor is added because that
    // table leaves it out.
    return {preprocessorFileName, "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
}

int AsrModels::hostOperatingSystemMajorVersion() { return platform::OperatingSystemVersion::current().majorVersion; }

// The system version is a parameter so that a caller can check against a number other than the
// host's.
void AsrModels::checkPlatformSupport(AsrModelVersion version, int operatingSystemMajorVersion) {
    const auto displayName = macOS15DisplayName(version);
    // A version without a display name has no such requirement and passes on any system. For one
    // that has a name, 14 throws and 15 passes.
    if (!displayName || operatingSystemMajorVersion >= 15) return;
    throw AsrModelsError::loadingFailed(std::string(*displayName) +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML "
                                        "ops). Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

TokenVocabulary AsrModels::parseVocabulary(const std::filesystem::path& location, platform::files::FileSystem& files) {
    const auto path = location.string();
    std::optional<platform::files::FileStatus> status;
    try {
        // Links are followed so that the size checked below is that of the target file, not of the
        // link.
        status = files.status(location, platform::files::FollowLinks::yes);
    } catch (const platform::PlatformError&) {
        // Taken as missing, as before: the file cannot be reached.
    }
    if (!status) {
        asrModelsLogger().warning("Vocabulary file not found at " + path +
                                  ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(location.filename().string(), location);
    }
    try {
        // The size comes from the status, so an oversized file is refused without being read.
        // Exactly 67108864 bytes still passes and one byte more throws; the length_error is caught
        // below, so the caller sees it as loadingFailed.
        if (status->size > maximumVocabularyBytes) {
            throw std::length_error("the vocabulary file is larger than " +
                                    std::to_string(maximumVocabularyBytes >> 20) + " MB");
        }
        auto vocabulary = vocabularyFromJson(platform::Json::parse(platform::files::readText(files, location)));
        if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " + path);
        // The move is explicit because *vocabulary is not a local variable itself, and returning
        // it plainly would copy the whole table. The size is logged beforehand, while the contents
        // are still in place.
        return std::move(*vocabulary);
    } catch (const AsrModelsError&) {
        // This handler has to stay ahead of the general one, which would replace the "unexpected
        // format" message with the generic parsing failure.
        throw;
    } catch (const std::exception& failure) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + path + ": " +
                                platform::describe(failure));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
}

// The last component of the folder is replaced, not extended: /models/custom leads to the
// version's own folder inside /models.
std::filesystem::path AsrModels::repoPath(const std::filesystem::path& folder, AsrModelVersion version) {
    return modelfolder::hubRoot(folder) / folderName(repository(version));
}

// The search covers the whole path, so a parent directory can decide the version too. With several
// names in one path the earlier table entry wins: /parakeet-tdt-0.6b-v3/parakeet-ultra gives v3.
std::optional<AsrModelVersion> AsrModels::inferredVersion(const std::filesystem::path& folder) {
    const auto path = lowercased(folder.string());
    // The path is lowercased but the keys are not, so a new key must be written in lower case or
    // it can never match.
    const std::pair<AsrModelVersion, const char*> keys[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, "parakeet-tdt-0.6b-v2"},
        {AsrModelVersion::v3, "parakeet-tdt-0.6b-v3"},
        {AsrModelVersion::redux, "parakeet-redux"},
        {AsrModelVersion::ultra, "parakeet-ultra"},
        {AsrModelVersion::fennic2, "fennic-2"},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    for (const auto& [version, key] : keys) {
        if (path.find(key) != std::string::npos) return version;
    }
    return std::nullopt;
}

// Each call builds a new object, so a caller may change its configuration without affecting
// another bundle.
std::shared_ptr<MLModelConfiguration> AsrModels::defaultConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    return configuration;
}

std::shared_ptr<MLModelConfiguration> AsrModels::optimizedConfiguration(bool enableFP16) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(platform::Environment::isSet("CI") ? MLComputeUnits::cpuOnly
                                                                      : MLComputeUnits::cpuAndNeuralEngine);
    // The flag concerns GPU work only, and neither of the units chosen above includes the GPU. It
    // takes effect if the caller later switches to units that do.
    configuration->setAllowLowPrecisionAccumulationOnGPU(enableFP16);
    return configuration;
}

// A value without a name still yields readable text that carries its raw number.
std::string computeUnitsName(MLComputeUnits units) {
    if (const auto name = platform::coreml::name(units)) return std::string(*name);
    return "unknown(" + std::to_string(platform::coreml::rawValue(units)) + ")";
}

} // namespace norvox
