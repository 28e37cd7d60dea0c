#pragma once

#include "Norvox/Streaming/StreamingChunkSize.hpp"
#include "tests/support/MilLstm.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The end-of-utterance model set of one chunk size as the hub's ML Program bundles, with the
// contracts the engine feeds and reads, and the same networks in plain double loops. With F the
// window's mel frames, P the pre-cache's (17 and 16 for 160 ms) and E = (P + F − 8) / 8 + 1:
//   streaming_encoder  audio_signal fp32 [1, 128, F], audio_length int32 [1], pre_cache fp32
//                      [1, 128, P], cache_last_channel fp32 [17, 1, 70, 512], cache_last_time
//                      fp32 [17, 1, 512, 8], cache_last_channel_len int32 [1]
//                      -> encoded_output fp32 [1, 33, E] and the four new caches. The pre-cache's
//                      frames, then the window's, scaled as (mel + 10) / 10, go through a conv
//                      over 8 frames every 8 into 32 channels plus a loudness channel (their mean
//                      off a centre, times 25); the 32 channels add a dense map of
//                      cache_last_time[0, 0, :32, 0] and cache_last_channel_len / 70 times a
//                      vector; all through tanh. The new pre-cache is the window's last P frames,
//                      cache_last_time takes the mean encoder frame's 32 channels, the channel
//                      length grows by the decoded frames up to 70, and cache_last_channel passes
//                      unchanged.
//   decoder            targets int32 [1, 1], target_length int32 [1], h_in, c_in fp32 [1, 1, 640]
//                      -> decoder fp32 [1, 640, 1], h_out, c_out: the target's embedding through
//                      an LSTM of 64 on the states' first 64 values (the rest stay 0), then a
//                      dense layer to 640
//   joint_decision     encoder_step fp32 [1, 33, 1], decoder_step fp32 [1, 640, 1] -> token_id
//                      int32 [1, 1, 1]: the best of the scores of tokens 0 … 15, the end of
//                      utterance (1024) and the blank (1026) from a relu layer over both, where
//                      loudness s moves the last two by −10 s (+1 for the end of utterance)
// and "vocab.json" with "▁w<id>" for the ids 0 … 14 (15 has no piece).
namespace testsupport::eou {

// The window geometry of a chunk size, in mel frames, encoder frames and samples.
struct EouMilGeometry {
    explicit EouMilGeometry(norvox::StreamingChunkSize size);

    std::int64_t windowFrames;  // mel frames of one window
    std::int64_t cachedFrames;  // of the pre-cache
    std::int64_t seenFrames;    // both
    std::int64_t encoderFrames; // of encoded_output
    std::int64_t decodedFrames; // the first ones, which the engine decodes
    std::size_t windowSamples, shiftSamples;
};

class EouMilNetworks {
public:
    explicit EouMilNetworks(norvox::StreamingChunkSize size = norvox::StreamingChunkSize::ms160);

    // Writes the three bundles and the vocabulary into `folder`.
    void write(const std::filesystem::path& folder) const;
    // Writes "decoder_joint_decision_fused.mlmodelc" into `folder`: the decoder and the joint in
    // one program (targets, h_in, c_in, encoder_step -> token_id, h_out, c_out).
    void writeFused(const std::filesystem::path& folder) const;

    struct Window {
        std::vector<int> tokens; // decoded, in order
        std::vector<int> frames; // the encoder frame of each token
        bool endOfUtterance = false;
    };
    struct Decoded {
        std::vector<Window> windows;
        double smallestMargin = 0; // between the chosen and the runner-up score, over all steps
    };
    // Greedy decoding of the windows, one every shift while a whole window remains, each window's
    // decoded frames, at most two symbols a frame; the mel features come from the engine's front
    // end.
    Decoded decode(const std::vector<float>& audio) const;

private:
    EouMilGeometry geometry_;
    struct Prediction {
        std::string decoder, h, c; // [1, 640, 1]; [1, 1, 640] each
    };
    // The decoder's statements on the inputs targets, h_in and c_in.
    Prediction writePrediction(mil::MilWriter& mil) const;
    // The joint's statements: the chosen token id, int32 [1, 1, 1].
    std::string writeDecision(mil::MilWriter& mil, const std::string& encoderStep,
                              const std::string& decoderStep) const;

    // What the encoder carries between windows, as the engine does.
    struct EncoderCaches {
        mil::Matrix preCache;     // mel frames, band-major
        std::vector<double> time; // the 32 values of cache_last_time it uses
        std::int64_t length = 0;  // cache_last_channel_len
    };
    // One window's encoder frames (frame-major) from its mel features (band-major); the caches
    // become the window's.
    mil::Matrix encode(const std::vector<float>& mel, EncoderCaches& caches) const;
    // The joint's choice: a token, the end of utterance or the blank; the margin shrinks to its own.
    int decide(const mil::Matrix& encoderStep, const mil::Matrix& decoderOutput, double& smallestMargin) const;

    std::vector<double> convWeight_, convBias_;
    mil::Dense cacheMap_;
    std::vector<double> lengthVector_;
    std::vector<double> embedding_;
    mil::Lstm lstm_;
    mil::Dense decoderOut_;
    mil::Dense jointEncoder_, jointDecoder_, tokenScores_, specialScores_;
};

} // namespace testsupport::eou
