/*
 * Holds one set of random weights and uses it twice: write emits them as a half-precision ML
 * Program, and logits runs the same steps in plain loops to give the values a test can expect.
 * Both sides average byte embeddings, apply a dense layer and a layer norm, and take dot products.
 * A change to a step on one side therefore needs the same change on the other.
 */
#include "tests/support/ClassifierMilFixtures.hpp"

#include "Norvox/Hub/ModelNames.hpp"

#include <algorithm>

namespace testsupport::classifier {
namespace {

using mil::Dims;
using mil::MilWriter;

constexpr std::int64_t contextBytes = 224;
constexpr std::int64_t slots = 32;
constexpr std::int64_t optionBytes = 96;
constexpr std::int64_t ids = 257; // padding 0, then byte + 1
constexpr std::int64_t width = 32;

} // namespace

// The embedding table is rounded to half precision here, so the plain loops add up the same
// numbers that the fp16 constant in the bundle holds. The fixed seeds give the same network in
// each test run.
ClassifierMilNetwork::ClassifierMilNetwork()
    : embedding_(mil::roundedToHalf(mil::noise(ids * width, 1.0, 81))), context_(width, width, 82, 0.5, "fp16"),
      option_(width, width, 83, 0.5, "fp16"), contextNorm_(width, 84, "fp16"), optionNorm_(width, 85, "fp16") {}

std::filesystem::path ClassifierMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("context_ids", "int32", {1, contextBytes});
    mil.input("option_ids", "int32", {1, slots, optionBytes});
    mil.input("option_mask", "int32", {1, slots});
    const auto table = mil.constant("fp16", {ids, width}, embedding_);
    // the mean of the embeddings of the non-zero ids along `axis` of `indices` (of shape `dims`)
    const auto meanOf = [&](const std::string& indices, Dims dims, std::int64_t axis) {
        auto embedded = dims;
        embedded.push_back(width);
        auto column = dims;
        column.push_back(1);
        auto pooled = embedded;
        pooled.erase(pooled.begin() + axis);
        auto counted = column;
        counted.erase(counted.begin() + axis);
        const auto vectors =
            mil.op("gather", {{"x", table}, {"indices", indices}, {"axis", mil.integer(0)}}, "fp16", embedded);
        // Row 0 of the table holds noise like the other rows, so padding has to be multiplied
        // away. The extra last dimension lets the 0 or 1 of an id broadcast over its 32 embedding
        // values.
        const auto present =
            mil.op("reshape",
                   {{"x", mil.op("cast",
                                 {{"x", mil.op("greater", {{"x", indices}, {"y", mil.integer(0)}}, "bool", dims)},
                                  {"dtype", mil.text("fp16")}},
                                 "fp16", dims)},
                    {"shape", mil.integers(column)}},
                   "fp16", column);
        const auto sum = mil.op(
            "reduce_sum",
            {{"x", mil.op("mul", {{"x", vectors}, {"y", present}}, "fp16", embedded)}, {"axes", mil.integers({axis})}},
            "fp16", pooled);
        // A slot without any bytes has a count of 0; raising it to 1 makes its mean 0 / 1 = 0
        // instead of a NaN.
        const auto count =
            mil.op("maximum",
                   {{"x", mil.op("reduce_sum", {{"x", present}, {"axes", mil.integers({axis})}}, "fp16", counted)},
                    {"y", mil.real(1, "fp16")}},
                   "fp16", counted);
        return mil.op("real_div", {{"x", sum}, {"y", count}}, "fp16", pooled);
    };
    const auto context = contextNorm_.write(
        mil, context_.write(mil, meanOf("context_ids", {1, contextBytes}, 1), {1, width}), {1, width});
    const auto option =
        optionNorm_.write(mil, option_.write(mil, meanOf("option_ids", {1, slots, optionBytes}, 2), {1, slots, width}),
                          {1, slots, width});
    // The context gains a slot dimension, [1, 1, 32], so that one product covers the 32 options;
    // summing over the last axis turns it into a dot product per slot.
    const auto scores = mil.op(
        "reduce_sum",
        {{"x",
          mil.op("mul",
                 {{"x", option},
                  {"y", mil.op("expand_dims", {{"x", context}, {"axes", mil.integers({1})}}, "fp16", {1, 1, width})}},
                 "fp16", {1, slots, width})},
         {"axes", mil.integers({2})}},
        "fp16", {1, slots});
    // The logits leave before the mask is applied, so a padded slot still shows the score of its
    // zero mean.
    mil.named("logits", "cast", {{"x", scores}, {"dtype", mil.text("fp32")}}, "fp32", {1, slots});
    const auto live = mil.op("cast", {{"x", "option_mask"}, {"dtype", mil.text("fp16")}}, "fp16", {1, slots});
    // (live − 1) · 10⁴ adds 0 to a live slot and −10000 to a padded one, which fp16 can still hold
    // and which the softmax turns into 0.
    const auto masked =
        mil.op("add",
               {{"x", scores},
                {"y", mil.op("mul",
                             {{"x", mil.op("sub", {{"x", live}, {"y", mil.real(1, "fp16")}}, "fp16", {1, slots})},
                              {"y", mil.real(1e4, "fp16")}},
                             "fp16", {1, slots})}},
               "fp16", {1, slots});
    mil.named("probabilities", "cast",
              {{"x", mil.op("softmax", {{"x", masked}, {"axis", mil.integer(-1)}}, "fp16", {1, slots})},
               {"dtype", mil.text("fp32")}},
              "fp32", {1, slots});
    mil.returns({"logits", "probabilities"});
    return mil.write(folder, std::string(norvox::ModelNames::KesrS1Forms::model));
}

std::vector<double> ClassifierMilNetwork::meanEmbedding(const std::string& text, std::size_t limit) const {
    std::vector<double> mean(static_cast<std::size_t>(width), 0.0);
    const auto bytes = std::min(text.size(), limit);
    for (std::size_t i = 0; i < bytes; ++i) {
        // The cast to unsigned char keeps bytes from 128 up from turning negative. 'A' is byte 65,
        // so it has id 66 and its row starts at 66 · 32 = 2112.
        const auto id = static_cast<std::size_t>(static_cast<unsigned char>(text[i])) + 1;
        for (std::size_t d = 0; d < mean.size(); ++d)
            mean[d] += embedding_[id * mean.size() + d];
    }
    // Empty text is divided by 1 and stays a zero vector, as the maximum in the program does for
    // an empty slot.
    for (auto& v : mean)
        v /= static_cast<double>(std::max<std::size_t>(bytes, 1));
    return mean;
}

std::vector<double> ClassifierMilNetwork::logits(const std::string& context,
                                                 const std::vector<std::string>& options) const {
    // The context goes through its layers once and is then compared with each option, so the
    // scores come back in the order of the options.
    const auto c = contextNorm_.apply(context_.apply(meanEmbedding(context, contextBytes)));
    std::vector<double> scores;
    for (const auto& text : options) {
        const auto o = optionNorm_.apply(option_.apply(meanEmbedding(text, optionBytes)));
        double dot = 0;
        for (std::size_t d = 0; d < o.size(); ++d)
            dot += o[d] * c[d];
        scores.push_back(dot);
    }
    return scores;
}

} // namespace testsupport::classifier
