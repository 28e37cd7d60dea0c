/*
 * Builds a small BPE vocabulary once and turns vocabularies into tokenizer.json or vocab.json
 * text, which the write functions store in a folder they create first. A piece's position in its
 * vector is its id, so the list order in tinyTokenizer() fixes the ids that pieceId() finds and
 * both JSON forms carry.
 */
#include "tests/support/CtcTokenizerFiles.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <stdexcept>

namespace testsupport::ctc {

const TinyTokenizer& tinyTokenizer() {
    // Built on the first call, and the reference stays valid until program exit.
    static const TinyTokenizer tokenizer = [] {
        TinyTokenizer t;
        t.pieces = {"<unk>", "\xE2\x96\x81"};
        for (char c = 'a'; c <= 'z'; ++c)
            t.pieces.emplace_back(1, c);
        // The hex escape ends at 's' because that is no hex digit; a piece with a to f there would
        // need a split literal.
        for (const char* piece : {"\xE2\x96\x81s", "su", "un", "\xE2\x96\x81sun", "-", "'"})
            t.pieces.emplace_back(piece);
        // The joined sides of each rule must themselves be a piece: "s u" yields "su", id 29.
        t.merges = {"\xE2\x96\x81 s", "s u", "u n", "\xE2\x96\x81s un"};
        return t;
    }();
    return tokenizer;
}

int pieceId(const std::string& piece) {
    const auto& pieces = tinyTokenizer().pieces;
    const auto it = std::find(pieces.begin(), pieces.end(), piece);
    if (it == pieces.end()) throw std::invalid_argument("no piece " + piece);
    return static_cast<int>(it - pieces.begin());
}

std::string tokenizerJson(const TinyTokenizer& tokenizer) {
    platform::Json vocab = platform::Json::object();
    for (std::size_t id = 0; id < tokenizer.pieces.size(); ++id)
        vocab[tokenizer.pieces[id]] = id;
    platform::Json json = {
        {"version", "1.0"},
        {"added_tokens", platform::Json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}}})},
        {"normalizer", nullptr},
        {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", tokenizer.merges}}},
    };
    return json.dump(2);
}

void writeTokenizerJson(const std::filesystem::path& folder, const TinyTokenizer& tokenizer) {
    platform::files::createDirectories(folder);
    platform::files::writeAtomically(folder / "tokenizer.json", tokenizerJson(tokenizer));
}

std::string vocabJson(const std::vector<std::string>& pieces) {
    platform::Json json = platform::Json::object();
    for (std::size_t id = 0; id < pieces.size(); ++id)
        json[std::to_string(id)] = pieces[id];
    return json.dump();
}

void writeVocabJson(const std::filesystem::path& folder, const std::vector<std::string>& pieces) {
    platform::files::createDirectories(folder);
    platform::files::writeAtomically(folder / "vocab.json", vocabJson(pieces));
}

} // namespace testsupport::ctc
