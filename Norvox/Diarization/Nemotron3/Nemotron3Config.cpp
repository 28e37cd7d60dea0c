/*
 * Resolves preset names to complete streaming configurations and checks the sizes of a
 * configuration. A constant table feeds both the named constants and the lookup by name, so the
 * two cannot disagree. Construction validates nothing; checkGeometry is a separate step that a
 * caller has to run before sizing buffers from hand-made values.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"

#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

// Shared by every preset. Inside the constructor the parameter of the same name hides it.
constexpr std::int64_t spkcacheLen = 264;
constexpr std::string_view int8Suffix = "-int8";
constexpr std::int64_t largestBuffer = std::int64_t{1} << 31; // elements of one model array

// One preset: its name, chunk, look-ahead, FIFO, update period, model file stem and graph.
struct PresetRow {
    // The name is what callers look up and the stem is what the file is called; they differ for
    // some rows, as "fast32-split" maps to the stem "s32_split".
    std::string_view name;
    std::int64_t chunkLen, rightContext, fifoLen, updatePeriod;
    std::string_view fileStem;
    bool splitGraph;
};

// Plain constants, so presets resolve even while other translation units initialise.
constexpr std::array<PresetRow, 15> presetRows{{
    {"offline", 340, 40, 40, 300, "offline", false},
    {"low", 9, 4, 264, 222, "low", false},
    {"verylow", 6, 2, 264, 222, "verylow", false},
    {"ultra", 3, 1, 264, 222, "ultra", false},
    {"fast", 9, 4, 40, 40, "fast", false},
    {"fast24", 24, 4, 40, 40, "fast24", false},
    {"fast32", 32, 4, 40, 40, "fast32", false},
    {"fast128", 128, 4, 40, 40, "fast128", false},
    {"efficient", 48, 4, 264, 222, "efficient", false},
    {"fast32-split", 32, 4, 40, 40, "s32_split", true},
    {"fast32-split-w8a8", 32, 4, 40, 40, "s32_split_w8a8", true},
    {"c128-split", 128, 4, 40, 40, "c128_split", true},
    {"c128-split-w8a8", 128, 4, 40, 40, "c128_split_w8a8", true},
    {"c192-split", 192, 4, 40, 40, "c192_split", true},
    {"c256-split", 256, 4, 40, 40, "c256_split", true},
}};

// Presets have no left context, hence the 0. The fields left out here, such as the cache score
// thresholds, keep their defaults from the class.
Nemotron3Config configOf(const PresetRow& row) {
    return Nemotron3Config(row.chunkLen, 0, row.rightContext, row.fifoLen, spkcacheLen, row.updatePeriod,
                           "Nemotron3Diarizer_" + std::string(row.fileStem) + ".mlmodelc", row.splitGraph);
}

// For the constants below, whose names must exist in the table. They are built during static
// initialisation, where an exception ends the program, so renaming a row means renaming its use
// here too.
Nemotron3Config named(std::string_view name) {
    for (const auto& row : presetRows)
        if (row.name == name) return configOf(row);
    throw Nemotron3Error::invalidState("no preset " + std::string(name));
}

// The search resumes behind the inserted text. This matters because "_int8.mlmodelc" itself
// contains ".mlmodelc": starting again at the same place would find it forever.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

Nemotron3Config::Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                 std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::string modelFileName, bool splitGraph)
    : chunkLen(chunkLen), chunkLeftContext(chunkLeftContext), chunkRightContext(chunkRightContext), fifoLen(fifoLen),
      spkcacheLen(spkcacheLen), spkcacheUpdatePeriod(spkcacheUpdatePeriod), modelFileName(std::move(modelFileName)),
      splitGraph(splitGraph) {}

// These hold strings and are built at run time, so a static initialiser in another translation
// unit may run before them. Such code should call preset(), which reads the constant table
// directly. The split-graph rows have no constant and are reached by name.
const Nemotron3Config Nemotron3Config::offline = named("offline");
const Nemotron3Config Nemotron3Config::low = named("low");
const Nemotron3Config Nemotron3Config::veryLow = named("verylow");
const Nemotron3Config Nemotron3Config::ultraLow = named("ultra");
const Nemotron3Config Nemotron3Config::fast = named("fast");
const Nemotron3Config Nemotron3Config::efficient = named("efficient");
const Nemotron3Config Nemotron3Config::fast24 = named("fast24");
const Nemotron3Config Nemotron3Config::fast32 = named("fast32");
const Nemotron3Config Nemotron3Config::fast128 = named("fast128");

// One encoder frame is 8 mel frames of 10 ms, so the 9 frames of "low" give 9 * 8 * 0.01 = 0.72 s.
double Nemotron3Config::chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }

// The look-ahead has to arrive before a chunk can run, so it counts too: "low" gives (9 + 4) * 8 *
// 0.01 = 1.04 s.
double Nemotron3Config::latencySeconds() const {
    return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
}

void Nemotron3Config::checkGeometry() const {
    const std::pair<const char*, std::int64_t> counts[] = {{"chunkLen", chunkLen},
                                                           {"chunkLeftContext", chunkLeftContext},
                                                           {"chunkRightContext", chunkRightContext},
                                                           {"fifoLen", fifoLen},
                                                           {"spkcacheLen", spkcacheLen},
                                                           {"spkcacheUpdatePeriod", spkcacheUpdatePeriod},
                                                           {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    for (const auto& [name, value] : counts) {
        // The limit is 2^31 / (512 * 8 * 4) = 131072 frames per count. Bounding each count also
        // bounds the sums: five counts at the limit, as in packedFrames(), times 512 floats make
        // 335544320, still below 2^31. The first offending field in the list is the one reported.
        if (value < 0 || value > largestBuffer / (preEncoderDims * upsampleFactor * 4))
            throw Nemotron3Error::invalidState(std::string(name) + " " + std::to_string(value) + " is outside 0 ... " +
                                               std::to_string(largestBuffer / (preEncoderDims * upsampleFactor * 4)));
    }
    // Negative values were rejected in the loop, so only zero can get here.
    if (chunkLen < 1) throw Nemotron3Error::invalidState("chunkLen 0 leaves no core frame");
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    // The recursion resolves the rest of the name and only the file name changes: "fast-int8"
    // keeps the geometry of "fast" and loads "Nemotron3Diarizer_fast_int8.mlmodelc". An unknown
    // base stays empty and is passed on as none.
    if (name.ends_with(int8Suffix)) {
        auto base = preset(name.substr(0, name.size() - int8Suffix.size()));
        if (base) base->modelFileName = replacingAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
        return base;
    }
    // Unlike named(), an unknown name is an ordinary outcome here, because it may come from a
    // caller.
    for (const auto& row : presetRows)
        if (row.name == name) return configOf(row);
    return std::nullopt;
}

} // namespace norvox
