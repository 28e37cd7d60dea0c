/*
 * Supplies a streaming encoder's caches at both ends of a chunk: zero arrays before the first one,
 * then the arrays found in each encoder output. The caller holds the Caches in between and feeds
 * them back, since nothing is kept here.
 */
#include "Norvox/ASR/TDT/EncoderCacheManager.hpp"

#include "Norvox/ASR/TDT/ArrayFeature.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

namespace norvox {

EncoderCacheManager::Array EncoderCacheManager::createZeroArray(const std::vector<std::int64_t>& shape,
                                                                platform::coreml::MLMultiArrayDataType type) {
    auto array = std::make_shared<platform::coreml::MLMultiArray>(shape, type);
    // Zeroes stand for a stream with no past audio; the explicit fill means the result does not
    // depend on what a new allocation contains.
    resetData(*array, 0);
    return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
    using platform::coreml::MLMultiArrayDataType;
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
    return caches;
}

EncoderCacheManager::Caches
EncoderCacheManager::extractCachesFromOutput(const platform::coreml::MLFeatureProvider& output,
                                             const std::string& channelKey, const std::string& timeKey,
                                             const std::string& lenKey) {
    // The order follows the fields of Caches. All three share one type, so swapped keys would
    // still compile.
    return {arrayFeature(output, channelKey), arrayFeature(output, timeKey), arrayFeature(output, lenKey)};
}

} // namespace norvox
