/*
 * Reads a language pack's constants and its stored voices into memory, reporting the faults it
 * checks for as LoadError. Constants are raw float files whose sizes are compared with the
 * engine's fixed widths. A voice goes from its filtered name to the file's bytes, then through the
 * safetensors header to a map of tensor descriptions, and only after the layers have been checked
 * against each other are floats copied out. The descriptions hold offsets into the bytes and no
 * data, so they must be used with the very bytes they were parsed from.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/core/SafetensorsHeader.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>

namespace norvox::PocketTtsConstantsLoader {
namespace {

namespace littleEndian = platform::littleEndian;

using platform::SafetensorsHeader;
using platform::coreml::describeShape;
using Wide = SafetensorsHeader::Wide;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view layerPrefix = "transformer.layers.";

// `expected` and `actual` appear only in the invalidSize text; the other cases ignore them. The
// return after the switch serves a value outside the enum.
std::string describe(LoadError::Case errorCase, const std::string& text, std::int64_t expected, std::int64_t actual) {
    switch (errorCase) {
    case LoadError::Case::fileNotFound: return "File not found: " + text;
    case LoadError::Case::invalidSize:
        return text + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")";
    case LoadError::Case::malformed: return text;
    case LoadError::Case::tokenizerLoadFailed: return "Tokenizer load failed: " + text;
    }
    return text;
}

// The parts one after another; messages built inside loops are joined this way.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const auto part : parts)
        text += part;
    return text;
}

// Fits wide numbers into the int64 fields of an error. `parseEntry` also uses it as a range test:
// a value that clamping changes doesn't fit.
std::int64_t clampToInt64(Wide value) {
    return static_cast<std::int64_t>(std::clamp<Wide>(value, std::numeric_limits<std::int64_t>::min(), int64Max));
}

// A JSON number as an integer, a fractional one truncated; none for other values and for
// non-finite numbers. Magnitudes past any file size are clamped to ±2^100.
std::optional<Wide> wideInteger(const platform::Json& value) {
    // Converting a double too large for the integer type is undefined, so it is clamped first.
    // 2^100 is still far beyond int64, so a clamped number goes on to fail the later range checks.
    // For instance 3.9 gives 3, -0.5 gives 0 and 1e300 gives 2^100.
    constexpr double limit = 1267650600228229401496703205376.0; // 2^100
    // Taken before the signed case so that numbers above the int64 maximum keep their value.
    if (value.is_number_unsigned()) return static_cast<Wide>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<Wide>(value.get<std::int64_t>());
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return static_cast<Wide>(std::trunc(std::clamp(number, -limit, limit)));
}

// Copies any range of integers into a vector so that index sets print in the same form as shapes.
template <typename Numbers> std::string listText(const Numbers& numbers) {
    return describeShape(std::vector<std::int64_t>(numbers.begin(), numbers.end()));
}

// Turns one header entry into a tensor whose offset counts from the start of the file. The span is
// validated here, which is what later reads of the bytes depend on.
SafetensorsTensor parseEntry(const std::string& name, const platform::Json& entry, const std::string& label,
                             const SafetensorsHeader& header) {
    const auto fields = SafetensorsHeader::fields(entry);
    if (!fields) throw LoadError::malformed(label + ".safetensors: malformed entry '" + name + "'");
    SafetensorsTensor tensor{fields->dtype, {}, 0, 0};
    for (const auto& dimension : *fields->shape) {
        const auto value = wideInteger(dimension);
        // Comparing with the clamped value rejects dimensions that the cast below would change.
        if (!value || *value != clampToInt64(*value)) {
            throw LoadError::malformed(joined({label, ".safetensors: bad shape for '", name, "'"}));
        }
        tensor.shape.push_back(static_cast<std::int64_t>(*value));
    }
    const auto begin = wideInteger(*fields->begin);
    const auto end = wideInteger(*fields->end);
    if (!begin || !end) throw LoadError::malformed(label + ".safetensors: bad offsets for '" + name + "'");
    const std::string negativeSpan = label + ".safetensors: negative span for '" + name + "'";
    // Works on offsets relative to the data section and in the wide type, so huge header numbers
    // are compared without wrapping. The pastData case likewise adds first and clamps afterwards.
    if (const auto fault = header.spanFault(*begin, *end)) {
        switch (*fault) {
        case SafetensorsHeader::SpanFault::reversed:
            throw LoadError::invalidSize(negativeSpan, clampToInt64(*begin), clampToInt64(*end));
        // A negative begin would put the span inside the header or before the file.
        case SafetensorsHeader::SpanFault::negativeBegin:
            throw LoadError::invalidSize(negativeSpan, 0, clampToInt64(*begin));
        case SafetensorsHeader::SpanFault::pastData:
            throw LoadError::invalidSize(label + ".safetensors: tensor '" + name + "' overflows file",
                                         header.dataStart() + header.dataSize(),
                                         clampToInt64(header.dataStart() + *end));
        }
    }
    // The header counts offsets from the start of the data section. With data starting at 1000,
    // offsets 256 and 512 become byteOffset 1256 and byteCount 256. The span check has already
    // placed both ends inside the data, so the casts keep their values.
    tensor.byteOffset = static_cast<std::int64_t>(header.dataStart() + *begin);
    tensor.byteCount = static_cast<std::int64_t>(*end - *begin);
    return tensor;
}

// The header of a voice file, its faults worded as the loader's.
SafetensorsHeader readHeader(std::span<const std::uint8_t> bytes, const std::string& label) {
    const auto fileSize = static_cast<std::int64_t>(bytes.size());
    try {
        return SafetensorsHeader(bytes);
    } catch (const SafetensorsHeader::Error& error) {
        const auto length = error.headerLength();
        switch (error.fault()) {
        case SafetensorsHeader::Fault::tooSmall:
            // A safetensors file opens with an 8-byte header length, hence 8 as the smallest size.
            throw LoadError::invalidSize(label + ".safetensors: too small", 8, fileSize);
        case SafetensorsHeader::Fault::lengthPastInt64:
            throw LoadError::invalidSize(label + ".safetensors: header length " + std::to_string(length) +
                                             " exceeds Int.max",
                                         int64Max, fileSize);
        case SafetensorsHeader::Fault::lengthPastFile:
            throw LoadError::invalidSize(label + ".safetensors: header overflow", fileSize,
                                         static_cast<std::int64_t>(length));
        case SafetensorsHeader::Fault::notAnObject:
            throw LoadError::malformed(label + ".safetensors: header is not a JSON object");
        }
        // Passes on the original error for a fault that none of the cases handles.
        throw;
    } catch (const platform::Json::exception& error) {
        throw LoadError::malformed(label + ".safetensors: header JSON parse failed: " + error.what());
    }
}

// The layer index of "transformer.layers.<n>.self_attn/cache" or ".../offset"; the suffix says which.
struct LayerName {
    std::int64_t index;
    bool isCache;
};

// "transformer.layers.3.self_attn/cache" gives index 3 with isCache set. A name of any other form
// gives none, and the caller skips that tensor rather than failing.
std::optional<LayerName> layerName(std::string_view name) {
    if (!name.starts_with(layerPrefix)) return std::nullopt;
    name.remove_prefix(layerPrefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = name.substr(0, dot);
    const std::string_view suffix = name.substr(dot);
    if (suffix != ".self_attn/cache" && suffix != ".self_attn/offset") return std::nullopt;
    if (digits.starts_with('+')) digits.remove_prefix(1); // from_chars takes "-" but not "+"
    std::int64_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The number has to use up all the characters before the dot, so "3x" is refused. "-1" does
    // parse, and is turned away later by the check that indices run from 0.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return LayerName{index, suffix == ".self_attn/cache"};
}

// Reads four bytes per value whatever the dtype says, so the caller must have checked for F32. The
// span comes from `parseEntry`, which keeps the read inside the bytes.
std::vector<float> floatsOf(std::span<const std::uint8_t> bytes, const SafetensorsTensor& tensor) {
    return littleEndian::f32Array(bytes, static_cast<std::size_t>(tensor.byteOffset),
                                  static_cast<std::size_t>(tensor.byteCount / 4));
}

const AppLogger& logger() {
    static const AppLogger log("PocketTtsConstantsLoader");
    return log;
}

// The little-endian floats of a raw constants file; 1 to 3 trailing bytes are ignored.
std::vector<float> rawFloats(const std::vector<std::uint8_t>& bytes) {
    return littleEndian::f32Array(bytes, 0, bytes.size() / 4);
}

// The floats of `file` in `folder`; `label` names it in errors.
std::vector<float> readFloats(platform::files::FileSystem& files, const std::filesystem::path& folder,
                              const std::string& file, const std::string& label) {
    // Tested first so that a missing file is reported under its label as fileNotFound, not as a
    // read error of the file system.
    if (!platform::files::exists(files, folder / file)) throw LoadError::fileNotFound(label);
    return rawFloats(platform::files::readAll(files, folder / file));
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(platform::files::FileSystem& files,
                                                              const std::filesystem::path& constants) {
    // Absence is allowed and gives none, but a file that is there with the wrong number of values
    // still fails the whole load.
    if (!platform::files::exists(files, constants / "bos_before_voice.bin")) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail "
                       "until the language pack is updated");
        return std::nullopt;
    }
    auto values = readFloats(files, constants, "bos_before_voice.bin", "bos_before_voice");
    if (values.size() != PocketTtsConstants::embeddingDim) {
        throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim,
                                     static_cast<std::int64_t>(values.size()));
    }
    return values;
}

} // namespace

// The base class is initialised before the members, so `describe` reads `text` before it is moved
// into `text_`.
LoadError::LoadError(Case errorCase, std::string text, std::int64_t expected, std::int64_t actual)
    : LocalizedError(describe(errorCase, text, expected, actual)), case_(errorCase), text_(std::move(text)),
      expected_(expected), actual_(actual) {}

PocketTtsConstantsBundle load(platform::files::FileSystem& files, const std::filesystem::path& packFolder) {
    const auto constants = packFolder / "constants_bin";
    auto bos = readFloats(files, constants, "bos_emb.bin", "bos_emb");
    // Sizes are compared in floats, not bytes: 32 values are a file of 128 bytes.
    if (bos.size() != PocketTtsConstants::latentDim) {
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, static_cast<std::int64_t>(bos.size()));
    }
    auto table = readFloats(files, constants, "text_embed_table.bin", "text_embed_table");
    // Accepts any whole number of rows from one up. A table of 4001 rows holds 4001 * 1024 =
    // 4097024 values.
    if (table.empty() || table.size() % PocketTtsConstants::embeddingDim != 0) {
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim,
                                     static_cast<std::int64_t>(table.size()));
    }
    if (!platform::files::exists(files, constants / "tokenizer.model"))
        throw LoadError::fileNotFound("tokenizer.model");
    const auto model = platform::files::readAll(files, constants / "tokenizer.model");
    // The optional lets the tokenizer be built inside the try and used after it. Past the catch it
    // holds a value, since a failed parse has left the function by then.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(model);
    } catch (const SentencePieceProto::ParseFailure& failure) {
        throw LoadError::tokenizerLoadFailed(SentencePieceProto::describe(failure.error));
    }
    // Read last, so faults in the required files are reported before those of this optional one.
    auto bosBeforeVoice = loadBosBeforeVoiceIfPresent(files, constants);
    logger().info("Loaded PocketTTS constants from " + packFolder.filename().string());
    return {std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

// Drops everything but letters, numbers and underscores, so a name can't carry path separators or
// dots into the file name: "../my voice-1" becomes "myvoice1". Names that differ only in dropped
// characters lead to the same file.
std::string keptVoiceName(const std::string& name) {
    std::vector<char32_t> kept;
    for (char32_t scalar : platform::unicode::codePoints(name)) {
        if (platform::unicode::isLetter(scalar) || platform::unicode::isNumber(scalar) || scalar == U'_') {
            kept.push_back(scalar);
        }
    }
    return platform::unicode::fromCodePoints(kept);
}

PocketTtsVoiceData loadVoice(platform::files::FileSystem& files, const std::string& name,
                             const std::filesystem::path& packFolder) {
    const std::string kept = keptVoiceName(name);
    // With nothing kept, the path would end in a bare ".safetensors". The error shows the name as
    // given, because the filtered one is empty.
    if (kept.empty()) throw LoadError::fileNotFound("invalid voice name: " + name);
    const std::string fileName = kept + ".safetensors";
    const auto path = packFolder / "constants_bin" / fileName;
    if (!platform::files::exists(files, path)) throw LoadError::fileNotFound(fileName);
    auto snapshot = voiceSnapshot(platform::files::readAll(files, path), kept);
    logger().info("Loaded PocketTTS voice '" + kept + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // The first two fields stay empty and zero, as a voice loaded here is carried wholly by its
    // cache snapshot.
    return {{}, 0, std::move(snapshot)};
}

std::map<std::string, SafetensorsTensor> parseSafetensors(std::span<const std::uint8_t> bytes,
                                                          const std::string& fileLabel) {
    const auto header = readHeader(bytes, fileLabel);
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [name, entry] : header.members()) {
        // Members that aren't objects are passed over. `emplace` would keep the first of two
        // entries with the same name.
        if (entry.is_object()) tensors.emplace(name, parseEntry(name, entry, fileLabel, header));
    }
    return tensors;
}

// Collects caches and offsets by layer index, proves that they match and run from 0 without a gap,
// and only then reads data. The order matters, since the later steps index by layer without
// testing again.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::uint8_t> bytes, const std::string& voiceName) {
    const std::string label = voiceName + ".safetensors: ";
    std::map<std::int64_t, SafetensorsTensor> caches;
    std::map<std::int64_t, SafetensorsTensor> offsets;
    for (auto& [name, tensor] : parseSafetensors(bytes, voiceName)) {
        // Two spellings of one index, such as "03" and "3", land in the same slot, where the later
        // in name order replaces the earlier.
        if (const auto layer = layerName(name)) (layer->isCache ? caches : offsets)[layer->index] = std::move(tensor);
    }
    // Has to come before `caches.begin()` is dereferenced below. A file with offsets but no caches
    // ends here too.
    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);

    std::set<std::int64_t> cacheIndices;
    std::set<std::int64_t> offsetIndices;
    for (const auto& entry : caches)
        cacheIndices.insert(entry.first);
    for (const auto& entry : offsets)
        offsetIndices.insert(entry.first);
    // Equal sets mean that each cache has its offset, so `offsets.at(index)` in the last loop
    // can't throw.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                                   ", offsets: " + listText(offsetIndices) + ")");
    }
    // The set is in ascending order, so the first index that differs from the count marks the gap.
    // Indices 0, 1, 3 stop at 3 with expected 2 and actual 3.
    std::int64_t expected = 0;
    for (const auto index : cacheIndices) {
        if (index != expected) {
            throw LoadError::invalidSize(
                label + "layer indices not contiguous (gap at " + std::to_string(expected) + ")", expected, index);
        }
        ++expected;
    }

    // Layer 0 sets the pattern for the rest. Four of the five dimensions are fixed; only the third
    // may vary between voices, and it becomes cacheSeqLen.
    const auto& firstShape = caches.begin()->second.shape;
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64) {
        throw LoadError::malformed(label + "unexpected cache shape " + describeShape(firstShape));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        // The snapshot has a single cacheSeqLen for all layers, so a layer of another length
        // couldn't be described by it.
        if (cache.shape != firstShape) {
            throw LoadError::malformed(joined({label, "cache shape mismatch at layer ", layer, " (",
                                               describeShape(cache.shape), " vs ", describeShape(firstShape), ")"}));
        }
        // `floatsOf` doesn't look at the dtype, so values of another type would be misread as
        // floats without this test.
        if (cache.dtype != "F32") {
            throw LoadError::malformed(joined({label, "layer ", layer, " cache dtype ", cache.dtype, " (want F32)"}));
        }
        const auto& offset = offsets.at(index);
        // A span under 8 bytes would be read past its end.
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1} || offset.byteCount < 8) {
            throw LoadError::malformed(joined({label, "layer ", layer, " offset shape/dtype unexpected (",
                                               describeShape(offset.shape), ", ", offset.dtype, ")"}));
        }
        const auto position = littleEndian::i64(bytes, static_cast<std::size_t>(offset.byteOffset));
        // The map yields indices in ascending order from 0, so the position in `layers` is the
        // layer number. The snapshot owns its floats and no longer needs `bytes`.
        snapshot.layers.push_back({floatsOf(bytes, cache), position});
    }
    return snapshot;
}

} // namespace norvox::PocketTtsConstantsLoader
