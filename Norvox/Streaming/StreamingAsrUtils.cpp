#include "Norvox/Streaming/StreamingAsrUtils.hpp"

#include <stdexcept>

namespace norvox {

void StreamingAsrUtils::appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    const auto samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                         std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                              const ChunkDecoder& decodeChunk) {
    return processRemainingAudio(audioBuffer, chunkSamples, chunkSamples, decodeChunk);
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                                              std::size_t shiftSamples, const ChunkDecoder& decodeChunk) {
    if (chunkSamples == 0 || shiftSamples == 0 || shiftSamples > chunkSamples) {
        throw std::invalid_argument("processRemainingAudio needs 0 < shift <= chunk samples");
    }
    // Windows are read at an advancing offset and the decoded front is erased once, so a long
    // backlog costs one pass instead of one move of the whole buffer per window. Padding is
    // never decoded as a window of its own: the loop ends once the real samples are covered.
    const std::size_t pending = audioBuffer.size();
    std::size_t consumed = 0;
    try {
        while (consumed < pending) {
            if (audioBuffer.size() - consumed < chunkSamples) audioBuffer.resize(consumed + chunkSamples, 0.0f);
            decodeChunk(std::span<const float>(audioBuffer).subspan(consumed, chunkSamples));
            consumed += shiftSamples;
        }
    } catch (...) {
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        throw;
    }
    audioBuffer.clear();
    return pending > 0;
}

std::string StreamingAsrUtils::decodeTokens(std::span<const int> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

std::string StreamingAsrUtils::pieceText(std::string piece) {
    constexpr std::string_view mark = "\xE2\x96\x81";
    for (auto at = piece.find(mark); at != std::string::npos; at = piece.find(mark, at + 1))
        piece.replace(at, mark.size(), " ");
    return piece;
}

} // namespace norvox
