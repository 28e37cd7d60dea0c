#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"

#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

constexpr std::int64_t spkcacheLen = 264;
constexpr std::string_view int8Suffix = "-int8";
constexpr std::int64_t largestBuffer = std::int64_t{1} << 31; // elements of one model array

Nemotron3Config presetOf(std::int64_t chunkLen, std::int64_t rightContext, std::int64_t fifoLen,
                         std::int64_t updatePeriod, const char* fileStem, bool splitGraph = false) {
    return Nemotron3Config(chunkLen, 0, rightContext, fifoLen, spkcacheLen, updatePeriod,
                           std::string("Nemotron3Diarizer_") + fileStem + ".mlmodelc", splitGraph);
}

struct Named {
    std::string_view name;
    Nemotron3Config config;
};

const std::array<Named, 15>& namedPresets() {
    static const std::array<Named, 15> presets{{
        {"offline", Nemotron3Config::offline},
        {"low", Nemotron3Config::low},
        {"verylow", Nemotron3Config::veryLow},
        {"ultra", Nemotron3Config::ultraLow},
        {"fast", Nemotron3Config::fast},
        {"fast24", Nemotron3Config::fast24},
        {"fast32", Nemotron3Config::fast32},
        {"fast128", Nemotron3Config::fast128},
        {"efficient", Nemotron3Config::efficient},
        {"fast32-split", presetOf(32, 4, 40, 40, "s32_split", true)},
        {"fast32-split-w8a8", presetOf(32, 4, 40, 40, "s32_split_w8a8", true)},
        {"c128-split", presetOf(128, 4, 40, 40, "c128_split", true)},
        {"c128-split-w8a8", presetOf(128, 4, 40, 40, "c128_split_w8a8", true)},
        {"c192-split", presetOf(192, 4, 40, 40, "c192_split", true)},
        {"c256-split", presetOf(256, 4, 40, 40, "c256_split", true)},
    }};
    return presets;
}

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

const Nemotron3Config Nemotron3Config::offline = presetOf(340, 40, 40, 300, "offline");
const Nemotron3Config Nemotron3Config::low = presetOf(9, 4, 264, 222, "low");
const Nemotron3Config Nemotron3Config::veryLow = presetOf(6, 2, 264, 222, "verylow");
const Nemotron3Config Nemotron3Config::ultraLow = presetOf(3, 1, 264, 222, "ultra");
const Nemotron3Config Nemotron3Config::fast = presetOf(9, 4, 40, 40, "fast");
const Nemotron3Config Nemotron3Config::efficient = presetOf(48, 4, 264, 222, "efficient");
const Nemotron3Config Nemotron3Config::fast24 = presetOf(24, 4, 40, 40, "fast24");
const Nemotron3Config Nemotron3Config::fast32 = presetOf(32, 4, 40, 40, "fast32");
const Nemotron3Config Nemotron3Config::fast128 = presetOf(128, 4, 40, 40, "fast128");

double Nemotron3Config::chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }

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
        if (value < 0 || value > largestBuffer / (preEncoderDims * upsampleFactor * 4))
            throw Nemotron3Error::invalidState(std::string(name) + " " + std::to_string(value) + " is outside 0 ... " +
                                               std::to_string(largestBuffer / (preEncoderDims * upsampleFactor * 4)));
    }
    if (chunkLen < 1) throw Nemotron3Error::invalidState("chunkLen 0 leaves no core frame");
}

std::optional<Nemotron3Config> Nemotron3Config::preset(std::string_view name) {
    if (name.ends_with(int8Suffix)) {
        auto base = preset(name.substr(0, name.size() - int8Suffix.size()));
        if (base) base->modelFileName = replacingAll(base->modelFileName, ".mlmodelc", "_int8.mlmodelc");
        return base;
    }
    for (const auto& entry : namedPresets())
        if (entry.name == name) return entry.config;
    return std::nullopt;
}

} // namespace norvox
