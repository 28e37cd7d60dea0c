// The reader against Debian's libsentencepiece on a model that library trained: same pieces,
// same scores, same ids. (Its encoder is no oracle: it normalises and emits unknown ids.)
#include "Norvox/TTS/PocketTTS/SentencePieceProto.hpp"

#include "tests/support/TranslationKit.hpp"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

TEST(SentencePieceProto, AgreesWithTheReferenceLibraryOnATrainedModel) {
    const std::string& model = testsupport::tinyTokenizerModel();
    sentencepiece::SentencePieceProcessor reference;
    ASSERT_TRUE(reference.LoadFromSerializedProto(model).ok());

    const auto pieces =
        norvox::SentencePieceProto::parse(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    ASSERT_EQ(static_cast<int>(pieces.size()), reference.GetPieceSize());
    ASSERT_GT(pieces.size(), 256u); // byte pieces included
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        EXPECT_EQ(pieces[id].piece, reference.IdToPiece(static_cast<int>(id))) << id;
        EXPECT_EQ(pieces[id].score, reference.GetScore(static_cast<int>(id))) << id;
    }
}
