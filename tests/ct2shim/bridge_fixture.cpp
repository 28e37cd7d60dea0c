/*
 * Gives the C test plain functions over C++ objects: a temporary kit, paths to good and bad
 * inputs, and the fake engine the bridge runs on. One static Fixture holds everything, so
 * fixture_setup has to run first and fixture_teardown last. Some functions set how the engine will
 * answer, others turn its recorded calls into text for comparison. Texts are returned as pointers
 * into strings of the Fixture.
 */
#include "tests/ct2shim/bridge_fixture.h"

#include "platform/core/Files.hpp"
#include "platform/ctranslate2/FakeTranslatorEngine.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TranslationKit.hpp"

#include <sentencepiece_processor.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ct2 = platform::ctranslate2;

namespace {

// The strings in the last row are buffers for returned pointers. Each accessor has its own, so
// fixture_last_source and fixture_last_prefix can be held at the same time.
struct Fixture {
    std::unique_ptr<testsupport::TempDir> root;
    std::string modelDir, tokenizer, broken, empty;
    std::unique_ptr<ct2::FakeTranslatorEngine> engine;
    std::string lastSource, lastPrefix, lastOptions, lastOpen, piecesText, pieces;
};

// Created on first use and shared by all the functions here. It has no lock, so the accessors that
// write to it belong on one thread.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& token : tokens)
        text.append(text.empty() ? "" : " ").append(token);
    return text;
}

} // namespace

// The function try block keeps C++ exceptions from passing into the C caller: a failure is printed
// and becomes the return value 1.
extern "C" int fixture_setup(void) try {
    auto& f = fixture();
    f.root = std::make_unique<testsupport::TempDir>();
    auto kit = *f.root / "kit";
    testsupport::writeTranslationKit(kit);
    platform::files::createDirectories(*f.root / "empty");
    platform::files::writeAtomically(*f.root / "broken.model", std::string_view("this is not a tokenizer model"));
    f.modelDir = kit.string();
    f.tokenizer = (kit / "sentencepiece.bpe.model").string();
    f.broken = (*f.root / "broken.model").string();
    f.empty = (*f.root / "empty").string();
    f.engine = std::make_unique<ct2::FakeTranslatorEngine>();
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "fixture_setup: %s\n", error.what());
    return 1;
}

// The engine goes before the folder that its recorded paths point into.
extern "C" void fixture_teardown(void) {
    auto& f = fixture();
    f.engine.reset();
    f.root.reset();
}

extern "C" const char* fixture_model_dir(void) { return fixture().modelDir.c_str(); }
extern "C" const char* fixture_tokenizer(void) { return fixture().tokenizer.c_str(); }
extern "C" const char* fixture_broken_tokenizer(void) { return fixture().broken.c_str(); }
extern "C" const char* fixture_empty_dir(void) { return fixture().empty.c_str(); }

extern "C" void fixture_reset(void) { fixture().engine->reset(); }

// The old engine is destroyed before a new one is made, so two never exist together. A new engine
// starts without recorded calls or set failures. While there is none, the functions that use the
// engine must not be called.
extern "C" void fixture_without_engine(int without) {
    auto& f = fixture();
    f.engine.reset();
    if (!without) f.engine = std::make_unique<ct2::FakeTranslatorEngine>();
}

namespace {
// NULL becomes nullopt, which switches a set failure off; an empty string would still count as a
// message.
std::optional<std::string> optionalText(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}
} // namespace

extern "C" void fixture_fail_open(const char* message) { fixture().engine->failOpen(optionalText(message)); }
extern "C" void fixture_fail_translations(const char* message) {
    fixture().engine->failTranslations(optionalText(message));
}

// Reading by words skips runs of spaces, so no empty token gets in.
extern "C" void fixture_append_tokens(const char* tokens) {
    std::vector<std::string> list;
    std::istringstream words(tokens);
    for (std::string word; words >> word;)
        list.push_back(word);
    fixture().engine->appendToHypotheses(list);
}

extern "C" void fixture_reply_empty(int mode) {
    if (mode == 0) {
        // A null reply function brings back the fake's normal answers.
        fixture().engine->setReply(nullptr);
        return;
    }
    // The mode is captured by value because the engine keeps the function after this call has
    // returned.
    fixture().engine->setReply([mode](const ct2::FakeTranslatorEngine::Call&) {
        if (mode == 1) return std::vector<ct2::TranslationResult>{};
        if (mode == 2) return std::vector<ct2::TranslationResult>(1);
        // Any mode other than 0, 1 and 2 ends here: there is a hypothesis, but nothing of it is
        // left once the special tokens are dropped.
        return std::vector<ct2::TranslationResult>{{{{"__he__", "</s>"}}}};
    });
}

extern "C" size_t fixture_calls(void) { return fixture().engine->callCount(); }

extern "C" const char* fixture_last_source(void) {
    auto& f = fixture();
    auto calls = f.engine->calls();
    // The recorded calls are a local copy, so the joined text is stored in the Fixture before its
    // pointer is returned. No call at all gives an empty text.
    f.lastSource = calls.empty() || calls.back().source.empty() ? "" : joined(calls.back().source.front());
    return f.lastSource.c_str();
}

extern "C" const char* fixture_last_prefix(void) {
    auto& f = fixture();
    auto calls = f.engine->calls();
    f.lastPrefix =
        calls.empty() || calls.back().target_prefix.empty() ? "" : joined(calls.back().target_prefix.front());
    return f.lastPrefix.c_str();
}

// The C test compares this text as a whole, so a changed name, order or format here has to be
// changed there too. Flags print as 0 or 1, and a float such as 1.0 prints as "1".
extern "C" const char* fixture_last_options(void) {
    auto& f = fixture();
    auto calls = f.engine->calls();
    if (calls.empty()) return "";
    const auto& c = calls.back();
    const auto& o = c.options;
    std::ostringstream out;
    out << "examples=" << c.source.size() << " prefixes=" << c.target_prefix.size() << " beam_size=" << o.beam_size
        << " patience=" << o.patience << " length_penalty=" << o.length_penalty
        << " coverage_penalty=" << o.coverage_penalty << " repetition_penalty=" << o.repetition_penalty
        << " no_repeat_ngram_size=" << o.no_repeat_ngram_size << " disable_unk=" << o.disable_unk
        << " suppress_sequences=" << o.suppress_sequences.size() << " prefix_bias_beta=" << o.prefix_bias_beta
        << " end_token=" << o.end_token << " return_end_token=" << o.return_end_token
        << " max_input_length=" << o.max_input_length << " max_decoding_length=" << o.max_decoding_length
        << " min_decoding_length=" << o.min_decoding_length << " sampling_topk=" << o.sampling_topk
        << " sampling_topp=" << o.sampling_topp << " sampling_temperature=" << o.sampling_temperature
        << " use_vmap=" << o.use_vmap << " num_hypotheses=" << o.num_hypotheses << " return_scores=" << o.return_scores
        << " return_attention=" << o.return_attention << " return_logits_vocab=" << o.return_logits_vocab
        << " return_alternatives=" << o.return_alternatives
        << " min_alternative_expansion_prob=" << o.min_alternative_expansion_prob
        << " replace_unknowns=" << o.replace_unknowns << " callback=" << static_cast<bool>(o.callback)
        << " max_batch_size=" << c.max_batch_size << " batch_type=" << static_cast<int>(c.batch_type);
    f.lastOptions = out.str();
    return f.lastOptions.c_str();
}

// Returns an empty text when nothing has been opened since the last reset, which lets a test show
// that no model was touched.
extern "C" const char* fixture_last_open(void) {
    auto& f = fixture();
    auto opened = f.engine->opened();
    if (opened.empty()) return "";
    const auto& r = opened.back();
    std::ostringstream out;
    // The indices appear as count and first value: "1:0" is one index, number 0, and an empty list
    // reads "0:-1".
    out << "threads=" << r.config.num_threads_per_replica << " queued=" << r.config.max_queued_batches
        << " core_offset=" << r.config.cpu_core_offset << " cpu=" << (r.device == ct2::Device::cpu)
        << " int8=" << (r.compute_type == ct2::ComputeType::int8) << " indices=" << r.device_indices.size() << ":"
        << (r.device_indices.empty() ? -1 : r.device_indices.front()) << " tensor_parallel=" << r.tensor_parallel;
    f.lastOpen = out.str();
    return f.lastOpen.c_str();
}

namespace {
// Loads the kit's tokenizer anew on each call, independently of the bridge. If loading or encoding
// fails the list is empty.
std::vector<std::string> piecesOf(const std::string& text) {
    sentencepiece::SentencePieceProcessor tokenizer;
    std::vector<std::string> pieces;
    if (!tokenizer.Load(fixture().tokenizer).ok() || !tokenizer.Encode(text, &pieces).ok()) pieces.clear();
    return pieces;
}
} // namespace

extern "C" const char* fixture_pieces(const char* text) {
    auto& f = fixture();
    f.pieces = joined(piecesOf(text));
    return f.pieces.c_str();
}

// Builds "a a a" for a count of 3 and relies on the tiny tokenizer making one piece of each word.
extern "C" const char* fixture_text_of_pieces(size_t count) {
    auto& f = fixture();
    f.piecesText.clear();
    for (size_t i = 0; i < count; ++i)
        f.piecesText.append(i ? " a" : "a");
    // A different piece count is printed but the text is still returned, so this message explains
    // the limit check that then fails.
    if (piecesOf(f.piecesText).size() != count)
        std::fprintf(stderr, "the tiny tokenizer did not cut %zu words into %zu pieces\n", count, count);
    return f.piecesText.c_str();
}
