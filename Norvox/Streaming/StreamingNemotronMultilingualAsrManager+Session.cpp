#include "Norvox/ASR/TDT/ASRError.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>

namespace norvox {

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
    const std::lock_guard lock(mutex_);
    const auto id = config_->promptId(language);
    language_.currentPromptId = static_cast<std::int32_t>(id);
    language_.currentLanguageCode = language;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + language.value_or("auto"));
    if (language_.useForcedPrefix) applyForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const std::lock_guard lock(mutex_);
    language_.useForcedPrefix = enabled;
    logger_.info(enabled ? "Forced prefix enabled" : "Forced prefix disabled");
    if (enabled) applyForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const std::lock_guard lock(mutex_);
    return language_.useForcedPrefix;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    if (promptId < std::numeric_limits<std::int32_t>::min() || promptId > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("Prompt id " + std::to_string(promptId) + " does not fit 32 bits");
    }
    const std::lock_guard lock(mutex_);
    language_.currentPromptId = static_cast<std::int32_t>(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const std::lock_guard lock(mutex_);
    return language_.currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const std::lock_guard lock(mutex_);
    return language_.firstDetectedLanguage;
}

} // namespace norvox
