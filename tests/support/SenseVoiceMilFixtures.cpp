/*
 * Holds one small speech recognition model in two forms: write() emits it as ML Program bundles
 * with a vocabulary, and recognise() computes the same layers in plain doubles and decodes the
 * scores to text. Both read the weights that the constructor makes and change none of them. They
 * must follow the same order of steps, so a change to one needs the same change in the other, or
 * their results can no longer be compared.
 */
#include "tests/support/SenseVoiceMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace testsupport::sensevoice {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;
namespace names = norvox::ModelNames::SenseVoice;

// Marks a dimension whose length is known only when the model runs.
constexpr std::int64_t flexible = -1;
constexpr std::int64_t featureWidth = mil::WaveformFeatures::width;
// Frames put before the speech: the language's, two fixed ones and the text normalisation's.
// write() adds this number to speech_lengths, so it must match the frames it concatenates.
constexpr std::int64_t queries = 4;
constexpr std::int64_t queryValues = 16; // language and text normalisation values the tables hold
constexpr std::int64_t width = 128;
constexpr std::int64_t attention = 32; // width of the self-attention's queries and keys
constexpr std::int64_t scored = SenseVoiceMilNetworks::vocabulary;

// The position gives the id, shifted by one because id 0 is the blank: "<|zh|>" is 1,
// "<|withitn|>" is 9, and words start at 10.
const std::array<const char*, 9> tagPieces{"<|zh|>",       "<|en|>",    "<|yue|>",    "<|ja|>",     "<|ko|>",
                                           "<|nospeech|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>"};
const std::array<const char*, 6> languageTags{"zh", "en", "yue", "ja", "ko", "nospeech"};

// The piece of an id: the blank, a tag, or a word.
std::string pieceOf(int id) {
    if (id == 0) return "<blank>";
    if (id <= static_cast<int>(tagPieces.size())) return tagPieces[static_cast<std::size_t>(id - 1)];
    // U+2581 is SentencePiece's mark for a space before a word; recognise() writes a plain space
    // in its place.
    return "\u2581w" + std::to_string(id);
}

// The table is flat, one row after another, so at a width of 560 row 2 starts at 1120. The index
// is not checked and must lie between 0 and queryValues - 1.
Matrix rowOf(const std::vector<double>& table, std::int64_t index) {
    const auto first = table.begin() + static_cast<std::ptrdiff_t>(index * featureWidth);
    return Matrix(first, first + featureWidth);
}

} // namespace

SenseVoiceMilNetworks::SenseVoiceMilNetworks()
    : features_(61), languages_(mil::noise(queryValues * featureWidth, 1.0, 62)),
      textNorms_(mil::noise(queryValues * featureWidth, 1.0, 63)), event_(mil::noise(featureWidth, 1.0, 64)),
      emotion_(mil::noise(featureWidth, 1.0, 65)), embed_(width, featureWidth, 66, 0.25), embedNorm_(width, 67),
      attention_(width, attention, 68, 0.3), projection_(scored, width, 71) {}

void SenseVoiceMilNetworks::write(const std::filesystem::path& folder) const {
    features_.write(folder, std::string(names::preprocessor));
    MilWriter mil;
    mil.input("speech", "fp32", {1, flexible, featureWidth});
    mil.input("speech_lengths", "int32", {1});
    mil.input("language", "int32", {1});
    mil.input("textnorm", "int32", {1});
    const Dims frames{1, flexible, width};
    // gather with a single index gives one row [1, featureWidth]; the reshape adds the frame axis,
    // so that the row can be joined to the speech along axis 1.
    const auto lookUp = [&](const std::vector<double>& table, const std::string& index) {
        const auto row = mil.op("gather",
                                {{"x", mil.constant("fp32", {queryValues, featureWidth}, table)},
                                 {"indices", index},
                                 {"axis", mil.integer(0)}},
                                "fp32", {1, featureWidth});
        return mil.op("reshape", {{"x", row}, {"shape", mil.integers({1, 1, featureWidth})}}, "fp32",
                      {1, 1, featureWidth});
    };
    const auto fixed = [&](const std::vector<double>& row) { return mil.constant("fp32", {1, 1, featureWidth}, row); };
    // The order of these frames must match the loop that fills x in recognise(). Ten speech frames
    // become fourteen here.
    const auto x = mil.op("concat",
                          {{"values", "(" + lookUp(languages_, "language") + ", " + fixed(event_) + ", " +
                                          fixed(emotion_) + ", " + lookUp(textNorms_, "textnorm") + ", speech)"},
                           {"axis", mil.integer(1)}},
                          "fp32", {1, flexible, featureWidth});
    const auto h = embedNorm_.write(mil, embed_.write(mil, x, frames), frames);
    // The frame count is read from x at run time: shape gives three numbers, gather picks the one
    // of axis 1, and squeeze turns it into a scalar.
    const auto count = mil.op("squeeze",
                              {{"x", mil.op("gather",
                                            {{"x", mil.op("shape", {{"x", x}}, "int32", {3})},
                                             {"indices", mil.integers({1})},
                                             {"axis", mil.integer(0)}},
                                            "int32", {1})}},
                              "int32", {});
    // The query frames stand before the speech, so the valid positions end at speech_lengths + 4.
    // Without the addition the last four speech frames would be masked out.
    const auto valid = mil::writeValidPositions(
        mil, count, mil.op("add", {{"x", "speech_lengths"}, {"y", mil.integer(queries)}}, "int32", {1}), flexible);
    const auto mask =
        mil.op("reshape", {{"x", mil::writeValidityMask(mil, valid, {flexible})}, {"shape", mil.integers({1, 1, -1})}},
               "fp32", {1, 1, flexible});
    const auto out = attention_.write(mil, h, mask, frames);
    // The cast rounds the scores to fp16, which recognise() does not do, so logits that lie very
    // close may rank differently. smallestMargin shows how close they came.
    mil.named("ctc_logits", "cast",
              {{"x", projection_.write(mil, out, {1, flexible, scored})}, {"dtype", mil.text("fp16")}}, "fp16",
              {1, flexible, scored});
    mil.returns({"ctc_logits"});
    mil.write(folder, std::string(names::encoder));

    auto vocabulary = platform::Json::object();
    // JSON object keys are strings, so the ids are written as "0" to "63".
    for (int id = 0; id < scored; ++id)
        vocabulary[std::to_string(id)] = pieceOf(id);
    platform::files::writeAtomically(folder / names::vocabularyFile, vocabulary.dump());
}

SenseVoiceMilNetworks::Recognised SenseVoiceMilNetworks::recognise(const std::vector<float>& samples, int language,
                                                                   int textNorm) const {
    std::vector<double> scaled(samples.size());
    // Brings the samples to the 16-bit scale: 0.5 becomes 16384. The factor is a power of two, so
    // the product in float loses no precision before it is widened.
    std::transform(samples.begin(), samples.end(), scaled.begin(), [](float s) { return double(s * 32768.0f); });
    Matrix x;
    for (const auto& row : {rowOf(languages_, language), Matrix(event_), Matrix(emotion_), rowOf(textNorms_, textNorm)})
        x.insert(x.end(), row.begin(), row.end());
    const auto features = features_.apply(scaled);
    x.insert(x.end(), features.begin(), features.end());
    const auto h = embedNorm_.apply(embed_.apply(x));
    // No mask is passed, because x holds only the frames of this one recording and no padding.
    const auto out = attention_.apply(h);
    const auto decision = mil::argmaxRows(projection_.apply(out), scored);

    Recognised recognised{{}, std::nullopt, {}, decision.smallestMargin};
    std::string words;
    for (std::size_t f = 0; f < decision.indices.size(); ++f) {
        const int id = decision.indices[f];
        // A repeat is judged against the frame before, not against the last id kept, so a blank
        // between equal ids keeps both: 12 12 0 12 gives "w12 w12".
        if (id == 0 || (f > 0 && decision.indices[f - 1] == id)) continue; // CTC: blanks and repeats
        if (id <= static_cast<int>(tagPieces.size())) {
            const std::string piece = tagPieces[static_cast<std::size_t>(id - 1)];
            // Cuts off "<|" and "|>": "<|zh|>" has six characters, and the two from position 2 on
            // are "zh".
            recognised.tags.push_back(piece.substr(2, piece.size() - 4));
        } else {
            words += " w" + std::to_string(id);
        }
    }
    // Drops the space before the first word. The check is needed because substr(1) on an empty
    // string throws std::out_of_range.
    recognised.text = words.empty() ? "" : words.substr(1);
    for (const auto& tag : recognised.tags) {
        if (std::find(languageTags.begin(), languageTags.end(), tag) == languageTags.end()) continue;
        recognised.language = tag; // the first known language tag
        break;
    }
    // Without a known language tag the first tag of any kind is taken, so HAPPY followed by Speech
    // gives HAPPY. The language stays unset only when there are no tags.
    if (!recognised.language && !recognised.tags.empty()) recognised.language = recognised.tags.front();
    return recognised;
}

} // namespace testsupport::sensevoice
