#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvox {

// The fixed numbers and name tables of the NeuTTS engine: a language model that continues a
// reference speaker's codec codes, and a codec decoder at 24 kHz. Compile-time constants;
// names are compared exactly. Safe from any thread.
struct NeuTtsConstants {
    NeuTtsConstants() = delete;

    static constexpr int sampleRate = 24000;   // output rate (Hz)
    static constexpr int hopLength = 480;      // samples per codec code
    static constexpr int codebookSize = 65536; // codec codes
    static constexpr int prefillLength = 768;  // prefill window and largest prompt (tokens)
    static constexpr int maxContext = 2048;    // positions of the decode cache
    static constexpr int maxCodecCodes = 2000; // codes given to the codec in one call
    static constexpr float temperature = 1.0f; // reference sampling temperature
    static constexpr int topK = 50;            // reference candidates of top-k sampling
    static constexpr int minNewTokens = 50;    // draws before the end token may be drawn
    static constexpr int layerCount = 28;      // transformer layers
    static constexpr int kvHeads = 4;          // key/value heads per layer
    static constexpr int headDim = 128;        // width of one head
    static constexpr std::int64_t layerElements = std::int64_t{kvHeads} * maxContext * headDim; // 1,048,576

    static constexpr std::array<std::string_view, 4> speakers{"emily", "paul", "sophie", "steven"};
    static constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful",  "happy",
                                                              "neutral", "sad",       "surprised"};
    static constexpr std::string_view defaultSpeaker = "emily";
    static constexpr std::string_view defaultEmotion = "neutral";

    static bool isSpeaker(std::string_view name);
    static bool isEmotion(std::string_view name);
    // "samples/<speaker>.json".
    static std::string speakerFile(std::string_view speaker);
};

} // namespace norvox
