/*
 * Makes small voice packs, vocabularies, native-source files and stage bundles for tests. One
 * group of functions builds the content in memory, and the write functions create the folder they
 * need before they store that content. Both voice pack forms draw on voicePackValues, so a raw
 * pack and a JSON pack with the same offset hold the same numbers. writeKokoroRepository sits on
 * top and puts bundles, vocabulary and one pack into a single "ANE" folder.
 */
#include "tests/support/KokoroFixtures.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace testsupport::kokoro {
namespace {

constexpr std::size_t rows = 510;
constexpr std::size_t columns = 256;

} // namespace

std::vector<float> voicePackValues(const VoicePackOptions& options) {
    std::vector<float> values(rows * columns);
    // The largest index, 130,559, is far below 2^24, so the conversion of an index to float does
    // not round.
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i) + options.offset;
    // With 256 values to a row, index 1000 is row 3, column 232, counted from zero.
    if (options.oneNaN) values[1000] = std::numeric_limits<float>::quiet_NaN();
    // Drops the pack's very last value, which leaves 130,559 values and makes the raw form 522,236
    // bytes.
    if (options.rowShort) values.pop_back();
    return values;
}

std::vector<std::byte> voicePackRaw(const VoicePackOptions& options) {
    const auto values = voicePackValues(options);
    std::vector<std::byte> bytes;
    bytes.reserve(values.size() * 4);
    for (const float value : values) {
        // The bit pattern is taken out with memcpy and sent low byte first by shifts, so the
        // host's byte order does not matter: 1.0f is 0x3f800000 and gives 00 00 80 3f.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::byte>((bits >> shift) & 0xffu));
    }
    return bytes;
}

std::string voicePackJson(const VoicePackOptions& options) {
    // The values are built without deviations, because NaN cannot be written and the short row has
    // to be the last one written, not row 510. With rows = 3 and rowShort, member "3" gets 255
    // numbers.
    auto plain = options;
    plain.oneNaN = false;
    plain.rowShort = false;
    const auto values = voicePackValues(plain);
    // The cap keeps the row index inside the 510 rows of values; zero rows give an empty object.
    const auto written = std::min(options.rows, rows);
    platform::Json pack = platform::Json::object();
    for (std::size_t row = 0; row < written; ++row) {
        // Members count from one while rows count from zero, so row 0 is stored under "1".
        auto& numbers = pack[std::to_string(row + 1)] = platform::Json::array();
        const auto width = options.rowShort && row + 1 == written ? columns - 1 : columns;
        for (std::size_t column = 0; column < width; ++column)
            numbers.push_back(values[row * columns + column]);
    }
    return pack.dump();
}

void writeVoicePack(const std::filesystem::path& path, const VoicePackOptions& options) {
    platform::files::createDirectories(path.parent_path());
    platform::files::writeAtomically(path, voicePackRaw(options));
}

void writeVoicePackJson(const std::filesystem::path& path, const VoicePackOptions& options) {
    platform::files::createDirectories(path.parent_path());
    platform::files::writeAtomically(path, voicePackJson(options));
}

std::vector<std::pair<std::string, int>> vocabEntries() {
    std::vector<std::pair<std::string, int>> entries;
    // Ids start at 1, so no entry uses id 0.
    for (char letter = 'a'; letter <= 'z'; ++letter)
        entries.emplace_back(std::string(1, letter), letter - 'a' + 1);
    entries.emplace_back(" ", 27);
    entries.emplace_back(".", 28);
    entries.emplace_back("ə", 29);
    entries.emplace_back("ˈ", 30);
    return entries;
}

std::string vocabJson(const std::vector<std::pair<std::string, int>>& entries) {
    platform::Json vocab = platform::Json::object();
    for (const auto& [symbol, id] : entries)
        vocab[symbol] = id;
    return vocab.dump();
}

void writeVocab(const std::filesystem::path& path, const std::vector<std::pair<std::string, int>>& entries) {
    platform::files::createDirectories(path.parent_path());
    platform::files::writeAtomically(path, vocabJson(entries));
}

std::vector<float> nativeSourceWeights() {
    std::vector<float> weights;
    for (int h = 1; h <= 9; ++h)
        weights.push_back(0.1f * static_cast<float>(h));
    return weights;
}

namespace {

// The result is flat, one run of 20 samples per bin, so bin b and sample j are at b * 20 + j. For
// b = 5 and j = 1 the angle is a quarter turn: index 101 holds about 0 in the real basis and -1 in
// the imaginary one.
std::vector<float> dftBasis(bool imaginary) {
    std::vector<float> basis;
    for (int b = 0; b < 11; ++b) {
        for (int j = 0; j < 20; ++j) {
            const double angle = 2 * 3.14159265358979323846 * b * j / 20;
            basis.push_back(static_cast<float>(imaginary ? -std::sin(angle) : std::cos(angle)));
        }
    }
    return basis;
}

// Cuts the list or pads it with 0.5 to reach the count, which must not be negative. The default
// counts 9 and 220 match the generated sizes and change nothing.
platform::Json resized(std::vector<float> values, int count) {
    values.resize(static_cast<std::size_t>(count), 0.5f);
    return values;
}

} // namespace

std::vector<float> nativeSourceRealBasis() { return dftBasis(false); }
std::vector<float> nativeSourceImagBasis() { return dftBasis(true); }

std::string nativeSourceJson(const NativeSourceOptions& options) {
    platform::Json source{{"linear_weights", resized(nativeSourceWeights(), options.weightCount)},
                          {"linear_bias", 0.05},
                          {"real_basis", resized(nativeSourceRealBasis(), options.basisCount)},
                          {"imag_basis", resized(nativeSourceImagBasis(), options.basisCount)},
                          {"comment", "ignored"}};
    // JSON has no NaN; a number beyond the float range is what reaches the source as one.
    if (options.hugeBias) source["linear_bias"] = 1e300;
    return source.dump();
}

void writeStageBundle(const std::filesystem::path& folder, const std::string& name, bool marked,
                      const std::string& version) {
    // The version goes into both files, so copies of either file differ between versions. An
    // unmarked bundle still has an attribute line, just without the marker's name.
    const auto bundle = folder / name;
    platform::files::createDirectories(bundle);
    platform::files::writeAtomically(bundle / "coremldata.bin", "{\"version\": " + version + "}");
    const std::string attributes = marked ? "[FlexibleShapeInformation = \"x\"]" : "[CoreML = \"7\"]";
    platform::files::writeAtomically(bundle / "model.mil", "program(1.0)\n" + attributes + "\n// " + version + "\n");
}

void writeKokoroRepository(const std::filesystem::path& root, const std::set<std::string>& unmarked,
                           const std::string& version) {
    const auto ane = root / "ANE";
    for (const char* name :
         {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
          "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail_v2.mlmodelc"}) {
        // Names in `unmarked` must be the full folder names, ".mlmodelc" included; others have no
        // effect.
        writeStageBundle(ane, name, !unmarked.contains(name), version);
    }
    writeVocab(ane / "vocab.json");
    writeVoicePack(ane / "af_heart.bin");
}

} // namespace testsupport::kokoro
