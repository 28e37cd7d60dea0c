// model.bin bytes: the reader, the model builder's checks over what it read, and one encoder pass
// and decoder step of whatever model comes out. Every fault must be an exception, never a crash.
#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/ModelFile.hpp"
#include "platform/ctranslate2/TransformerDecoder.hpp"
#include "platform/ctranslate2/TransformerEncoder.hpp"
#include "platform/ctranslate2/TransformerModel.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using namespace platform::ctranslate2;

// Embedding tables larger than this are not given a vocabulary: a fuzz input cannot hold one.
constexpr std::size_t largestVocabulary = 1 << 16;

// A vocabulary of `size` tokens that starts with the usual special tokens.
Vocabulary vocabularyOf(std::size_t size) {
    std::string json = R"(["<s>", "<pad>", "</s>", "<unk>")";
    for (std::size_t i = 4; i < size; ++i)
        json += ", \"t" + std::to_string(i) + "\"";
    return Vocabulary::parseJson(json + "]", "<unk>", "vocabulary");
}

void run(const TransformerModel& model) {
    platform::accelerate::ComputePool pool(1);
    const TransformerEncoder encoder(model, pool);
    const TransformerDecoder decoder(model, pool);
    const auto memories = decoder.prepare(encoder.encode({{model.eosId()}}));
    DecoderCache cache;
    DecoderCache* caches[] = {&cache};
    const CrossAttentionMemory* rows[] = {&memories[0]};
    const std::size_t token = model.eosId();
    std::vector<float> logits;
    decoder.step(std::span(&token, 1), 0, caches, rows, logits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto file = ModelFile::parse(std::as_bytes(std::span(data, size)), "model.bin");
        const auto* table = file.find("decoder/embeddings/weight");
        if (!table || table->shape.size() != 2 || table->shape[0] < 4 || table->shape[0] > largestVocabulary) return 0;
        const TransformerModel model(file, ModelConfig{}, vocabularyOf(table->shape[0]), "model.bin", "vocabulary");
        run(model);
    } catch (const ModelError&) {
        // A refused file.
    } catch (const std::invalid_argument&) {
        // A model whose shapes the kernels refuse.
    } catch (const std::domain_error&) {
        // Activations that ran out of range on the random weights.
    }
    return 0;
}
