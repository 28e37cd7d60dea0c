#pragma once

#include "tests/support/TinyTranslationModel.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of a tiny sentencepiece model, trained once per process on a small corpus of
// English and Russian lines (byte fallback on, so any text round-trips). Single pieces that the
// translation tests use: "__en__", "__ru__", "__he__", "madeupword0003", "xmadeupword", "[tr]";
// "a" repeated n times with spaces is exactly n pieces.
const std::string& tinyTokenizerModel();

// The pieces the tiny model cuts `text` into, as a translation engine would answer them.
std::vector<std::string> tinyTokenizerPieces(const std::string& text);

// Writes a translation kit that the fake translation engine opens: "model.bin",
// "shared_vocabulary.json", "config.json" and the tiny "sentencepiece.bpe.model".
void writeTranslationKit(const std::filesystem::path& folder);

// The settings of the tiny random model in a runtime kit: `positions` positions (which bound
// both a source and a translation), its source and positions weighing more than its token
// embeddings, so that it answers with varied pieces.
TinyTranslationConfig runtimeKitConfig(std::uint32_t seed = 1, std::size_t positions = 128);

// Writes a translation kit that the translation runtime runs: a tiny random model whose
// vocabulary is "<s> <pad> </s> <unk>" followed by the tiny tokenizer's own pieces (so every
// piece is a token and the language tokens are there), and the tiny "sentencepiece.bpe.model".
// Byte pieces are made unlikely, so that the answers are mostly pieces of words.
// Returns the model, for reference computations.
TinyTranslationModel writeRuntimeTranslationKit(const std::filesystem::path& folder,
                                                TinyTranslationConfig config = runtimeKitConfig());

} // namespace testsupport
