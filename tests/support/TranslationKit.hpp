#pragma once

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

} // namespace testsupport
