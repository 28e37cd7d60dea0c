#pragma once

#include "tests/support/MilLstm.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The RNN-T decoder of the cache-aware streaming engines as ML Program bundles of their
// contracts, and its greedy decoding in plain double loops:
//   decoder        token int32 [1, 1], token_length int32 [1], h_in, c_in fp32 [L, 1, H] ->
//                  decoder_out fp32 [1, H, 1], h_out, c_out fp32 [L, 1, H]: the token's
//                  embedding (the blank V has one too) through L stacked LSTM layers, plus the
//                  embedding itself
//   joint          encoder fp32 [1, D, 1], decoder fp32 [1, H, 1] -> logits fp32 [1, 1, 1, V + 1]:
//                  the tokens scored by the encoder frame; the blank scored by both inputs and
//                  raised by the decoder output's likeness to the best token's embedding, so a
//                  token just emitted gives way to the blank as in a trained model
//   decoder_joint  both in one: the decoder's inputs and "encoder" -> logits, h_out, c_out
// or, as the unified engines take them, a decoder with the inputs "targets" and "target_length"
// and the output "decoder", and a joint decision: encoder_step fp32 [1, D, 1], decoder_step fp32
// [1, H, 1] -> token_id int32 [1] (the best score's), token_prob fp32 [1] (its softmax)
namespace testsupport::mil {

class Transducer {
public:
    // `blankBias` is added to the blank's score, so a fixture can set how often frames end.
    Transducer(int encoderWidth, int hidden, int layers, int vocabulary, std::uint64_t seed, double blankBias = 0.0);

    // Writes folder/<decoderName>.mlmodelc and folder/<jointName>.mlmodelc.
    void write(const std::filesystem::path& folder, const std::string& decoderName = "decoder",
               const std::string& jointName = "joint") const;
    // Writes the fused network, folder/<name>.mlmodelc.
    void writeFused(const std::filesystem::path& folder, const std::string& name = "decoder_joint") const;
    // Writes the unified engines' decoder and joint decision.
    void writeWithDecision(const std::filesystem::path& folder, const std::string& decoderName,
                           const std::string& decisionName) const;

    // What greedy decoding carries from frame to frame: the last token and every layer's state
    // after the token before it.
    struct Hypothesis {
        int token = 0;
        std::vector<Lstm::State> layers;
    };
    // The blank as last token and zero states.
    Hypothesis start() const;

    struct Emitted {
        std::vector<int> tokens;
        std::vector<std::int64_t> frames; // the frame of each token
        double smallestMargin = 1e300;    // between the best and the runner-up score, over every step
    };
    // Greedy decoding of frames of `encoderWidth` values each (frame-major) from `hypothesis`: at
    // most `maxSymbols` tokens a frame, a blank ends the frame and keeps the state before it.
    // Frame indices count from `firstFrame`.
    void decode(const Matrix& frames, Hypothesis& hypothesis, std::int64_t firstFrame, Emitted& emitted,
                int maxSymbols = 10) const;

    // One prediction network step on `token` from `from` (the result holds `token` and the states
    // after it), with its decoder output; and the joint's scores, as the bundles compute them.
    Hypothesis predict(int token, const Hypothesis& from, std::vector<double>& output) const;
    std::vector<double> joint(const std::vector<double>& encoderFrame, const std::vector<double>& decoderOutput) const;

private:
    // The prediction network's inputs (the token and its length under these names) and
    // statements, with "h_out" and "c_out"; gives the decoder output fp32 [1, H].
    std::string writePrediction(MilWriter& mil, const std::string& token, const std::string& tokenLength) const;
    // The prediction network's bundle with its output under `output`.
    void writeDecoder(const std::filesystem::path& folder, const std::string& name, const std::string& token,
                      const std::string& tokenLength, const std::string& output) const;
    // The joint's statements on the input `encoderStep` [1, D, 1] and a decoder output [1, H];
    // gives the scores fp32 [1, V + 1].
    std::string writeJoint(MilWriter& mil, const std::string& encoderStep, const std::string& decoder) const;
    // A decoder step [1, H, 1] as [1, H]; the scores as "logits" [1, 1, 1, V + 1].
    std::string flat(MilWriter& mil, const std::string& step) const;
    void writeLogits(MilWriter& mil, const std::string& scores) const;

    int encoderWidth_, hidden_, vocabulary_;
    double blankBias_;
    std::vector<double> embedding_;
    std::vector<Lstm> layers_;
    Dense encoderProjection_, decoderProjection_, output_, frame_;
};

} // namespace testsupport::mil
