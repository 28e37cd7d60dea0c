/*
 * Finds dictionary words in UTF-8 bytes by walking a double array in place. read validates the
 * bytes and fixes the section offsets that the other methods build on. A search then goes from
 * commonPrefixSearch, which yields packed values, to entries, which expands each value into token
 * records. The caller passes an entry's featureOffset to feature to get its text fields.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabLexicon.hpp"

#include "Norvox/TTS/Frontend/Common/MappedFileBytes.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace littleEndian = platform::littleEndian;

// These sizes must agree with JapaneseMecabDictionary::validateLexicon, which checks the file
// against a 72-byte header and multiples of 8 and 16.
constexpr std::size_t headerSize = 72;
constexpr std::size_t unitSize = 8;
constexpr std::size_t tokenSize = 16;

std::string fieldOrEmpty(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index] == "*") return {};
    return std::string(fields[index]);
}

} // namespace

JapaneseMecabLexicon::JapaneseMecabLexicon(const std::filesystem::path& path) : mapping_(std::in_place, path) {
    read(asBytes(*mapping_), path.filename().string());
}

JapaneseMecabLexicon::JapaneseMecabLexicon(std::span<const std::uint8_t> bytes, std::string_view name) {
    read(bytes, name);
}

void JapaneseMecabLexicon::read(std::span<const std::uint8_t> bytes, std::string_view name) {
    // Must come first, since the header reads below rely on its size check. The sections lie end
    // to end: with dsize 800 and tsize 160 there are 100 units, tokens start at 872, there are 10
    // of them, and features start at 1032.
    JapaneseMecabDictionary::validateLexicon(bytes, name);
    data_ = bytes;
    leftSize_ = littleEndian::u32(bytes, 16);
    rightSize_ = littleEndian::u32(bytes, 20);
    const std::size_t dsize = littleEndian::u32(bytes, 24);
    const std::size_t tsize = littleEndian::u32(bytes, 28);
    dartsUnits_ = dsize / unitSize;
    tokensOffset_ = headerSize + dsize;
    tokenCount_ = tsize / tokenSize;
    featuresOffset_ = tokensOffset_ + tsize;
    featuresLength_ = littleEndian::u32(bytes, 32);
}

JapaneseMecabLexicon::Unit JapaneseMecabLexicon::unit(std::size_t index) const {
    const auto at = headerSize + unitSize * index;
    return {littleEndian::i32(data_, at), littleEndian::u32(data_, at + 4)};
}

// The end of a key is stored in the unit at the node's own index: its check equals that index and
// its negative base carries the value. Children sit at node + byte + 1, so even byte 0 cannot
// collide with it.
bool JapaneseMecabLexicon::isTerminal(std::int64_t node) const {
    if (node < 0 || static_cast<std::uint64_t>(node) >= dartsUnits_) return false;
    const auto u = unit(static_cast<std::size_t>(node));
    return u.check == static_cast<std::uint64_t>(node) && u.base < 0;
}

std::vector<JapaneseMecabLexicon::PrefixMatch>
JapaneseMecabLexicon::commonPrefixSearch(std::span<const std::uint8_t> bytes, std::size_t from) const {
    std::vector<PrefixMatch> matches;
    if (dartsUnits_ == 0) return matches;
    const auto record = [&](std::int64_t node, std::size_t end) {
        if (!isTerminal(node)) return;
        // base is negative here, so -base - 1 lies in [0, INT32_MAX] (widened first for INT32_MIN).
        const auto base = static_cast<std::int64_t>(unit(static_cast<std::size_t>(node)).base);
        matches.push_back({static_cast<std::int32_t>(-base - 1), end - from});
    };
    std::int64_t node = unit(0).base;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        // Recorded before byte i is consumed, so the match covers bytes[from, i).
        record(node, i);
        // From node 5, byte 0xE3 (227) leads to unit 233, which is a child only if its check is 5.
        // The sum is 64-bit so that a large base cannot overflow.
        const std::int64_t next = node + bytes[i] + 1;
        if (node < 0 || next < 0 || static_cast<std::uint64_t>(next) >= dartsUnits_) return matches;
        const auto child = unit(static_cast<std::size_t>(next));
        if (child.check != static_cast<std::uint64_t>(node)) return matches;
        node = child.base;
    }
    // Catches a key that ends exactly with the input. When from lies past the end the loop never
    // runs, and max keeps end - from at 0 instead of wrapping.
    record(node, std::max(from, bytes.size()));
    return matches;
}

std::vector<JapaneseMecabLexicon::Entry> JapaneseMecabLexicon::entries(std::span<const std::uint8_t> bytes,
                                                                       std::size_t from) const {
    std::vector<Entry> found;
    for (const auto& match : commonPrefixSearch(bytes, from)) {
        // The value packs the first token index above an 8-bit count: 0x1203 means 3 tokens
        // starting at index 18.
        const auto first = static_cast<std::size_t>(match.value) >> 8;
        const auto count = static_cast<std::size_t>(match.value) & 0xFF;
        for (std::size_t k = 0; k < count && first + k < tokenCount_; ++k) {
            const auto at = tokensOffset_ + tokenSize * (first + k);
            found.push_back({.byteLength = match.length,
                             .leftID = littleEndian::u16(data_, at),
                             .rightID = littleEndian::u16(data_, at + 2),
                             .cost = littleEndian::i16(data_, at + 6),
                             .featureOffset = littleEndian::u32(data_, at + 8)});
        }
    }
    return found;
}

std::vector<JapaneseMecabLexicon::Entry> JapaneseMecabLexicon::entries(std::string_view exactKey) const {
    const std::span key(reinterpret_cast<const std::uint8_t*>(exactKey.data()), exactKey.size());
    auto found = entries(key, 0);
    // The search also returns shorter keys: for 東京 (6 bytes) it can find 東 (3 bytes), which is
    // dropped here.
    std::erase_if(found, [&](const Entry& entry) { return entry.byteLength != exactKey.size(); });
    return found;
}

JapaneseMecabLexicon::Feature JapaneseMecabLexicon::feature(std::int64_t offset) const {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= featuresLength_) return {};
    const auto area = data_.subspan(featuresOffset_, featuresLength_).subspan(static_cast<std::size_t>(offset));
    // A text without a NUL ends where the feature area ends.
    const auto end = std::ranges::find(area, std::uint8_t{0});
    const auto text = platform::unicode::sanitizeUtf8(
        std::string_view(reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(end - area.begin())));
    std::vector<std::string_view> fields;
    std::string_view rest = text;
    // Stops after three fields, leaving the rest of the text unsplit. The fields are views into
    // text, so text must live until fieldOrEmpty has copied them.
    for (std::size_t comma; fields.size() < 3 && (comma = rest.find(',')) != std::string_view::npos;) {
        fields.push_back(rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
    }
    // With fewer than three commas the remainder is itself the last field: "a,b" gives "a", "b"
    // and an empty third.
    if (fields.size() < 3) fields.push_back(rest);
    return {fieldOrEmpty(fields, 0), fieldOrEmpty(fields, 1), fieldOrEmpty(fields, 2)};
}

} // namespace norvox
