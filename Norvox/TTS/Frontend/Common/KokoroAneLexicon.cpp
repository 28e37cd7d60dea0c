/*
 * Turns a lexicon cache file into lookup tables from word to phoneme string. Loading reads the
 * text, parses it and flattens each token list, and any standard exception on the way becomes one
 * KokoroAneError. The result is returned by value, so a failed load leaves no half-filled lexicon
 * behind.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneLexicon.hpp"

#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

namespace norvox {
namespace {

using platform::Json;

// Each word's token array joined with no separator.
std::unordered_map<std::string, std::string> joinedTable(const Json& table) {
    std::unordered_map<std::string, std::string> joined;
    joined.reserve(table.size());
    // A table that is not an object, or a token list that is not an array of strings, throws here
    // and ends the whole load. ["h", "o"] becomes "ho"; an empty list keeps its word with an empty
    // string.
    for (const auto& [word, tokens] : table.get_ref<const Json::object_t&>()) {
        std::string phonemes;
        for (const auto& token : tokens.get<std::vector<std::string>>())
            phonemes += token;
        joined.emplace(word, std::move(phonemes));
    }
    return joined;
}

} // namespace

const KokoroAneLexicon& KokoroAneLexicon::empty() {
    // Built on the first call, with thread-safe initialisation, and kept until the program ends,
    // so callers may hold the reference.
    static const KokoroAneLexicon lexicon;
    return lexicon;
}

KokoroAneLexicon KokoroAneLexicon::fromJson(std::string_view json) {
    const auto payload = Json::parse(json);
    KokoroAneLexicon lexicon;
    lexicon.lower = joinedTable(payload.at("lower"));
    if (const auto found = payload.find("caseSensitive"); found != payload.end()) {
        lexicon.caseSensitive = joinedTable(*found);
    }
    if (const auto found = payload.find("hAspire"); found != payload.end()) {
        for (auto& word : found->get<std::vector<std::string>>())
            lexicon.hAspireWords.insert(std::move(word));
    }
    return lexicon;
}

KokoroAneLexicon KokoroAneLexicon::load(platform::files::FileSystem& files, const std::filesystem::path& path) {
    try {
        return fromJson(platform::files::readText(files, path));
    } catch (const std::exception& error) {
        throw KokoroAneError::inputProcessingFailed("Failed to load lexicon cache " + path.filename().string() + ": " +
                                                    error.what());
    }
}

} // namespace norvox
