/*
 * Turns a phoneme string into the token id list of the first model stage. load checks that the
 * file exists and hands its text to parse, which filters the JSON members into the symbol map.
 * encode then walks a string scalar by scalar through that map and frames the result with the
 * start and end ids. Members and scalars that don't fit are skipped silently, while a bad top
 * level or an overlong string throws.
 */
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace norvox {
namespace {

using platform::Json;

// The id a member's value stands for: an integral number (3 and 3.0 alike) within the signed
// 32-bit range; nothing for text, booleans, fractions and ids beyond the range.
std::optional<std::int32_t> tokenId(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned numbers also count as integers, so they are split off first; read as signed, a
        // value above the 64-bit signed maximum would wrap and could pass the range test.
        // 3000000000 exceeds 2147483647 and yields nothing.
        if (value.is_number_unsigned()) {
            const auto id = value.get<std::uint64_t>();
            if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
            return static_cast<std::int32_t>(id);
        }
        const auto id = value.get<std::int64_t>();
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(id);
    }
    if (value.is_number_float()) {
        const auto id = value.get<double>();
        // NaN and infinities go first, then fractions: 2.5 truncates to 2 and is refused, 3.0
        // equals its truncation and passes.
        if (!std::isfinite(id) || id != std::trunc(id)) return std::nullopt;
        // Both 32-bit limits are exact as doubles, so whatever passes this test converts without
        // undefined behaviour.
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(id);
    }
    return std::nullopt;
}

} // namespace

KokoroAneVocab KokoroAneVocab::load(platform::files::FileSystem& files, const std::filesystem::path& path) {
    if (!platform::files::exists(files, path)) throw KokoroAneError::vocabMissing(path);
    return parse(platform::files::readText(files, path), path);
}

KokoroAneVocab KokoroAneVocab::parse(std::string_view json, const std::filesystem::path& path) {
    const auto payload = Json::parse(json);
    if (!payload.is_object()) throw KokoroAneError::vocabParseFailed(path, "expected top-level JSON object");
    Map map;
    map.reserve(payload.size());
    for (const auto& [key, value] : payload.items()) {
        if (platform::unicode::graphemeCount(key) != 1) continue;
        if (const auto id = tokenId(value)) map.insert_or_assign(key, *id);
    }
    return KokoroAneVocab(std::move(map));
}

std::size_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
    return platform::unicode::codePointCount(phonemes);
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto count = phonemeLength(phonemes);
    // The limit applies to the scalars of the whole input, before lookup, so a string of unknown
    // symbols can still be too long.
    if (count > static_cast<std::size_t>(KokoroAneConstants::maxPhonemeLength))
        throw KokoroAneError::phonemeSequenceTooLong(static_cast<std::int64_t>(count));
    std::vector<std::int32_t> ids;
    ids.reserve(count + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    std::size_t offset = 0;
    while (offset < phonemes.size()) {
        const auto start = offset;
        // Advances offset past one scalar, so start to offset spans exactly its UTF-8 bytes, the
        // form in which the map stores its keys.
        platform::unicode::nextCodePoint(phonemes, offset);
        if (const auto found = map_.find(std::string(phonemes.substr(start, offset - start))); found != map_.end())
            ids.push_back(found->second);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

} // namespace norvox
