/*
 * Reads the four engine settings from JSON text and writes them back under the same nested keys.
 * Decoding first finds the two section objects and then passes each setting through one range
 * check, so a config is returned only when all four values are valid.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Config.hpp"

#include "platform/core/Json.hpp"

#include <stdexcept>

namespace norvox {
namespace {

// Presence, type and range are tested in that order, so the conversion runs only on an integer and
// each failure names its key. Both limits are inclusive: with max 1024, 1024 passes while 0 and
// 1025 throw.
std::int64_t bounded(const platform::Json& object, const char* key, std::int64_t max) {
    if (!object.is_object() || !object.contains(key))
        throw std::invalid_argument(std::string("missing \"") + key + "\"");
    const auto& value = object.at(key);
    if (!value.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    const auto number = value.get<std::int64_t>();
    if (number < 1 || number > max) {
        throw std::invalid_argument(std::string("\"") + key + "\" " + std::to_string(number) + " is outside 1..." +
                                    std::to_string(max));
    }
    return number;
}

// The returned reference points into `object`, which has to outlive it; decode() keeps the parsed
// root alive for this reason.
const platform::Json& member(const platform::Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key))
        throw std::invalid_argument(std::string("missing \"") + key + "\"");
    return object.at(key);
}

} // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
    const auto root = platform::Json::parse(json);
    const auto& ae = member(root, "ae");
    const auto& ttl = member(root, "ttl");
    Supertonic3Config config;
    config.ae.sampleRate = bounded(ae, "sample_rate", 768000);
    config.ae.baseChunkSize = bounded(ae, "base_chunk_size", 65536);
    config.ttl.chunkCompressFactor = bounded(ttl, "chunk_compress_factor", 1024);
    config.ttl.latentDim = bounded(ttl, "latent_dim", 4096);
    return config;
}

// Values are written without a range check, so decode() accepts the result only if the fields lie
// within its limits.
std::string Supertonic3Config::encode() const {
    return platform::Json{{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
                          {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}}
        .dump();
}

} // namespace norvox
