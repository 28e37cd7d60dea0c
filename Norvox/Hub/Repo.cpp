/*
 * Maps each repository case to its hub name, subfolder and cache folder through one constant table
 * indexed by the enum's numeric value. The lookups only read that table and fill in defaults for
 * its empty columns, and the reverse lookup compares against texts built by the forward one, so
 * the two cannot disagree. The revision alone comes from elsewhere: a build setting, held in a pin
 * that is made on first use.
 */
#include "Norvox/Hub/Repo.hpp"

#include "Norvox/Hub/RevisionPin.hpp"

#include <algorithm>

#ifndef NORVOX_DIARIZER_COMMIT
#error "NORVOX_DIARIZER_COMMIT must be defined: the diarizer's pinned commit id, or empty for none"
#endif

namespace norvox {
namespace {

constexpr std::string_view organisation = "Norvale/";

// Empty columns stand for defaults that the functions below work out, so a plain repository needs
// only its name.
struct Row {
    std::string_view name;
    std::string_view repository; // set only for the cases with a subfolder
    std::string_view subPath;    // empty: files at the repository root
    std::string_view folder;     // empty: the name without "-coreml"
};

// Row i belongs to the case with value i, so a new case needs its row at the same position and a
// higher repoCount. Too many rows do not compile, but too few do: the missing ones become rows
// with empty names at the end.
constexpr std::array<Row, repoCount> rows{{
    {"kesr-s1-forms-coreml", {}, {}, {}},
    {"silero-vad-coreml", {}, {}, {}},
    {"localvqe-coreml", {}, {}, {}},
    {"parakeet-tdt-0.6b-v3-coreml", {}, {}, {}},
    {"parakeet-redux-coreml", {}, {}, {}},
    {"parakeet-ultra-coreml", {}, {}, {}},
    {"fennic-2-coreml", {}, {}, {}},
    {"parakeet-tdt-0.6b-v2-coreml", {}, {}, {}},
    {"parakeet-ctc-110m-coreml", {}, {}, "parakeet-ctc-110m-coreml"},
    {"parakeet-ctc-0.6b-coreml", {}, {}, "parakeet-ctc-0.6b-coreml"},
    {"sensevoice-small-coreml", {}, {}, {}},
    {"campplus-coreml", {}, {}, {}},
    {"fsmn-vad-coreml", {}, {}, {}},
    {"paraformer-large-zh-coreml", {}, {}, {}},
    {"parakeet-0.6b-ja-coreml", {}, {}, "parakeet-ja"},
    {"parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {"parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {"parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml", "1280ms",
     "parakeet-eou-streaming/1280ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-speech-streaming-en-0.6b-coreml",
     "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"parakeet-unified-en-0.6b-coreml", {}, {}, {}},
    {"Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", {}, {}, "nemotron-multilingual"},
    {"speaker-diarization-coreml", {}, {}, {}},
    {"kokoro-82m-coreml", {}, {}, "kokoro"},
    {"kokoro-82m-coreml/ANE", "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {"kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {"diar-streaming-sortformer-coreml", {}, {}, "sortformer"},
    {"nemotron-3-diarization-coreml", {}, {}, {}},
    {"ls-eend-coreml/optimized/ami", "ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {"ls-eend-coreml/optimized/ch", "ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {"ls-eend-coreml/optimized/dih2", "ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {"ls-eend-coreml/optimized/dih3", "ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {"pocket-tts-coreml", {}, {}, {}},
    {"charsiu-g2p-byt5-coreml", {}, {}, {}},
    {"parakeet-tdt-ctc-110m-coreml", {}, {}, "parakeet-tdt-ctc-110m"},
    {"cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {"canary-1b-v2-coreml", {}, {}, {}},
    {"StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {"supertonic-3-coreml", {}, {}, "supertonic-3"},
    {"neutts-2e-coreml", {}, {}, {}},
    {"luxtts-coreml", {}, {}, {}},
    {"tessary-v2-coreml/micro", "tessary-v2-coreml", "micro", "tessary-v2-coreml/micro"},
    {"tessary-v2-coreml/nano", "tessary-v2-coreml", "nano", "tessary-v2-coreml/nano"},
    {"morvelle-8m-coreml/int8", "morvelle-8m-coreml", "int8", "morvelle-8m-coreml/int8"},
    {"morvelle-8m-coreml/fp32", "morvelle-8m-coreml", "fp32", "morvelle-8m-coreml/fp32"},
    {"chatterbox-multilingual-coreml", {}, {}, {}},
    {"chatterbox-nano-coreml", {}, {}, {}},
}};

// Expects a declared case; the index is not checked against the table.
const Row& row(Repo repo) { return rows[static_cast<std::size_t>(repo)]; }

// Relies on the enumerators having no explicit values, which numbers them from 0 without gaps.
constexpr std::array<Repo, repoCount> makeAllRepos() {
    std::array<Repo, repoCount> cases{};
    for (std::size_t i = 0; i < repoCount; ++i)
        cases[i] = static_cast<Repo>(i);
    return cases;
}

} // namespace

// Built from a constexpr function, so it is ready before any dynamic initialization and other
// static objects may read it.
const std::array<Repo, repoCount> allRepos = makeAllRepos();

std::string_view name(Repo repo) { return row(repo).name; }

std::string rawValue(Repo repo) { return std::string(organisation) + std::string(name(repo)); }

// The match is exact and needs the organisation: "Norvale/kokoro-82m-coreml/ANE" gives kokoroAne,
// while the same text without "Norvale/" gives none.
std::optional<Repo> repoFromRawValue(std::string_view text) {
    for (Repo repo : allRepos) {
        if (rawValue(repo) == text) return repo;
    }
    return std::nullopt;
}

// Cases that share a hub repository give the same path here: kokoro and kokoroAne both give
// "Norvale/kokoro-82m-coreml".
std::string remotePath(Repo repo) {
    const auto& entry = row(repo);
    return std::string(organisation) + std::string(entry.repository.empty() ? entry.name : entry.repository);
}

// Read from its own column because the end of the name can differ from the real folder: the name
// ending in "/2240ms" has its files in "nemotron_coreml_2240ms".
std::optional<std::string> subPath(Repo repo) {
    const auto& entry = row(repo);
    if (entry.subPath.empty()) return std::nullopt;
    return std::string(entry.subPath);
}

std::string folderName(Repo repo) {
    const auto& entry = row(repo);
    // An explicit folder is returned as it stands, which lets "parakeet-ctc-110m-coreml" keep the
    // suffix that the rule below would remove.
    if (!entry.folder.empty()) return std::string(entry.folder);
    std::string folder(entry.name);
    constexpr std::string_view suffix = "-coreml";
    // Removes the suffix wherever it occurs, so "silero-vad-coreml" becomes "silero-vad". The
    // match is case-sensitive and would miss "-CoreML"; the row spelled that way sets its folder
    // explicitly.
    for (auto at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix))
        folder.erase(at, suffix.size());
    return folder;
}

std::string revision(Repo repo) {
    // Static, so the pin's one-time warning is given once per process and not on each call. The
    // first call for any repository creates the pin, but only a request for the diarizer asks it
    // for a revision and can log.
    static const RevisionPin diarizer(remotePath(Repo::diarizer), NORVOX_DIARIZER_COMMIT);
    return repo == Repo::diarizer ? diarizer.revision() : "main";
}

} // namespace norvox
