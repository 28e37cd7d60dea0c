/*
 * Builds the list of output names through which a model's caches, position counters and step
 * results are reached. One path discovers them from a model description: it sorts outputs into
 * groups by exact shape, orders each group by the numbers in the names, then checks the counts.
 * The other path writes fixed names for the split-cache layout without looking at a model. The
 * name parsers return nothing for a name they cannot read, and sorting puts such names last.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace norvox {
namespace {

using Shape = std::vector<std::int64_t>;

// Shapes are compared whole, so a model with another cache length or head count yields no cache
// outputs and fails the layer count check in discover.
const Shape joinedCacheShape{2, 1, 512, 16, 64};
const Shape positionShape{1};
const Shape transformerShape{1, 1, 1024};
const Shape eosShape{1, 1, 1};

// A decimal integer with an optional sign, the whole text; none otherwise.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1); // from_chars takes "-" but not "+"
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing the end pointer refuses trailing characters such as "12a"; a number too large for
    // 64 bits comes back as an error and also gives none.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

// Numeric order matters once there are ten layers or more: as plain text "position_10" would come
// before "position_2". A name without a number ranks as the largest 64-bit value, and equal ranks
// fall back to the name, so the result does not depend on the order of the outputs.
void PocketTtsLayerKeys::sortByNumber(std::vector<std::string>& names, NumberKey key) {
    const auto rank = [key](const std::string& name) {
        return key(name).value_or(std::numeric_limits<std::int64_t>::max());
    };
    std::ranges::stable_sort(names, [&](const std::string& a, const std::string& b) {
        const auto ra = rank(a);
        const auto rb = rank(b);
        return ra != rb ? ra < rb : a < b;
    });
}

PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Case errorCase, const std::string& description)
    : LocalizedError(description), case_(errorCase) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                     std::int64_t expectedLayers,
                                                                                     std::int64_t actualCaches) {
    return {Case::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                        std::int64_t cacheCount,
                                                                                        std::int64_t positionCount) {
    return {Case::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                        std::to_string(cacheCount) + " cache outputs but " +
                                        std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(const std::string& modelName, bool hasTransformer,
                                                         bool hasEos) {
    const auto word = [](bool flag) { return flag ? std::string("true") : std::string("false"); };
    return {Case::missingFlowLMOutputs, "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                                            word(hasTransformer) + ", eos=" + word(hasEos) + ")"};
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::coreml::MLModelDescription& description, ModelKind kind,
                                                std::int64_t expectedLayers, const std::string& modelName) {
    PocketTtsLayerKeys keys;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const auto& output : description.outputDescriptions) {
        // Outputs that are not multi-arrays have no shape to compare.
        if (!output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        if (shape == joinedCacheShape)
            keys.cacheKeys.push_back(output.name);
        else if (shape == positionShape)
            keys.positionKeys.push_back(output.name);
        else if (shape == transformerShape)
            transformer = output.name;
        else if (shape == eosShape)
            eos = output.name;
    }
    // Both lists are put in layer order separately, so that the same index in each stands for the
    // same layer.
    sortByNumber(keys.cacheKeys, cacheLayerIndex);
    sortByNumber(keys.positionKeys, trailingNumber);
    const auto caches = static_cast<std::int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<std::int64_t>(keys.positionKeys.size());
    // The cache count is checked first. By the time positions are compared, the number of caches
    // equals expectedLayers, which is why that value can be reported as the cache count.
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, expectedLayers, positions);
    // A conditioning model leaves both names empty, even if outputs of those shapes were found.
    if (kind == ModelKind::flowLM) {
        if (!transformer || !eos)
            throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(std::int64_t layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // Set even when there are no layers, because the presence of this list is what marks the split
    // layout.
    keys.vCacheKeys.emplace();
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const std::string index = std::to_string(layer);
        keys.cacheKeys.push_back("new_k_cache" + index);
        keys.vCacheKeys->push_back("new_v_cache" + index);
        keys.positionKeys.push_back("new_position" + index);
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

std::optional<std::int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto separator = name.find('_');
    // A second underscore must close the number: "new_cache_5" has no index, while "new_cache_5_x"
    // does.
    if (separator == std::string_view::npos) return std::nullopt;
    const auto number = parseInteger(name.substr(0, separator));
    if (!number) return std::nullopt;
    // Odd numbers map to consecutive layers: 1 gives 0, 3 gives 1 and 5 gives 2.
    return (*number - 1) / 2;
}

// Scans forward by code point and remembers where the current run of numeric characters began;
// name.size() means no run is open. For "a1b12" the run at 1 is dropped at "b", a new one opens at
// 3, and the result is 12.
std::optional<std::int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view name) {
    std::size_t start = name.size();
    for (const auto range : platform::unicode::codePointRanges(name)) {
        std::size_t offset = range.begin;
        const bool numeric = platform::unicode::hasNumericType(platform::unicode::nextCodePoint(name, offset));
        if (!numeric)
            start = name.size();
        else if (start == name.size())
            start = range.begin;
    }
    if (start == name.size()) return std::nullopt;
    // The numeric test accepts more than ASCII digits, but the parser does not, so a run
    // containing another numeric character gives none.
    return parseInteger(name.substr(start));
}

} // namespace norvox
