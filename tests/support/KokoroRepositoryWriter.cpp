#include "tests/support/KokoroRepositoryWriter.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/G2PFakes.hpp"
#include "tests/support/JapaneseDictionaryWriter.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/MandarinG2pwFakes.hpp"
#include "tests/support/MandarinResourceWriter.hpp"
#include "tests/support/MultilingualG2PFakes.hpp"

namespace testsupport::kokoro {
namespace {

constexpr const char* stageBundles[] = {
    "KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
    "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",    "KokoroTail_v2.mlmodelc"};

void writeModelFolder(const std::filesystem::path& folder, const std::string& defaultVoice,
                      const std::string& version) {
    // The version reaches the stage bundles alone; the vocabulary, voice pack and front-end assets
    // stay the same whatever version is asked for.
    for (const char* name : stageBundles)
        writeStageBundle(folder, name, true, version);
    writeVocab(folder / "vocab.json");
    writeVoicePack(folder / "voices" / (defaultVoice + ".bin"));
}

void writeMandarinAssets(const std::filesystem::path& zh) {
    const auto assets = zh / "assets";
    platform::files::createDirectories(assets);
    tts::writeBytes(assets / "pinyin_phrases.bin", tts::pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}}));
    // 好 and 长 have two readings and 你 has one. The phrase table above settles 好 as hǎo inside 你好,
    // so both a phrase hit and an ambiguous single character can be exercised.
    tts::writeBytes(assets / "pinyin_single.bin",
                    tts::pinyinSinglesBytes({{U'你', {"nǐ"}}, {U'好', {"hǎo", "hào"}}, {U'长', {"cháng", "zhǎng"}}}));
    tts::writeJiebaTables(assets, tts::sampleJiebaTables());
    const auto g2pw = zh / "g2pw";
    tts::writeG2pwModel(g2pw, 4);
    platform::files::writeAtomically(g2pw / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n为\n长\n");
    // A character with several readings repeats, one reading to a row: 为 and 长 take two rows each.
    platform::files::writeAtomically(g2pw / "POLYPHONIC_CHARS.txt", "为 ㄨㄟˊ\n为 ㄨㄟˋ\n长 ㄔㄤˊ\n长 ㄓㄤˇ\n");
}

void writeJapaneseAssets(const std::filesystem::path& ja) {
    const auto assets = ja / "assets";
    tts::writeJapaneseDictionary(assets, tts::sampleJapaneseDictionary());
    platform::files::writeAtomically(assets / "ja_words.txt", "今日\n天気\n");
}

// The files beside the manifest that a complete compiled bundle carries.
void completeBundle(const std::filesystem::path& bundle) {
    // Creating the parent covers both cases: for "model.mil" it is the bundle itself, for
    // "weights/weight.bin" the nested folder.
    for (const char* file : {"model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"}) {
        platform::files::createDirectories((bundle / file).parent_path());
        platform::files::writeAtomically(bundle / file, "x");
    }
}

} // namespace

std::string englishLexiconJson() {
    // Nested pairs that start with a string become object members, while the phoneme lists stay
    // arrays. The letter a is in both maps: lower case gives "ə", the capital gives "ˈ", "e".
    const platform::Json lexicon{
        {"lower", {{"hello", {"h", "ə", "l", "ˈ", "o"}}, {"world", {"w", "ˈ", "ə", "r", "l", "d"}}, {"a", {"ə"}}}},
        {"caseSensitive", {{"A", {"ˈ", "e"}}, {"I", {"ˈ", "a", "i"}}, {"S", {"ˈ", "e", "s"}}, {"U", {"j", "ˈ", "u"}}}}};
    return lexicon.dump();
}

void writeKokoroLanguageFolders(const std::filesystem::path& root, const std::string& version) {
    writeModelFolder(root / "ANE-zh", "zf_001", version);
    writeModelFolder(root / "ANE-ja", "jf_alpha", version);
    writeMandarinAssets(root / "ANE-zh");
    writeJapaneseAssets(root / "ANE-ja");
}

void writeKokoroSharedAssets(const std::filesystem::path& root) {
    platform::files::createDirectories(root);
    platform::files::writeAtomically(root / "us_lexicon_cache.json", englishLexiconJson());
    platform::files::writeAtomically(root / "fr_lexicon_cache.json",
                                     R"({"lower": {"bonjour": ["b", "ɔ̃", "ʒ", "u", "ʁ"]}})");
    platform::files::writeAtomically(root / "es_lexicon_cache.json", R"({"lower": {"hola": ["ˈ", "o", "l", "a"]}})");
    tts::writeG2PFiles(root);
    tts::writeMultilingualG2PBundles(root, tts::MultilingualG2PScript::answering("ok"));
    // Runs after the bundles are written, since it only adds the files around their manifests.
    for (const char* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
        completeBundle(root / bundle);
}

} // namespace testsupport::kokoro
