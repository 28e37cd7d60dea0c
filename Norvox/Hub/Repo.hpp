#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// Every model repository the package can fetch from the hub, all of the organisation
// "Norvale". Several cases share one hub repository and differ in a subfolder; each has its
// own cache folder. Pure functions, safe from any thread.
enum class Repo {
    kesrS1Forms,
    vad,
    localVqe,
    parakeetV3,
    parakeetRedux,
    parakeetUltra,
    fennic2,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    tessaryMicro,
    tessaryNano,
    morvelleInt8,
    morvelleFp32,
    chatterbox,
    chatterboxNano,
};

inline constexpr std::size_t repoCount = 49;
// The cases in declaration order.
extern const std::array<Repo, repoCount> allRepos;

// The repository name on the hub, with "/" and a subfolder for the cases that have one.
std::string_view name(Repo repo);
// "Norvale/" + name.
std::string rawValue(Repo repo);
// The case whose raw value is exactly `text`.
std::optional<Repo> repoFromRawValue(std::string_view text);
// The hub repository: "Norvale/" + the repository name without any subfolder.
std::string remotePath(Repo repo);
// The folder inside the hub repository that holds the case's files.
std::optional<std::string> subPath(Repo repo);
// The cache folder, relative to the models root; may contain "/".
std::string folderName(Repo repo);
// "main", except for `diarizer` when the build pins it to a commit id (the build setting NORVOX_DIARIZER_COMMIT).
std::string revision(Repo repo);

} // namespace norvox
