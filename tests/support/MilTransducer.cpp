/*
 * Builds a small transducer as MIL models in three arrangements and runs the same network in plain
 * loops for reference decoding. A token and the LSTM states go through the prediction part, whose
 * output meets an encoder frame in the joint, which scores the tokens and then the blank. All
 * three arrangements share writePrediction and writeJoint; predict and joint repeat those two in
 * plain arithmetic, so a change must be made on both sides. decode drives predict and joint
 * greedily and records how close its choices were.
 */
#include "tests/support/MilTransducer.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::mil {
namespace {

constexpr int jointWidth = 16;
// How far the decoder output's likeness to the frame's best token raises the blank.
constexpr double saidWeight = 3.0;

} // namespace

// The embedding has one row more than the vocabulary: row `vocabulary` belongs to the blank, which
// is also the token a fresh hypothesis feeds in.
Transducer::Transducer(int encoderWidth, int hidden, int layers, int vocabulary, std::uint64_t seed, double blankBias)
    : encoderWidth_(encoderWidth), hidden_(hidden), vocabulary_(vocabulary), blankBias_(blankBias),
      embedding_(noise(static_cast<std::size_t>((vocabulary + 1) * hidden), 1.0, seed)),
      encoderProjection_(jointWidth, encoderWidth, seed + 1), decoderProjection_(jointWidth, hidden, seed + 2),
      output_(1, jointWidth, seed + 3), frame_(vocabulary, encoderWidth, seed + 4) {
    // Layer seeds step by 3 from seed + 10, clear of the offsets up to 4 used above.
    for (int l = 0; l < layers; ++l)
        layers_.emplace_back(hidden, hidden, seed + 10 + 3 * static_cast<std::uint64_t>(l), 1.0, 1.0);
}

// Writes two models. The decoder's output leaves as [1, hidden, 1] and the joint takes it in that
// shape, so a caller can hand it over unchanged; the joint flattens it again before use.
void Transducer::write(const std::filesystem::path& folder, const std::string& decoderName,
                       const std::string& jointName) const {
    writeDecoder(folder, decoderName, "token", "token_length", "decoder_out");
    MilWriter mil;
    mil.input("encoder", "fp32", {1, encoderWidth_, 1});
    mil.input("decoder", "fp32", {1, hidden_, 1});
    writeLogits(mil, writeJoint(mil, "encoder", flat(mil, "decoder")));
    mil.returns({"logits"});
    mil.write(folder, jointName);
}

// One model does both steps, so the prediction goes straight to the joint as [1, hidden]. The new
// states are returned along with the logits, which leaves the caller to keep them after a token or
// drop them after a blank.
void Transducer::writeFused(const std::filesystem::path& folder, const std::string& name) const {
    MilWriter mil;
    const auto decoderOut = writePrediction(mil, "token", "token_length");
    mil.input("encoder", "fp32", {1, encoderWidth_, 1});
    writeLogits(mil, writeJoint(mil, "encoder", decoderOut));
    mil.returns({"logits", "h_out", "c_out"});
    mil.write(folder, name);
}

void Transducer::writeWithDecision(const std::filesystem::path& folder, const std::string& decoderName,
                                   const std::string& decisionName) const {
    writeDecoder(folder, decoderName, "targets", "target_length", "decoder");
    MilWriter mil;
    mil.input("encoder_step", "fp32", {1, encoderWidth_, 1});
    mil.input("decoder_step", "fp32", {1, hidden_, 1});
    const auto scores = writeJoint(mil, "encoder_step", flat(mil, "decoder_step"));
    const std::int64_t count = vocabulary_ + 1;
    // The argmax is taken on the raw scores. Softmax keeps their order, so token_prob below is the
    // probability of this same token.
    mil.named("token_id", "reduce_argmax", {{"x", scores}, {"axis", mil.integer(1)}, {"keep_dims", mil.flag(false)}},
              "int32", {1});
    const auto probabilities = mil.op("softmax", {{"x", scores}, {"axis", mil.integer(1)}}, "fp32", {1, count});
    mil.named("token_prob", "reduce_max",
              {{"x", probabilities}, {"axes", mil.integers({1})}, {"keep_dims", mil.flag(false)}}, "fp32", {1});
    mil.returns({"token_id", "token_prob"});
    mil.write(folder, decisionName);
}

// Input and output names are parameters because the two arrangements with a separate decoder name
// them differently; the state names are the same in both.
void Transducer::writeDecoder(const std::filesystem::path& folder, const std::string& name, const std::string& token,
                              const std::string& tokenLength, const std::string& output) const {
    MilWriter mil;
    const auto decoderOut = writePrediction(mil, token, tokenLength);
    mil.named(output, "reshape", {{"x", decoderOut}, {"shape", mil.integers({1, hidden_, 1})}}, "fp32",
              {1, hidden_, 1});
    mil.returns({output, "h_out", "c_out"});
    mil.write(folder, name);
}

std::string Transducer::flat(MilWriter& mil, const std::string& step) const {
    return mil.op("reshape", {{"x", step}, {"shape", mil.integers({1, hidden_})}}, "fp32", {1, hidden_});
}

void Transducer::writeLogits(MilWriter& mil, const std::string& scores) const {
    const std::int64_t count = vocabulary_ + 1;
    mil.named("logits", "reshape", {{"x", scores}, {"shape", mil.integers({1, 1, 1, count})}}, "fp32",
              {1, 1, 1, count});
}

std::string Transducer::writePrediction(MilWriter& mil, const std::string& token,
                                        const std::string& tokenLength) const {
    const std::int64_t H = hidden_;
    const auto L = static_cast<std::int64_t>(layers_.size());
    mil.input(token, "int32", {1, 1});
    mil.input(tokenLength, "int32", {1});
    mil.input("h_in", "fp32", {L, 1, H});
    mil.input("c_in", "fp32", {L, 1, H});
    const auto reshape = [&](const std::string& x, const Dims& dims) {
        return mil.op("reshape", {{"x", x}, {"shape", mil.integers(dims)}}, "fp32", dims);
    };
    // Cuts layer l out of a state stacked as [layers, 1, hidden] and drops the leading dimension,
    // giving the [1, hidden] that the LSTM step is handed.
    const auto layerOf = [&](const std::string& state, std::int64_t l) {
        return reshape(mil.op("slice_by_index",
                              {{"x", state}, {"begin", mil.integers({l, 0, 0})}, {"end", mil.integers({l + 1, 1, H})}},
                              "fp32", {1, 1, H}),
                       {1, H});
    };
    // The id becomes a vector of one element, so the gather gives a single row, [1, hidden].
    const auto id = mil.op("reshape", {{"x", token}, {"shape", mil.integers({1})}}, "int32", {1});
    const auto embedded = mil.op(
        "gather",
        {{"x", mil.constant("fp32", {vocabulary_ + 1, H}, embedding_)}, {"indices", id}, {"axis", mil.integer(0)}},
        "fp32", {1, H});
    auto x = embedded;
    std::string hs, cs;
    // Each layer's h is the next layer's input. The new states are collected as comma-separated
    // names in layer order, the order in which layerOf reads them on the next call.
    for (std::int64_t l = 0; l < L; ++l) {
        const auto step = layers_[static_cast<std::size_t>(l)].write(mil, reshape(x, {1, 1, H}), layerOf("h_in", l),
                                                                     layerOf("c_in", l), 1);
        hs += (l ? ", " : "") + reshape(step.h, {1, 1, H});
        cs += (l ? ", " : "") + reshape(step.c, {1, 1, H});
        x = step.h;
    }
    mil.named("h_out", "concat", {{"values", "(" + hs + ")"}, {"axis", mil.integer(0)}}, "fp32", {L, 1, H});
    mil.named("c_out", "concat", {{"values", "(" + cs + ")"}, {"axis", mil.integer(0)}}, "fp32", {L, 1, H});
    // Adding the embedding to the top layer's output keeps the fed token recognizable there, and
    // the likeness in writeJoint depends on this.
    return mil.op("add", {{"x", x}, {"y", embedded}}, "fp32", {1, H});
}

std::string Transducer::writeJoint(MilWriter& mil, const std::string& encoderStep, const std::string& decoder) const {
    const std::int64_t H = hidden_;
    const auto encoder = mil.op("reshape", {{"x", encoderStep}, {"shape", mil.integers({1, encoderWidth_})}}, "fp32",
                                {1, encoderWidth_});
    const auto sum = mil.op("add",
                            {{"x", encoderProjection_.write(mil, encoder, {1, jointWidth})},
                             {"y", decoderProjection_.write(mil, decoder, {1, jointWidth})}},
                            "fp32", {1, jointWidth});
    // The frame scores the tokens; the blank's score comes from the frame and the decoder output
    // together, raised by that output's likeness to the best token's embedding: a token just said
    // gives way to the blank, as in a trained model.
    const auto tokens = frame_.write(mil, encoder, {1, vocabulary_});
    // The argmax runs over the tokens before the blank is appended, so the index is below the
    // vocabulary size and never picks the blank's embedding row.
    const auto best = mil.op("reduce_argmax", {{"x", tokens}, {"axis", mil.integer(1)}, {"keep_dims", mil.flag(false)}},
                             "int32", {1});
    const auto bestEmbedding = mil.op(
        "gather",
        {{"x", mil.constant("fp32", {vocabulary_ + 1, H}, embedding_)}, {"indices", best}, {"axis", mil.integer(0)}},
        "fp32", {1, H});
    // The likeness is the dot product of the best token's embedding and the decoder output.
    const auto likeness = mil.op("reduce_sum",
                                 {{"x", mil.op("mul", {{"x", bestEmbedding}, {"y", decoder}}, "fp32", {1, H})},
                                  {"axes", mil.integers({1})},
                                  {"keep_dims", mil.flag(true)}},
                                 "fp32", {1, 1});
    // With the weight of 3, a likeness of 2 raises the blank by 6, plus the fixed bias.
    const auto raised = mil.op("add",
                               {{"x", mil.op("mul", {{"x", likeness}, {"y", mil.real(saidWeight)}}, "fp32", {1, 1})},
                                {"y", mil.real(blankBias_)}},
                               "fp32", {1, 1});
    const auto blank = mil.op(
        "add",
        {{"x", output_.write(mil, mil.op("tanh", {{"x", sum}}, "fp32", {1, jointWidth}), {1, 1})}, {"y", raised}},
        "fp32", {1, 1});
    // The blank goes last, at index `vocabulary`, which is the index decode tests for.
    return mil.op("concat", {{"values", "(" + tokens + ", " + blank + ")"}, {"axis", mil.integer(1)}}, "fp32",
                  {1, vocabulary_ + 1});
}

// Decoding begins as if a blank had just been fed, with all LSTM states at zero.
Transducer::Hypothesis Transducer::start() const {
    std::vector<Lstm::State> states;
    for (const auto& layer : layers_)
        states.push_back(layer.zeroState());
    return {vocabulary_, std::move(states)};
}

// Leaves `from` untouched and returns the advanced states in a new hypothesis, so decode can
// discard them when the frame yields a blank. `token` must lie from 0 to the vocabulary size, the
// blank included.
Transducer::Hypothesis Transducer::predict(int token, const Hypothesis& from, std::vector<double>& output) const {
    const auto H = static_cast<std::size_t>(hidden_);
    const auto row = embedding_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(token) * H);
    std::vector<double> x(row, row + static_cast<std::ptrdiff_t>(H));
    // The MIL holds the embedding as fp32, so the loops round it to float too; otherwise the
    // reference would start from slightly different weights.
    for (auto& v : x)
        v = static_cast<float>(v);
    Hypothesis next{token, {}};
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        // The state is copied first and the layer then advances the copy.
        next.layers.push_back(from.layers[l]);
        x = layers_[l].apply(x, next.layers.back());
    }
    for (std::size_t i = 0; i < H; ++i)
        x[i] += static_cast<float>(embedding_[static_cast<std::size_t>(token) * H + i]);
    output = x;
    return next;
}

std::vector<double> Transducer::joint(const std::vector<double>& encoderFrame,
                                      const std::vector<double>& decoderOutput) const {
    auto z = added(encoderProjection_.apply(encoderFrame), decoderProjection_.apply(decoderOutput));
    for (auto& v : z)
        v = std::tanh(v);
    auto scores = frame_.apply(encoderFrame);
    // The best token must be found before the blank's score is appended, as in writeJoint.
    const auto best = static_cast<std::size_t>(argmaxRows(scores, vocabulary_).indices.front());
    double likeness = 0;
    for (std::size_t i = 0; i < decoderOutput.size(); ++i)
        likeness += static_cast<float>(embedding_[best * decoderOutput.size() + i]) * decoderOutput[i];
    // The blank's score has the same three parts as in the MIL: the projected sum after tanh, the
    // weighted likeness and the bias.
    scores.push_back(output_.apply(z).front() + saidWeight * likeness + static_cast<float>(blankBias_));
    return scores;
}

// Greedy decoding that carries on from `hypothesis` and leaves it updated, so successive chunks
// can be decoded with one hypothesis. `frames` must hold whole rows of the encoder's width.
void Transducer::decode(const Matrix& frames, Hypothesis& hypothesis, std::int64_t firstFrame, Emitted& emitted,
                        int maxSymbols) const {
    const auto D = static_cast<std::size_t>(encoderWidth_);
    for (std::size_t t = 0; t * D < frames.size(); ++t) {
        const std::vector<double> frame(frames.begin() + static_cast<std::ptrdiff_t>(t * D),
                                        frames.begin() + static_cast<std::ptrdiff_t>((t + 1) * D));
        // A frame may emit several tokens. It ends at a blank or after maxSymbols tokens, when
        // decoding moves on without one.
        for (int symbols = 0; symbols < maxSymbols; ++symbols) {
            std::vector<double> output;
            auto next = predict(hypothesis.token, hypothesis, output);
            const auto decisions = argmaxRows(joint(frame, output), vocabulary_ + 1);
            // The margin is noted before the test for a blank, because a close call between a
            // blank and a token could change the result just as well.
            emitted.smallestMargin = std::min(emitted.smallestMargin, decisions.smallestMargin);
            const auto best = decisions.indices.front();
            // Leaving here drops `next`: a blank advances neither token nor states, so the next
            // frame starts from the same prediction.
            if (best == vocabulary_) break;
            emitted.tokens.push_back(best);
            // Frame numbers count from the start of the whole recording when firstFrame is the
            // chunk's position: the fourth frame of a chunk at 100 is recorded as 103.
            emitted.frames.push_back(firstFrame + static_cast<std::int64_t>(t));
            // predict left the token it was fed in `next`; the chosen one replaces it so that the
            // next step feeds it.
            next.token = best;
            hypothesis = std::move(next);
        }
    }
}

} // namespace testsupport::mil
