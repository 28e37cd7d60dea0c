#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvox {

// Makes the zero-filled cache arrays that cache-aware streaming encoders carry from chunk to
// chunk, and reads the updated caches from an encoder output. Stateless.
struct EncoderCacheManager {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct CacheConfig {
        std::vector<std::int64_t> channelShape; // channel cache, float32
        std::vector<std::int64_t> timeShape;    // time cache, float32
        std::vector<std::int64_t> lenShape;     // cache length, int32
    };
    struct Caches {
        Array channel;
        Array time;
        Array len;
    };

    // A new array of the shape and type, every element zero; throws the allocation error.
    static Array createZeroArray(const std::vector<std::int64_t>& shape, platform::coreml::MLMultiArrayDataType type);
    // The three caches, made in the order channel, time, length; the first failure is thrown.
    static Caches createInitialCaches(const CacheConfig& config);
    // The arrays of the three features; an entry is null when the feature is missing or not an array.
    static Caches extractCachesFromOutput(const platform::coreml::MLFeatureProvider& output,
                                          const std::string& channelKey, const std::string& timeKey,
                                          const std::string& lenKey);
};

} // namespace norvox
