#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writers of the small token files of a CTC model folder: "tokenizer.json" (a BPE model with
// its vocabulary, merge rules and added tokens) and "vocab.json" (pieces by decimal id).
namespace testsupport::ctc {

// The pieces of a tiny tokenizer, by id, and its merge rules in rank order.
struct TinyTokenizer {
    std::vector<std::string> pieces;
    std::vector<std::string> merges;
};

// 0 "<unk>", 1 "▁", 2..27 "a".."z", 28 "▁s", 29 "su", 30 "un", 31 "▁sun", 32 "-", 33 "'";
// merges "▁ s", "s u", "u n", "▁s un". So "sun" encodes as [31], "sunny" as [31, 15, 26].
const TinyTokenizer& tinyTokenizer();
// The id of a piece of tinyTokenizer(); a letter's id is 2 + its place in the alphabet.
int pieceId(const std::string& piece);

// tokenizer.json of `tokenizer` as a BPE model.
std::string tokenizerJson(const TinyTokenizer& tokenizer = tinyTokenizer());
void writeTokenizerJson(const std::filesystem::path& folder, const TinyTokenizer& tokenizer = tinyTokenizer());
// vocab.json: {"0": piece, "1": piece, ...}.
std::string vocabJson(const std::vector<std::string>& pieces);
void writeVocabJson(const std::filesystem::path& folder, const std::vector<std::string>& pieces);

} // namespace testsupport::ctc
