// PocketTTS text chunking of 10 KB and 100 KB of prose under the default budgets (512 tokens,
// 50 preferred, a 126-position voice). Chunking should grow linearly with the text: the
// bytes/s of both sizes should match (time ratio near 10).
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace synth = norvox::PocketTtsSynthesizer;

namespace {

// A tokenizer of single characters and a few common pieces, so Viterbi has choices to make.
norvox::SentencePieceTokenizer proseTokenizer() {
    testsupport::SentencePieceModelBytes model;
    model.piece("\u2581", -3);
    for (char character = '!'; character <= '~'; ++character)
        model.piece(std::string(1, character), -4);
    for (const char* piece : {"\u2581the", "\u2581and", "ing", "ed", "\u2581a", "er", "\u2581to", "tion"})
        model.piece(piece, -2);
    return norvox::SentencePieceTokenizer(model.bytes());
}

std::string prose(std::size_t bytes) {
    const std::string paragraph =
        "Dr. Smith arrived at 3.50 on the early train, carrying 1,000 letters; nobody knew why. "
        "She said: the weather had turned, and the roads were closed for the night! Was it true? "
        "J. K. wrote about the station, e.g. its clock and the long platform that ran along the river "
        "where the boats waited for the morning tide and the market traders called out their prices. ";
    std::string text;
    while (text.size() < bytes)
        text += paragraph;
    return text;
}

void chunkProse(benchmark::State& run) {
    const auto tokenizer = proseTokenizer();
    const std::string text = prose(static_cast<std::size_t>(run.range(0)) * 1024);
    const synth::ChunkBudget budget{tokenizer, synth::effectiveMaxTokensPerChunk(512, 126), 126,
                                    norvox::PocketTtsLanguage::english};
    for (auto _ : run)
        benchmark::DoNotOptimize(synth::chunkTextWithMetadata(text, budget, 50));
    run.SetBytesProcessed(run.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(chunkProse)->ArgName("KB")->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace
