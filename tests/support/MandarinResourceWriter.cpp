/*
 * Serialises pinyin dictionaries into packed byte records and writes sample segmentation tables to
 * disk. The records follow each other without a header, padding or total count, so a reader finds
 * the next one only through the lengths in the current one. Records keep the order of the input
 * list, and duplicates are written as they come.
 */
#include "tests/support/MandarinResourceWriter.hpp"

#include "platform/core/Files.hpp"

#include <span>

namespace testsupport::tts {
namespace {

// The count and each length take one byte. Lengths are in bytes, not characters, and a value above
// 255 would wrap and break the record, so callers must stay below that.
void putReadings(std::vector<std::uint8_t>& out, const std::vector<std::string>& readings) {
    out.push_back(static_cast<std::uint8_t>(readings.size()));
    for (const auto& reading : readings) {
        out.push_back(static_cast<std::uint8_t>(reading.size()));
        out.insert(out.end(), reading.begin(), reading.end());
    }
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    platform::files::writeAtomically(path, std::as_bytes(std::span(bytes)));
}

} // namespace

std::vector<std::uint8_t> pinyinSinglesBytes(const PinyinSingles& singles) {
    std::vector<std::uint8_t> out;
    for (const auto& [codePoint, readings] : singles) {
        // Low byte first: U+4E00 becomes 00 4E 00 00.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(codePoint >> shift));
        putReadings(out, readings);
    }
    return out;
}

std::vector<std::uint8_t> pinyinPhrasesBytes(const PinyinPhrases& phrases) {
    std::vector<std::uint8_t> out;
    for (const auto& [key, readings] : phrases) {
        // The key length is also low byte first, so 300 bytes are written as 2C 01; it must fit 16
        // bits.
        out.push_back(static_cast<std::uint8_t>(key.size()));
        out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
        out.insert(out.end(), key.begin(), key.end());
        putReadings(out, readings);
    }
    return out;
}

norvox::MandarinJiebaHmmTables sampleJiebaTables() {
    // Stands for an impossible start or transition, so low that no real path can win through it.
    constexpr double never = norvox::MandarinJiebaHmmTables::unknownCharLogProb;
    // Rows and columns B, M, E, S.
    const norvox::MandarinJiebaHmmTables::Row start{-0.26, never, never, -1.47};
    const std::array<norvox::MandarinJiebaHmmTables::Row, 4> trans{{
        {never, -0.92, -0.51, never},
        {never, -1.26, -0.33, never},
        {-0.59, never, never, -0.81},
        {-0.72, never, never, -0.67},
    }};
    // The values favour the wanted cuts. For 北京 the path B, E scores -0.26 - 5 - 0.51 - 5 =
    // -10.77, against -20.64 for S, S.
    norvox::MandarinJiebaHmmTables::Emissions emit{
        {"我", {-9.0, -12.0, -10.0, -4.0}}, {"爱", {-9.5, -11.0, -10.5, -5.0}}, {"北", {-5.0, -11.0, -10.0, -9.0}},
        {"京", {-10.0, -9.0, -5.0, -9.5}},  {"天", {-5.5, -8.0, -8.5, -8.0}},   {"安", {-9.0, -6.0, -9.0, -9.5}},
        {"门", {-10.0, -9.0, -5.5, -9.0}},  {"的", {-11.0, -10.0, -9.0, -3.0}},
    };
    return {start, trans, std::move(emit)};
}

void writeJiebaTables(const std::filesystem::path& folder, const norvox::MandarinJiebaHmmTables& tables) {
    platform::files::createDirectories(folder);
    const auto files = tables.encoded();
    write(folder / "jieba_hmm_start.bin", files.start);
    write(folder / "jieba_hmm_trans.bin", files.trans);
    write(folder / "jieba_hmm_emit.bin", files.emit);
}

} // namespace testsupport::tts
