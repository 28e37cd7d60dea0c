// The bridge on the real translation runtime: a tiny random model behind the C interface gives
// the texts that the double-precision reference gives for the same segments. The kit has 40
// positions, so translations stay short enough that no near-tie between hypotheses decides them.
#include "ct2shim/TranslationPolicy.hpp"
#include "ct2shim/ct2shim.h"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TranslationKit.hpp"
#include "tests/support/TranslationReference.hpp"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <memory>
#include <thread>

namespace {

namespace ct2 = platform::ctranslate2;

// Opens one context per test through the C interface and keeps the reference model beside it. The
// initializer order is binding: the kit is written into dir_, and the reference is built from that
// kit.
class BridgeOnTheRuntime : public testing::Test {
protected:
    // The runtime's factory has to be installed before ct2shim_open, which takes its engine from
    // there. The factory it replaces is kept for the destructor.
    BridgeOnTheRuntime()
        : previous_(ct2::installEngineFactory(ct2::RuntimeTranslatorEngine::factory())),
          kit_(testsupport::writeRuntimeTranslationKit(dir_.path(), testsupport::runtimeKitConfig(1, 40))),
          reference_(kit_) {
        if (!tokenizer_.LoadFromSerializedProto(testsupport::tinyTokenizerModel()).ok()) ADD_FAILURE();
        char err[512] = {0};
        ctx_ = ct2shim_open(dir_.path().c_str(), (dir_ / "sentencepiece.bpe.model").c_str(), 2, err, sizeof err);
        EXPECT_NE(ctx_, nullptr) << err;
    }
    // The context is closed while the runtime's factory is still installed, and only then does the
    // earlier factory return for other tests.
    ~BridgeOnTheRuntime() override {
        ct2shim_close(ctx_);
        ct2::installEngineFactory(std::move(previous_));
    }

    // What the reference makes of one segment, as the bridge would decode it.
    std::string referenceSegment(const std::string& segment, const std::string& source, const std::string& target) {
        // The limits and the beam size come from the bridge's own policy, so the reference follows
        // when that policy changes.
        const auto& options = ct2shim::segmentOptions();
        ct2::SearchOptions search;
        search.beamSize = options.beam_size;
        search.endId = kit_.tokenId("</s>");
        search.minLength = options.min_decoding_length;
        search.maxLength = options.max_decoding_length;
        // The source is laid out as language token, pieces, end token: for "en" that is "__en__",
        // the pieces of the segment, "</s>".
        std::vector<std::size_t> ids{kit_.tokenId("__" + source + "__")};
        for (const auto& piece : testsupport::tinyTokenizerPieces(segment))
            ids.push_back(kit_.tokenId(piece));
        ids.push_back(kit_.tokenId("</s>"));
        // Decoding starts from "</s>" with the target language token as a forced prefix, and only
        // the best hypothesis is read.
        const auto best = reference_.search(ids, kit_.tokenId("</s>"), {kit_.tokenId("__" + target + "__")}, search);
        // The same filter as the bridge's takes out special and language tokens before the pieces
        // are decoded to text.
        std::vector<std::string> kept;
        for (auto id : best.at(0).ids)
            if (!ct2shim::isDroppedToken(kit_.tokens()[id])) kept.push_back(kit_.tokens()[id]);
        EXPECT_FALSE(kept.empty()) << "the tiny model must answer " << segment << " with some piece";
        std::string text;
        EXPECT_TRUE(tokenizer_.Decode(kept, &text).ok());
        // Leading spaces are cut as in the bridge's output. A text of spaces only gives npos, and
        // taking size() instead yields an empty string.
        return text.substr(text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                            : text.find_first_not_of(' '));
    }

    // The result is copied before the bridge's buffer is given back through ct2shim_free_text. A
    // NULL result fails the test and becomes an empty string.
    std::string translate(const std::string& text, const std::string& source, const std::string& target) {
        char err[512] = {0};
        char* out = ct2shim_translate(ctx_, text.c_str(), source.c_str(), target.c_str(), err, sizeof err);
        EXPECT_NE(out, nullptr) << err;
        std::string result = out ? out : "";
        ct2shim_free_text(out);
        return result;
    }

    testsupport::TempDir dir_;
    ct2::EngineFactory previous_;
    testsupport::TinyTranslationModel kit_;
    testsupport::TranslationReference reference_;
    sentencepiece::SentencePieceProcessor tokenizer_;
    ct2shim_ctx* ctx_ = nullptr;
};

TEST_F(BridgeOnTheRuntime, TextsAreTheReferencesTranslationsSegmentBySegment) {
    ASSERT_NE(ctx_, nullptr);
    struct Case {
        const char* text;
        std::vector<std::string> segments; // as the bridge cuts the text
        const char* source;
        const char* target;
    };
    // The cuts are written out by hand, so a change in the bridge's segmentation shows up as a
    // different text. The separating space belongs to the following segment, as in " How are
    // you?", while a line feed stays with the segment it closes.
    const Case cases[] = {
        {"Hello world.", {"Hello world."}, "en", "he"},
        {"Hello world. How are you?", {"Hello world.", " How are you?"}, "en", "ru"},
        {"line one\nline two", {"line one\n", "line two"}, "en", "he"},
        {"Привет, мир!", {"Привет, мир!"}, "ru", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The segment results are joined with one space, and none goes before the first.
        std::string expected;
        for (const auto& segment : c.segments)
            expected += (expected.empty() ? "" : " ") + referenceSegment(segment, c.source, c.target);
        EXPECT_EQ(translate(c.text, c.source, c.target), expected);
    }
    // Segments without content never reach the model and stay as they are.
    EXPECT_EQ(translate("...", "en", "he"), "...");
}

// A single-threaded run gives the expected text, then six threads translate the same text on the
// same context.
TEST_F(BridgeOnTheRuntime, ConcurrentTranslationsOnOneContextAgree) {
    ASSERT_NE(ctx_, nullptr);
    const std::string text = "Hello world. How are you today?";
    const auto alone = translate(text, "en", "ru");
    // The vector has its full size before the threads start, so each thread writes to its own
    // element and none of them moves.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = translate(text, "en", "ru"); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, alone);
}

} // namespace
