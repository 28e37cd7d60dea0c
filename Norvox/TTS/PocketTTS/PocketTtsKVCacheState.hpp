#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace norvox::PocketTtsSynthesizer {

// The flow-LM key-value cache between model calls: per layer the joined [2, 1, 512, 16, 64]
// cache (or, split, the [1, 512, 16, 64] key and value caches) and a [1] position counter.
// After a call the arrays are the model's outputs as returned. Copying the record shares the
// arrays (cloneKVCacheState copies them). A plain value; not synchronised: one state serves one
// call at a time.
struct KVCacheState {
    using Arrays = std::vector<std::shared_ptr<platform::coreml::MLMultiArray>>;
    Arrays caches;                 // joined caches, or the key caches when split
    std::optional<Arrays> vCaches; // the value caches; split layout only
    Arrays positions;              // filled positions of each layer, as element 0
};

} // namespace norvox::PocketTtsSynthesizer
