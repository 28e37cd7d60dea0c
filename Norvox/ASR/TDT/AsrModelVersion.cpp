/*
 * Answers every per-version question from one constant table. Each public function below looks up
 * the row of its version through facts() and returns one field of it, so a new version needs a
 * single new row rather than edits in several switches. Nothing is written after the table is
 * built.
 */
#include "Norvox/ASR/TDT/AsrModelVersion.hpp"

namespace norvox {
namespace {

// The text fields are views, which stay valid because the table fills them from string literals.
struct VersionFacts {
    std::string_view caseName;
    Repo repository;
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    bool isV3Family;
    bool hasFusedEncoder;
    std::optional<std::string_view> macOS15DisplayName;
};

// The enum value is the row index, without a bounds check, so rows must keep the order of
// AsrModelVersion: tdtCtc110m is 5 and reads the sixth row, giving blank id 1024 and one decoder
// layer.
const VersionFacts& facts(AsrModelVersion version) {
    static const std::array<VersionFacts, 7> table{{
        {"v2", Repo::parakeetV2, 1024, 2, 1024, false, false, std::nullopt},
        {"v3", Repo::parakeetV3, 8192, 2, 1024, true, false, std::nullopt},
        {"redux", Repo::parakeetRedux, 8192, 2, 1024, true, false, "Parakeet Redux"},
        {"ultra", Repo::parakeetUltra, 8192, 2, 1024, true, false, std::nullopt},
        {"fennic2", Repo::fennic2, 8192, 2, 1024, true, false, "Fennic-2"},
        {"tdtCtc110m", Repo::parakeetTdtCtc110m, 1024, 1, 512, false, true, std::nullopt},
        {"tdtJa", Repo::parakeetJa, 3072, 2, 1024, false, false, std::nullopt},
    }};
    return table[static_cast<std::size_t>(version)];
}

} // namespace

std::string_view caseName(AsrModelVersion version) { return facts(version).caseName; }
Repo repository(AsrModelVersion version) { return facts(version).repository; }
int blankId(AsrModelVersion version) { return facts(version).blankId; }
int decoderLayers(AsrModelVersion version) { return facts(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return facts(version).encoderHiddenSize; }
bool isV3Family(AsrModelVersion version) { return facts(version).isV3Family; }
bool hasFusedEncoder(AsrModelVersion version) { return facts(version).hasFusedEncoder; }
std::optional<std::string_view> macOS15DisplayName(AsrModelVersion version) {
    return facts(version).macOS15DisplayName;
}

} // namespace norvox
