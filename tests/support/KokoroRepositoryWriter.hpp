#pragma once

#include <filesystem>
#include <string>

// The parts of the Kokoro model repository ("Norvale/kokoro-82m-coreml") beyond the English
// model folder that writeKokoroRepository writes, in the layout the hub serves: the Mandarin
// and Japanese model folders with their front-end assets, and the shared assets at the root.
// Built from the front ends' own fixture writers, so the real loaders accept every file.
namespace testsupport::kokoro {

// The English lexicon's words: "hello", "world" and the letters "A", "I", "S", "U".
std::string englishLexiconJson();

// "ANE-zh" and "ANE-ja": the seven stage bundles (marked), "vocab.json" and the default voice
// ("voices/zf_001.bin", "voices/jf_alpha.bin"); "ANE-zh/g2pw" with the fake polyphone bundle,
// "vocab.txt" and "POLYPHONIC_CHARS.txt"; "ANE-zh/assets" with both pinyin files and the three
// Jieba tables; "ANE-ja/assets" with the sample Japanese dictionary and "ja_words.txt".
void writeKokoroLanguageFolders(const std::filesystem::path& root, const std::string& version = "1");

// At the root: "us_lexicon_cache.json", "fr_lexicon_cache.json", "es_lexicon_cache.json", the
// English G2P fakes ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json") and both
// multilingual G2P fakes, each bundle holding every file a complete compiled bundle has.
void writeKokoroSharedAssets(const std::filesystem::path& root);

} // namespace testsupport::kokoro
