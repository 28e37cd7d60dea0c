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
    auto status = sentencepiece::SentencePieceTrainer::Train(
        "--input=" + (folder / "corpus.txt").string() + " --model_prefix=" + (folder / "tiny").string() +
        " --vocab_size=400 --model_type=bpe --character_coverage=1.0 --byte_fallback=true --hard_vocab_limit=false"
        " --minloglevel=2 --user_defined_symbols=__en__,__ru__,__he__,madeupword0003,xmadeupword,[tr]");
    if (!status.ok()) throw std::runtime_error("training the tiny tokenizer failed: " + status.ToString());
    return platform::files::readText(folder / "tiny.model");
}

} // namespace

const std::string& tinyTokenizerModel() {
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

void writeTranslationKit(const std::filesystem::path& folder) {
    using platform::files::writeAtomically;
    platform::files::createDirectories(folder);
    writeAtomically(folder / "model.bin", std::string_view("fake model"));
    writeAtomically(folder / "shared_vocabulary.json", std::string_view("[\"<s>\", \"</s>\"]"));
    writeAtomically(folder / "config.json", std::string_view("{}"));
    writeAtomically(folder / "sentencepiece.bpe.model", tinyTokenizerModel());
}

} // namespace testsupport
