/*
 * Turns the three binary tables of the segmentation model into an object and back. load reads the
 * files and passes their bytes to parse, which checks a table's size before taking values from it
 * and throws at the first fault, so a caller gets a complete object or none. encoded writes the
 * same layouts from the object. Values are doubles in memory but 32-bit floats in the bytes, in
 * both directions.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinJiebaHmmTables.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/LittleEndian.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace norvox {
namespace {

namespace littleEndian = platform::littleEndian;

// A 4-byte code point and four 4-byte floats: 4 + 4 * 4 = 20.
constexpr std::size_t recordSize = 20;

double floatAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<double>(std::bit_cast<float>(littleEndian::u32(bytes, offset)));
}

// Lowest byte first, whatever the host's byte order: 0x4E00 goes out as 00 4E 00 00.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putFloat(std::vector<std::uint8_t>& out, double value) {
    putU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

void requireSize(std::span<const std::uint8_t> data, const char* name, std::size_t expected) {
    if (data.size() != expected)
        throw MandarinJiebaHmmTablesLoadError::wrongSize(name, static_cast<std::int64_t>(expected),
                                                         static_cast<std::int64_t>(data.size()));
}

// Surrogates (U+D800 to U+DFFF) are code points but no characters, so they cannot become a UTF-8
// key.
bool isScalarValue(std::uint32_t codePoint) {
    return codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

} // namespace

// Checks nothing: an emission row must hold four values, or encoded() writes a record of another
// length.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit)
    : start_(start), trans_(trans), emit_(std::move(emit)) {}

MandarinJiebaHmmTables MandarinJiebaHmmTables::parse(std::span<const std::uint8_t> startData,
                                                     std::span<const std::uint8_t> transData,
                                                     std::span<const std::uint8_t> emitData) {
    requireSize(startData, "start", 16);
    Row start{};
    for (std::size_t s = 0; s < 4; ++s)
        start[s] = floatAt(startData, 4 * s);
    requireSize(transData, "trans", 64);
    std::array<Row, 4> trans{};
    // Row-major, 16 bytes a row: from 2, to 1 is read at 16 * 2 + 4 * 1 = 36.
    for (std::size_t from = 0; from < 4; ++from) {
        for (std::size_t to = 0; to < 4; ++to)
            trans[from][to] = floatAt(transData, 16 * from + 4 * to);
    }
    // Empty data passes this test and gives an empty emission table.
    if (emitData.size() % recordSize != 0)
        throw LoadError::truncated("emit (size not a multiple of " + std::to_string(recordSize) + ")");
    Emissions emit;
    emit.reserve(emitData.size() / recordSize);
    for (std::size_t at = 0; at < emitData.size(); at += recordSize) {
        const auto codePoint = littleEndian::u32(emitData, at);
        if (!isScalarValue(codePoint)) throw LoadError::truncated("emit codepoint U+" + hex(codePoint));
        std::vector<double> row(4);
        for (std::size_t s = 0; s < 4; ++s)
            row[s] = floatAt(emitData, at + 4 + 4 * s);
        // A repeated code point replaces the row of the earlier record.
        emit[platform::unicode::fromCodePoints({static_cast<char32_t>(codePoint)})] = std::move(row);
    }
    return {start, trans, std::move(emit)};
}

// All three files are read before parsing starts, so an unreadable emission file is reported ahead
// of a wrong size in the start table.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(platform::files::FileSystem& files,
                                                    const std::filesystem::path& directory) {
    const auto start = platform::files::readAll(files, directory / "jieba_hmm_start.bin");
    const auto trans = platform::files::readAll(files, directory / "jieba_hmm_trans.bin");
    const auto emit = platform::files::readAll(files, directory / "jieba_hmm_emit.bin");
    return parse(start, trans, emit);
}

MandarinJiebaHmmTables::Files MandarinJiebaHmmTables::encoded() const {
    Files files;
    for (const auto value : start_)
        putFloat(files.start, value);
    for (const auto& row : trans_) {
        for (const auto value : row)
            putFloat(files.trans, value);
    }
    // The pointers refer to rows inside emit_, which stays unchanged while this const method runs.
    std::vector<std::pair<char32_t, const std::vector<double>*>> records;
    for (const auto& [character, row] : emit_) {
        // A record has room for one scalar: a longer key goes out under its first, an empty key as
        // U+0000.
        const auto scalars = platform::unicode::codePoints(character);
        records.emplace_back(scalars.empty() ? U'\0' : scalars.front(), &row);
    }
    // The map's iteration order is unspecified; sorting keeps it from deciding the order of
    // records with different scalars.
    std::ranges::sort(records, {}, &std::pair<char32_t, const std::vector<double>*>::first);
    for (const auto& [scalar, row] : records) {
        putU32(files.emit, static_cast<std::uint32_t>(scalar));
        for (const auto value : *row)
            putFloat(files.emit, value);
    }
    return files;
}

} // namespace norvox
