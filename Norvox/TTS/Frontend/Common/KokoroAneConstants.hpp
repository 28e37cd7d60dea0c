#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The numbers and names every part of the Kokoro engine agrees on.
namespace norvox::KokoroAneConstants {

inline constexpr int sampleRate = 24000;       // output samples per second, mono
inline constexpr std::int32_t bosTokenId = 0;  // placed before the phoneme ids
inline constexpr std::int32_t eosTokenId = 0;  // placed after the phoneme ids
inline constexpr int maxPhonemeLength = 510;   // most Unicode scalars in one synthesis chunk
inline constexpr int maxInputTokens = 512;     // the phonemes plus the two boundary ids
inline constexpr int voicePackRows = 510;      // one style row per phoneme count 1 ... 510
inline constexpr int voicePackCols = 256;      // floats per row: 128 timbre, then 128 prosody
inline constexpr int maxAcousticFrames = 2000; // most acoustic frames one chunk may produce
inline constexpr float defaultSpeed = 1.0f;    // neutral speaking rate

inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
inline constexpr std::string_view defaultVoiceSpanish = "ef_dora";
inline constexpr std::string_view defaultVoiceFrench = "ff_siwis";

// Front-end assets; a downloaded asset keeps its hub name, so each remote name equals the local one.
inline constexpr std::string_view g2pRemoteRepo = "Norvale/kokoro-82m-coreml";
inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
inline constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
inline constexpr std::string_view japaneseCharCategoryFile = "char.bin";
inline constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
inline constexpr std::string_view japaneseWordListFile = "ja_words.txt";
inline constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
inline constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";

// Every Japanese front-end file: the dictionary's four, then the word list.
std::span<const std::string_view> japaneseG2PFiles();

// The voices of each variant, in the repository's order; a voice's identifier is the base name
// of its pack file, and its first two letters tell its language (af, am American English ...).
std::span<const std::string_view> englishVoices();  // 54 voices
std::span<const std::string_view> mandarinVoices(); // 103 voices
std::span<const std::string_view> japaneseVoices(); // 5 voices
std::span<const std::string_view> spanishVoices();  // 3 voices
std::span<const std::string_view> frenchVoices();   // 1 voice

} // namespace norvox::KokoroAneConstants
