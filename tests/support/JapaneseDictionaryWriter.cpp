/*
 * Builds the four binary files of a small Japanese dictionary in memory and writes them to a
 * folder. writeJapaneseDictionary() takes a spec, such as the sample one, and runs the byte
 * builders: words and unknown-word templates go through the same lexicon layout, categories become
 * a table per character, and costs become a matrix. The lexicon finds its tokens through a double
 * array that DoubleArrayBuilder makes from sorted keys. Numbers are written low byte first,
 * whatever the host's byte order.
 */
#include "tests/support/JapaneseDictionaryWriter.hpp"

#include "platform/core/Files.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <span>

namespace testsupport::tts {
namespace {

// Bases are positive, so this check matches no parent; the root carries it too, having none.
constexpr std::uint32_t freeCheck = 0xFFFFFFFF;

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A double array over byte keys: the terminal of the node with base b is unit b (check b,
// base -value-1), the child on byte c is unit b + c + 1 (check b).
class DoubleArrayBuilder {
public:
    // The map hands over its keys in byte order, so keys with a common prefix are neighbours and a
    // key comes before its own extensions; place() relies on both. Unit 0 is kept for the root.
    explicit DoubleArrayBuilder(const std::map<std::string, std::int32_t>& keys) : keys_(keys.begin(), keys.end()) {
        units_.push_back({0, freeCheck});
        used_.push_back(true);
        // The right side of an assignment is evaluated first, so units_[0] is looked up after
        // place() has grown the vector.
        if (!keys_.empty()) units_[0].base = place(0, keys_.size(), 0);
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        for (const auto& unit : units_) {
            putU32(out, static_cast<std::uint32_t>(unit.base));
            putU32(out, unit.check);
        }
        return out;
    }

private:
    struct Unit {
        std::int32_t base;
        std::uint32_t check;
    };

    // Places the node for keys_[first, last), which share their first `depth` bytes; returns its base.
    std::int32_t place(std::size_t first, std::size_t last, std::size_t depth) {
        const bool terminal = keys_[first].first.size() == depth;
        std::vector<std::pair<std::uint8_t, std::pair<std::size_t, std::size_t>>> children;
        for (std::size_t i = terminal ? first + 1 : first; i < last;) {
            const auto byte = static_cast<std::uint8_t>(keys_[i].first[depth]);
            auto j = i;
            while (j < last && static_cast<std::uint8_t>(keys_[j].first[depth]) == byte)
                ++j;
            children.push_back({byte, {i, j}});
            i = j;
        }
        // Every node needs a base of its own: a unit's check names its parent by the parent's base.
        while (!isFree(firstFree_))
            ++firstFree_;
        // The search starts where the first needed unit meets the first free one: with firstFree_
        // 5 and a first child byte 2, base 2 puts the child on unit 2 + 2 + 1 = 5. A terminal
        // needs unit b itself, so it starts at firstFree_. Base 0 is ruled out because unit 0 is
        // the root.
        const std::size_t lowest =
            terminal ? firstFree_ : firstFree_ - std::min<std::size_t>(firstFree_, children.front().first + 1);
        auto base = static_cast<std::int32_t>(std::max<std::size_t>(1, lowest));
        while (bases_.contains(base) || !fits(base, terminal, children))
            ++base;
        bases_.insert(base);
        const auto b = static_cast<std::size_t>(base);
        // Storing -value - 1 keeps even value 0 negative (-1), apart from the positive bases of
        // inner nodes; value 770 becomes -771.
        if (terminal) claim(b, -keys_[first].second - 1, static_cast<std::uint32_t>(base));
        for (const auto& [byte, range] : children)
            claim(b + byte + 1, 0, static_cast<std::uint32_t>(base));
        // The recursion waits until every child has its unit; otherwise a grandchild could take a
        // unit this base still needs.
        for (const auto& [byte, range] : children)
            units_[b + byte + 1].base = place(range.first, range.second, depth + 1);
        return base;
    }

    bool isFree(std::size_t index) const { return index >= used_.size() || !used_[index]; }

    bool fits(std::int32_t base, bool terminal,
              const std::vector<std::pair<std::uint8_t, std::pair<std::size_t, std::size_t>>>& children) const {
        const auto b = static_cast<std::size_t>(base);
        if (terminal && !isFree(b)) return false;
        return std::ranges::all_of(children, [&](const auto& child) { return isFree(b + child.first + 1); });
    }

    void claim(std::size_t index, std::int32_t base, std::uint32_t check) {
        if (index >= units_.size()) {
            units_.resize(index + 1, {0, freeCheck});
            used_.resize(index + 1, false);
        }
        units_[index] = {base, check};
        used_[index] = true;
    }

    std::vector<std::pair<std::string, std::int32_t>> keys_;
    std::vector<Unit> units_;
    std::vector<bool> used_;
    std::set<std::int32_t> bases_;
    std::size_t firstFree_ = 1;
};

// Bits 0 to 17 hold a mask with the category's own bit, 18 to 25 its index, 26 to 29 its length,
// 30 group and 31 invoke. KATAKANA in the usual list has index 7, length 2 and both flags, which
// gives 0xC81C0080. An index of 18 or more or a length above 15 would spill into the next field.
std::uint32_t packedInfo(const std::vector<JapaneseCategory>& categories, std::size_t index) {
    const auto& category = categories[index];
    return (1u << index) | static_cast<std::uint32_t>(index) << 18 | category.length << 26 |
           static_cast<std::uint32_t>(category.group) << 30 | static_cast<std::uint32_t>(category.invoke) << 31;
}

} // namespace

// A category's place in the list is its index, and the first one is the fallback for characters
// outside every range, so DEFAULT has to stay in front.
std::vector<JapaneseCategory> usualJapaneseCategories() {
    return {
        {.name = "DEFAULT", .group = true},
        {.name = "SPACE", .group = true, .ranges = {{0x09, 0x0D}, {0x20, 0x20}, {0x3000, 0x3000}}},
        {.name = "KANJI", .length = 2, .ranges = {{0x3005, 0x3005}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}}},
        {.name = "SYMBOL",
         .invoke = true,
         .group = true,
         .ranges = {{0x21, 0x2F},
                    {0x3A, 0x40},
                    {0x5B, 0x60},
                    {0x7B, 0x7E},
                    {0xAB, 0xAB},
                    {0xBB, 0xBB},
                    {0x2010, 0x206F},
                    {0x2600, 0x27BF},
                    {0x3001, 0x3004},
                    {0x3008, 0x303F},
                    {0xFF01, 0xFF0F},
                    {0xFF1A, 0xFF20},
                    {0xFF3B, 0xFF40},
                    {0xFF5B, 0xFF65}}},
        {.name = "NUMERIC", .invoke = true, .group = true, .ranges = {{0x30, 0x39}, {0xFF10, 0xFF19}}},
        {.name = "ALPHA",
         .invoke = true,
         .group = true,
         .ranges = {{0x41, 0x5A}, {0x61, 0x7A}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}}},
        {.name = "HIRAGANA", .group = true, .length = 2, .ranges = {{0x3041, 0x309F}}},
        {.name = "KATAKANA",
         .invoke = true,
         .group = true,
         .length = 2,
         .ranges = {{0x30A1, 0x30FF}, {0x31F0, 0x31FF}}},
    };
}

JapaneseDictionarySpec sampleJapaneseDictionary() {
    JapaneseDictionarySpec spec;
    for (const auto& [surface, feature] : std::vector<std::pair<std::string, std::string>>{
             {"今日", "名詞,キョー,キョウ"},
             {"は", "助詞,ワ,ハ"},
             {"天気", "名詞,テンキ,テンキ"},
             {"学校", "名詞,ガッコー,ガッコウ"},
             {"言っ", "動詞,イッ,イッ"},
             {"て", "助詞,テ,テ"},
             {"日本", "名詞,ニホン,ニホン"},
             {"語", "名詞,ゴ,ゴ"},
             {"東京", "名詞,トーキョー,トウキョウ"},
         })
        spec.words.push_back({.surface = surface, .left = 1, .right = 1, .cost = 100, .feature = feature});
    for (const auto* category : {"DEFAULT", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA"})
        spec.templates.push_back({.surface = category, .left = 1, .right = 1, .cost = 1000, .feature = "*"});
    return spec;
}

std::vector<std::uint8_t> japaneseLexiconBytes(const std::vector<JapaneseToken>& tokens, std::uint32_t contexts,
                                               const std::map<std::string, std::int32_t>& rawValues) {
    auto sorted = tokens;
    // Equal surfaces must be adjacent because one key covers a run of records; the stable sort
    // keeps their given order within it.
    std::ranges::stable_sort(sorted, {}, &JapaneseToken::surface);
    std::map<std::string, std::int32_t> keys;
    std::vector<std::uint8_t> records, features;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto& token = sorted[i];
        // The value packs the run's first index above its count in the low 8 bits: a surface at
        // sorted positions 3 and 4 gets 3 * 256 + 2 = 770. More than 255 equal surfaces would
        // carry into the index.
        auto& value = keys.try_emplace(token.surface, static_cast<std::int32_t>(i << 8)).first->second;
        ++value;
        putU16(records, token.left);
        putU16(records, token.right);
        putU16(records, 0);
        putU16(records, static_cast<std::uint16_t>(token.cost));
        putU32(records, static_cast<std::uint32_t>(features.size()));
        putU32(records, 0);
        features.insert(features.end(), token.feature.begin(), token.feature.end());
        features.push_back(0);
    }
    // Applied last, so a raw value replaces the computed one for the same surface or adds a key
    // without a token.
    for (const auto& [key, value] : rawValues)
        keys[key] = value;
    const auto darts = DoubleArrayBuilder(keys).bytes();
    std::vector<std::uint8_t> out;
    for (const std::uint32_t field :
         {0xEF718F77u, 102u, 0u, static_cast<std::uint32_t>(sorted.size()), contexts, contexts,
          static_cast<std::uint32_t>(darts.size()), static_cast<std::uint32_t>(records.size()),
          static_cast<std::uint32_t>(features.size()), 0u})
        putU32(out, field);
    const std::string charset = "UTF-8";
    out.insert(out.end(), charset.begin(), charset.end());
    // Ten fields of 4 bytes and a charset name padded to 32 bytes make the 72-byte header that the
    // double array follows.
    out.resize(72, 0);
    out.insert(out.end(), darts.begin(), darts.end());
    out.insert(out.end(), records.begin(), records.end());
    out.insert(out.end(), features.begin(), features.end());
    return out;
}

std::vector<std::uint8_t> japaneseCharBytes(const std::vector<JapaneseCategory>& categories) {
    std::vector<std::uint8_t> out;
    putU32(out, static_cast<std::uint32_t>(categories.size()));
    for (const auto& category : categories) {
        auto name = category.name;
        name.resize(32, '\0');
        out.insert(out.end(), name.begin(), name.end());
    }
    // Covers 0 to 0xFFFE, starting with the first category everywhere; ranges then overwrite it, a
    // later category winning an overlap, and parts beyond the table are dropped.
    std::vector<std::uint32_t> map(65535, categories.empty() ? 0 : packedInfo(categories, 0));
    for (std::size_t index = 0; index < categories.size(); ++index) {
        for (const auto& [first, last] : categories[index].ranges) {
            for (auto scalar = first; scalar <= last && scalar < map.size(); ++scalar)
                map[scalar] = packedInfo(categories, index);
        }
    }
    for (const auto packed : map)
        putU32(out, packed);
    return out;
}

std::vector<std::uint8_t>
japaneseMatrixBytes(std::uint16_t left, std::uint16_t right,
                    const std::map<std::pair<std::uint16_t, std::uint16_t>, std::int16_t>& costs) {
    std::vector<std::uint8_t> out;
    putU16(out, left);
    putU16(out, right);
    // Pairs missing from costs stay 0. The first id varies fastest: with left 3, the pair (1, 2)
    // lands in cell 1 + 3 * 2 = 7.
    std::vector<std::int16_t> cells(std::size_t{left} * right, 0);
    for (const auto& [ids, cost] : costs)
        cells.at(ids.first + std::size_t{left} * ids.second) = cost;
    for (const auto cell : cells)
        putU16(out, static_cast<std::uint16_t>(cell));
    return out;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    platform::files::writeAtomically(path, std::as_bytes(std::span(bytes)));
}

void writeJapaneseDictionary(const std::filesystem::path& folder, const JapaneseDictionarySpec& spec) {
    platform::files::createDirectories(folder);
    writeBytes(folder / "sys.dic", japaneseLexiconBytes(spec.words, spec.contexts));
    writeBytes(folder / "unk.dic", japaneseLexiconBytes(spec.templates, spec.contexts));
    writeBytes(folder / "char.bin", japaneseCharBytes(spec.categories));
    writeBytes(folder / "matrix.bin", japaneseMatrixBytes(spec.contexts, spec.contexts, spec.costs));
}

// Overwrites one number in finished bytes, in the order putU32() uses; offset 12 of a lexicon, for
// example, is its token count. at() throws std::out_of_range past the end.
void patchU32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace testsupport::tts
