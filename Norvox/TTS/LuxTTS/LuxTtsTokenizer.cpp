/*
 * Loads a vocabulary from lines of text and looks up ids in it. The file constructor reads and
 * checks the text and passes it to parse, which builds the map and ends in the private
 * constructor. Loading is strict, so one bad line refuses the whole vocabulary, whereas looking up
 * skips whatever the map lacks.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsTokenizer.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"

#include <charconv>
#include <optional>
#include <set>

namespace norvox {
namespace {

// Created at the first call, which C++ makes thread-safe, so concurrent encoders can share it.
const AppLogger& tokenizerLogger() {
    static const AppLogger instance("LuxTtsTokenizer");
    return instance;
}

// A whole signed decimal integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parseId(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed here. The digit test
    // then keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the end of the text refuses "12a", where the number stops early. Empty text and
    // values beyond 64 bits arrive as an error code.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string readTokensText(platform::files::FileSystem& files, const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::files::readText(files, path);
    } catch (const std::exception& error) {
        throw LuxTtsError::tokenizerFailed("cannot read " + path.string() + ": " + error.what());
    }
    // Checked here because parse does not test the encoding itself.
    if (!platform::unicode::isValidUtf8(text)) {
        throw LuxTtsError::tokenizerFailed("cannot read " + path.string() + ": the file is not valid UTF-8 text");
    }
    return text;
}

} // namespace

LuxTtsTokenizer::LuxTtsTokenizer(std::unordered_map<std::string, std::int64_t> tokenToId, std::int64_t padId)
    : tokenToId_(std::move(tokenToId)), padId_(padId) {}

LuxTtsTokenizer::LuxTtsTokenizer(platform::files::FileSystem& files, const std::filesystem::path& tokensFile)
    : LuxTtsTokenizer(parse(readTokensText(files, tokensFile))) {}

LuxTtsTokenizer LuxTtsTokenizer::parse(std::string_view text) {
    std::unordered_map<std::string, std::int64_t> tokenToId;
    for (const auto line : LuxTtsCharacters::lines(text)) {
        // The first tab separates token and id, so a second tab lands in the id part and makes the
        // line malformed.
        const auto tab = line.find('\t');
        const auto id = tab == std::string_view::npos ? std::nullopt : parseId(line.substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        std::string token(line.substr(0, tab));
        // Tested explicitly because emplace would silently keep the earlier id.
        if (tokenToId.contains(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenToId.emplace(std::move(token), *id);
    }
    const auto pad = tokenToId.find("_");
    if (pad == tokenToId.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    // Copied out before the map is moved, so the result does not depend on the iterator
    // afterwards.
    const auto padId = pad->second;
    return {std::move(tokenToId), padId};
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<std::int64_t> ids;
    // The set lists a repeated symbol once and orders the list by bytes.
    std::set<std::string> unknown;
    for (const auto range : platform::unicode::codePointRanges(phonemes)) {
        std::string scalar(range.of(phonemes));
        if (const auto found = tokenToId_.find(scalar); found != tokenToId_.end()) {
            ids.push_back(found->second);
        } else {
            unknown.insert(std::move(scalar));
        }
    }
    if (!unknown.empty()) {
        std::string listed;
        for (const auto& symbol : unknown)
            listed += (listed.empty() ? "" : " ") + symbol;
        tokenizerLogger().warning("Skipped OOV phoneme tokens: " + listed);
    }
    return ids;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int64_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        // The result can be shorter than `tokens`, so positions in the two need not match.
        if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

} // namespace norvox
