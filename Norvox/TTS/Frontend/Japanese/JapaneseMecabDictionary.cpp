/*
 * Opens the four MeCab files, checks their structure and answers lookups straight from their
 * bytes. Both constructors run the same checks and then readTables, which copies the category
 * names, notes where the character map starts and compares the context counts of the two lexicons
 * with those of the matrix. The later lookups compute offsets from these stored values, so they
 * depend on the checks having passed. Any mismatch throws modelNotLoaded, which leaves no
 * half-built dictionary behind.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/MappedFileBytes.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace littleEndian = platform::littleEndian;

constexpr std::uint64_t lexiconHeaderSize = 72;
constexpr std::uint32_t lexiconVersion = 102;
constexpr std::size_t categoryNameSize = 32;
// One u32 for each code point from U+0000 to U+FFFE, 65535 in all; charMapScalars must stay equal
// to that count, because charInfo uses it as its bound.
constexpr std::uint64_t charMapSize = std::uint64_t{4} * 65535;
constexpr char32_t charMapScalars = 0xFFFF;
constexpr std::string_view times = "\u00D7";

// Maps `path` and runs `check` on its bytes before anything else is read.
platform::files::MappedFile mapChecked(const std::filesystem::path& path,
                                       void (*check)(std::span<const std::uint8_t>)) {
    platform::files::MappedFile file(path);
    check(asBytes(file));
    return file;
}

[[noreturn]] void refuse(std::string text) { throw KokoroAneError::modelNotLoaded(std::move(text)); }

std::string contexts(std::uint64_t left, std::uint64_t right) {
    return std::to_string(left) + std::string(times) + std::to_string(right);
}

} // namespace

// The spans charData_ and matrix_ view the mappings held in characterFile_ and matrixFile_, so
// those two members must be declared, and thus initialized, before them.
JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / "sys.dic"), unknown_(directory / "unk.dic"),
      characterFile_(mapChecked(directory / "char.bin", validateCharCategories)),
      matrixFile_(mapChecked(directory / "matrix.bin", validateConnectionMatrix)), charData_(asBytes(*characterFile_)),
      matrix_(asBytes(*matrixFile_)) {
    readTables();
}

// The mapping members stay empty here. Both checks must come before readTables, which slices the
// bytes by the count it finds in them.
JapaneseMecabDictionary::JapaneseMecabDictionary(const Views& views)
    : system_(views.system, "sys.dic"), unknown_(views.unknown, "unk.dic"), charData_(views.characters),
      matrix_(views.matrix) {
    validateCharCategories(charData_);
    validateConnectionMatrix(matrix_);
    readTables();
}

void JapaneseMecabDictionary::readTables() {
    const auto count = littleEndian::u32(charData_, 0);
    categoryNames_.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto slot = charData_.subspan(4 + categoryNameSize * k, categoryNameSize);
        // A name that fills all 32 bytes has no NUL; find then returns the end of the slot and the
        // whole slot is the name.
        const auto end = std::ranges::find(slot, std::uint8_t{0});
        categoryNames_.push_back(platform::unicode::sanitizeUtf8(std::string_view(
            reinterpret_cast<const char*>(slot.data()), static_cast<std::size_t>(end - slot.begin()))));
    }
    // With 11 categories the map starts at 4 + 32 * 11 = 356.
    charMapOffset_ = 4 + categoryNameSize * count;
    leftSize_ = littleEndian::u16(matrix_, 0);
    rightSize_ = littleEndian::u16(matrix_, 2);
    // Compares only the declared counts. The ids in single token records are not checked here,
    // which is why connectionCost tests its arguments.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            refuse("MeCab dictionary contexts " + contexts(lexicon->leftSize(), lexicon->rightSize()) +
                   " do not match matrix.bin " + contexts(leftSize_, rightSize_));
    }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    // The map has no slot for U+FFFF or above, so such code points borrow slot 0 instead of
    // reading past the end.
    const std::size_t index = scalar < charMapScalars ? scalar : 0;
    const auto packed = littleEndian::u32(charData_, charMapOffset_ + 4 * index);
    // For example, 0x44080004 unpacks to category set 4, default category 2, unknown length 1,
    // group true and invoke false.
    return {.categorySet = packed & 0x3FFFF,
            .defaultCategory = (packed >> 18) & 0xFF,
            .unknownLength = (packed >> 26) & 0xF,
            .group = ((packed >> 30) & 1) != 0,
            .invoke = ((packed >> 31) & 1) != 0};
}

std::int32_t JapaneseMecabDictionary::connectionCost(std::uint32_t right, std::uint32_t left) const {
    // The matrix's first count bounds the right id of the earlier word and is also the stride, so
    // right is tested against leftSize_ and left against rightSize_. With leftSize_ 3, right 1 and
    // left 2 give cell 1 + 3 * 2 = 7, at byte 18.
    if (right >= leftSize_ || left >= rightSize_) return 0;
    return littleEndian::i16(matrix_, 4 + 2 * (right + std::size_t{leftSize_} * left));
}

void JapaneseMecabDictionary::validateLexicon(std::span<const std::uint8_t> bytes, std::string_view name) {
    const auto prefix = "MeCab dictionary " + std::string(name);
    if (bytes.size() < lexiconHeaderSize) refuse(prefix + " is truncated");
    const auto version = littleEndian::u32(bytes, 4);
    if (version != lexiconVersion)
        refuse(prefix + " has version " + std::to_string(version) + ", expected " + std::to_string(lexiconVersion));
    // Held in 64 bits so that the sum of the header and three u32 sizes below cannot wrap and
    // match a wrong file size.
    const std::uint64_t dsize = littleEndian::u32(bytes, 24);
    const std::uint64_t tsize = littleEndian::u32(bytes, 28);
    const std::uint64_t fsize = littleEndian::u32(bytes, 32);
    const bool anyZero = littleEndian::u32(bytes, 12) == 0 || littleEndian::u32(bytes, 16) == 0 ||
                         littleEndian::u32(bytes, 20) == 0 || dsize == 0 || tsize == 0 || fsize == 0;
    // The double array is read in 8-byte units and the tokens in 16-byte records, so a size that
    // leaves a partial one is refused as well.
    if (anyZero || dsize % 8 != 0 || tsize % 16 != 0) refuse(prefix + " has an empty section");
    const auto expected = lexiconHeaderSize + dsize + tsize + fsize;
    if (bytes.size() != expected)
        refuse(prefix + " is " + std::to_string(bytes.size()) + " bytes, header implies " + std::to_string(expected));
}

void JapaneseMecabDictionary::validateCharCategories(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= 3) refuse("MeCab char.bin is truncated");
    const std::uint64_t count = littleEndian::u32(bytes, 0);
    // The exact size ties the count to the real file length, which also bounds the reserve and the
    // slot loop in readTables.
    if (count == 0 || bytes.size() != categoryNameSize * count + charMapSize + 4)
        refuse("MeCab char.bin is " + std::to_string(bytes.size()) + " bytes with " + std::to_string(count) +
               " categories");
}

void JapaneseMecabDictionary::validateConnectionMatrix(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= 3) refuse("MeCab matrix.bin is truncated");
    const std::uint64_t left = littleEndian::u16(bytes, 0);
    const std::uint64_t right = littleEndian::u16(bytes, 2);
    // Two u16 counts can need more than 32 bits once multiplied and doubled, hence the 64-bit
    // operands.
    if (left == 0 || right == 0 || bytes.size() != 4 + 2 * left * right)
        refuse("MeCab matrix.bin is " + std::to_string(bytes.size()) + " bytes for " + contexts(left, right) +
               " contexts");
}

void JapaneseMecabDictionary::validateAsset(std::string_view name, const std::filesystem::path& path) {
    const platform::files::MappedFile file(path);
    const auto bytes = asBytes(file);
    if (name == "sys.dic" || name == "unk.dic") return validateLexicon(bytes, name);
    if (name == "char.bin") return validateCharCategories(bytes);
    if (name == "matrix.bin") return validateConnectionMatrix(bytes);
    if (bytes.empty()) refuse("Japanese G2P asset " + std::string(name) + " is empty");
}

} // namespace norvox
