/*
 * Reads the model's JSON configuration into checked sizes and writes it back. Decoding indexes the
 * keys under their camel-case names, fetches the fields with a range check each, and finally tests
 * the products that later size queues and tensors. A violation ends in an initializationFailed
 * error whose text names the key or the product at fault, so no partly filled metadata is
 * returned.
 */
#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "platform/core/Json.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <optional>

namespace norvox {
namespace {

using platform::Json;

// Being noreturn, it lets callers use a value right after the check that guards it.
[[noreturn]] void fail(const std::string& detail) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND config: " + detail);
}

// "enc_n_layers" -> "encNLayers"; an underscore not followed by a letter stays.
std::string fromSnakeCase(const std::string& key) {
    std::string converted;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Zero stands for the end of the key, so a trailing underscore is kept. The unsigned
        // conversion matters because isalpha is undefined for negative char values.
        const auto next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
        if (key[i] == '_' && std::isalpha(next)) {
            converted += static_cast<char>(std::toupper(next));
            ++i;
        } else {
            converted += key[i];
        }
    }
    return converted;
}

// "encNLayers" -> "enc_n_layers", the key as the config file writes it.
std::string toSnakeCase(std::string_view field) {
    std::string key;
    for (char c : field) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            key += '_';
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            key += c;
        }
    }
    return key;
}

// Looks values up by camel-case name, whichever way the JSON spells them: chunk_size and chunkSize
// reach the same entry, and if both occur the one visited later wins. It stores pointers into the
// JSON object, which must outlive it.
class Fields {
public:
    explicit Fields(const Json& object) {
        for (const auto& [key, value] : object.items())
            values_[fromSnakeCase(key)] = &value;
    }

    const Json& at(std::string_view field) const {
        auto found = values_.find(std::string(field));
        if (found == values_.end()) fail("missing key " + toSnakeCase(field));
        return *found->second;
    }

    std::int64_t size(std::string_view field, std::int64_t least) const {
        const auto& value = at(field);
        // A number written as 5.0 is refused too, because it parses as floating point.
        if (!value.is_number_integer()) fail(toSnakeCase(field) + " is not a whole number");
        // Must precede the signed read: 18446744073709551615 would turn into -1 there, and the
        // message would report that number instead.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(LSEENDMetadata::largestSize)) {
            fail(toSnakeCase(field) + " is out of range");
        }
        const auto number = value.get<std::int64_t>();
        if (number < least || number > LSEENDMetadata::largestSize) {
            fail(toSnakeCase(field) + " must be in [" + std::to_string(least) + ", " +
                 std::to_string(LSEENDMetadata::largestSize) + "], got " + std::to_string(number));
        }
        return number;
    }

    float duration(std::string_view field) const {
        const auto& value = at(field);
        if (!value.is_number()) fail(toSnakeCase(field) + " is not a number");
        const auto number = value.get<double>();
        // Whole numbers are accepted as well, and 3600 itself still passes.
        if (!std::isfinite(number) || number <= 0 || number > 3600) {
            fail(toSnakeCase(field) + " must be a positive number of seconds");
        }
        return static_cast<float>(number);
    }

private:
    std::map<std::string, const Json*> values_;
};

// a × b × c when it is at most LSEENDMetadata::largestProduct, else none.
std::optional<std::int64_t> boundedProduct(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t ab = 0, abc = 0;
    // Overflow is tested at both steps, because a wrapped product could look small enough to pass
    // the limit. Callers with two factors pass 1 as the third.
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
    if (abc > LSEENDMetadata::largestProduct) return std::nullopt;
    return abc;
}

// The audio and feature sizes the front end derives stay countable in 32 bits.
void requireCountableChunks(const LSEENDMetadata& m) {
    const auto limit = std::to_string(LSEENDMetadata::largestProduct);
    if (!boundedProduct(m.subsampling, m.chunkSize, m.hopLength)) {
        fail("subsampling x chunk_size x hop_length (samples per chunk) exceeds " + limit);
    }
    // The delay product is checked on its own first, since it enters a sum; the short circuit
    // below keeps an empty result from being dereferenced. With hopLength 80, contextSize 7,
    // convDelay 9 and subsampling 10 the tested value is 80 x 97 = 7760.
    const auto delayed = boundedProduct(m.convDelay, m.subsampling, 1);
    if (!delayed || !boundedProduct(m.hopLength, m.contextSize + *delayed, 1)) {
        fail("hop_length x (context_size + conv_delay x subsampling) (closing silence) exceeds " + limit);
    }
    if (!boundedProduct(m.melFrames(), m.nMels, 1)) fail("the feature chunk of n_mels bands exceeds " + limit);
}

} // namespace

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    // With exceptions turned off, malformed text comes back as a discarded value, so it is
    // reported as the same error type as the other failures. Keys that no field asks for are
    // ignored.
    const auto root = Json::parse(json, nullptr, false);
    if (root.is_discarded()) fail("malformed JSON");
    if (!root.is_object()) fail("not a JSON object");
    const Fields fields(root);
    LSEENDMetadata metadata;
    metadata.chunkSize = fields.size("chunkSize", 1);
    metadata.frameDurationSeconds = fields.duration("frameDurationSeconds");
    metadata.maxSpeakers = fields.size("maxSpeakers", 1);
    metadata.sampleRate = fields.size("sampleRate", 1);
    metadata.maxNspks = fields.size("maxNspks", 1);
    metadata.hopLength = fields.size("hopLength", 1);
    metadata.winLength = fields.size("winLength", 1);
    metadata.nMels = fields.size("nMels", 1);
    // Zero is valid here and for convDelay. Without a delay the decoder mask is all ones and no
    // chunk has warm-up frames.
    metadata.contextSize = fields.size("contextSize", 0);
    metadata.subsampling = fields.size("subsampling", 1);
    metadata.convDelay = fields.size("convDelay", 0);
    metadata.nUnits = fields.size("nUnits", 1);
    metadata.nHeads = fields.size("nHeads", 1);
    metadata.encNLayers = fields.size("encNLayers", 1);
    metadata.decNLayers = fields.size("decNLayers", 1);
    metadata.convKernelSize = fields.size("convKernelSize", 1);
    if (metadata.nHeads > metadata.nUnits) {
        fail("n_heads " + std::to_string(metadata.nHeads) + " exceeds n_units " + std::to_string(metadata.nUnits));
    }
    // Runs last because it multiplies fields that must already be set and within range.
    requireCountableChunks(metadata);
    return metadata;
}

// Writes camel-case keys, which decode() accepts unchanged because they contain no underscores.
std::string LSEENDMetadata::encode() const {
    Json json = {{"chunkSize", chunkSize},     {"frameDurationSeconds", frameDurationSeconds},
                 {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
                 {"maxNspks", maxNspks},       {"hopLength", hopLength},
                 {"winLength", winLength},     {"nMels", nMels},
                 {"contextSize", contextSize}, {"subsampling", subsampling},
                 {"convDelay", convDelay},     {"nUnits", nUnits},
                 {"nHeads", nHeads},           {"encNLayers", encNLayers},
                 {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize}};
    return json.dump();
}

// The smallest power of two that holds the window: 200 gives 256, 256 stays 256. A window length
// that is not positive gives 0.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t size = 1;
    while (size < winLength)
        size *= 2;
    return size;
}

} // namespace norvox
