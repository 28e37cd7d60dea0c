/*
 * Builds translation kits on disk around one tiny sentencepiece tokenizer. The tokenizer is
 * trained on first use and its serialized bytes are then shared by the functions here, so the
 * pieces a test expects and the kit's tokenizer file agree. One kit holds placeholder model files,
 * the other a random model whose vocabulary is read from that same tokenizer.
 */
#include "tests/support/TranslationKit.hpp"

#include "platform/core/Files.hpp"
#include "tests/support/TempHome.hpp"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <stdexcept>

namespace testsupport {
namespace {

// Every character the tests use, so that the tiny model knows them as pieces.
constexpr const char* corpus = R"(ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 . , ! ?
Hello world. How are you today?
Wow! That is a lot of text.
line one
line two
numbers like 3.14 and 42
a a a a a a a a
Привет, мир! Как дела?
Сегодня хорошая погода.
)";

std::string trainTokenizer() {
    TempDir folder;
    platform::files::writeAtomically(folder / "corpus.txt", std::string_view(corpus));
    // With hard_vocab_limit off, 400 is an upper bound that the small corpus need not reach. Full
    // character coverage keeps rare characters, and the user-defined symbols stay single pieces.
    auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + (folder / "corpus.txt").string() + " --model_prefix=" + (folder / "tiny").string() +
        " --vocab_size=400 --model_type=bpe --character_coverage=1.0 --byte_fallback=true --hard_vocab_limit=false"
        " --minloglevel=2 --user_defined_symbols=__en__,__ru__,__he__,madeupword0003,xmadeupword,[tr]");
    if (!status.ok()) throw std::runtime_error("training the tiny tokenizer failed: " + status.ToString());
    return platform::files::readText(folder / "tiny.model");
}

} // namespace

const std::string& tinyTokenizerModel() {
    // Initialisation of a local static is thread-safe, so concurrent first calls train once. If
    // training throws, the next call tries again.
    static const std::string model = trainTokenizer();
    return model;
}

std::vector<std::string> tinyTokenizerPieces(const std::string& text) {
    sentencepiece::SentencePieceProcessor tokenizer;
    if (!tokenizer.LoadFromSerializedProto(tinyTokenizerModel()).ok())
        throw std::runtime_error("the tiny tokenizer does not load");
    std::vector<std::string> pieces;
    if (!tokenizer.Encode(text, &pieces).ok()) throw std::runtime_error("the tiny tokenizer cannot encode " + text);
    return pieces;
}

TinyTranslationConfig runtimeKitConfig(std::uint32_t seed, std::size_t positions) {
    TinyTranslationConfig config;
    config.seed = seed;
    config.positions = positions;
    config.embeddingScale = 0.1f;
    config.weightScale = 4.0f;
    return config;
}

TinyTranslationModel writeRuntimeTranslationKit(const std::filesystem::path& folder, TinyTranslationConfig config) {
    sentencepiece::SentencePieceProcessor tokenizer;
    if (!tokenizer.LoadFromSerializedProto(tinyTokenizerModel()).ok())
        throw std::runtime_error("the tiny tokenizer does not load");
    // Replaces any tokens the caller set. The tokenizer's own control and unknown pieces are
    // skipped below, as they would repeat these entries.
    config.tokens = {"<s>", "<pad>", "</s>", "<unk>"};
    for (int id = 0; id < tokenizer.GetPieceSize(); ++id) {
        if (tokenizer.IsControl(id) || tokenizer.IsUnknown(id)) continue;
        // Byte pieces get short embeddings, so that answers are mostly whole pieces of text.
        if (tokenizer.IsByte(id)) config.rowFactors[config.tokens.size()] = 0.2f;
        // Token ids are positions in this list, not tokenizer ids: the first piece kept becomes
        // token 4. The push comes after the row factor, because size() is this token's row only
        // until then.
        config.tokens.push_back(tokenizer.IdToPiece(id));
    }
    TinyTranslationModel model(std::move(config));
    model.writeFolder(folder);
    platform::files::writeAtomically(folder / "sentencepiece.bpe.model", tinyTokenizerModel());
    return model;
}

void writeTranslationKit(const std::filesystem::path& folder) {
    using platform::files::writeAtomically;
    platform::files::createDirectories(folder);
    // These three files are only placeholders; the tokenizer file is a real model.
    writeAtomically(folder / "model.bin", std::string_view("fake model"));
    writeAtomically(folder / "shared_vocabulary.json", std::string_view("[\"<s>\", \"</s>\"]"));
    writeAtomically(folder / "config.json", std::string_view("{}"));
    writeAtomically(folder / "sentencepiece.bpe.model", tinyTokenizerModel());
}

} // namespace testsupport
