/*
 * Plays per-channel float arrays as if they were a decoded file, moving one shared position
 * through all channels.
 */
#include "platform/audio/MemoryAudioReader.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::audio {

MemoryAudioReader::MemoryAudioReader(double sampleRate, std::vector<std::vector<float>> channels,
                                     std::optional<Fault> fault)
    : sampleRate_(sampleRate), channels_(std::move(channels)), fault_(std::move(fault)) {
    // frameCount() looks only at the first channel and read() copies that many from each, so
    // unequal lengths would read out of bounds.
    for (const auto& channel : channels_) {
        if (channel.size() != channels_.front().size()) {
            throw std::invalid_argument("MemoryAudioReader: channels differ in length");
        }
    }
}

std::int64_t MemoryAudioReader::frameCount() const {
    return channels_.empty() ? 0 : static_cast<std::int64_t>(channels_.front().size());
}

std::uint32_t MemoryAudioReader::read(float* const* channels, std::uint32_t frames) {
    // Judged by the frames asked for, not those left. With afterFrame 100 and position 90, a read
    // of 10 succeeds, while 11 throws before anything is copied or the position moves.
    if (fault_ && position_ + frames > fault_->afterFrame) throw fault_->error;
    const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(frameCount() - position_, 0, frames));
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        std::copy_n(channels_[c].begin() + position_, count, channels[c]);
    }
    position_ += count;
    return count;
}

} // namespace platform::audio
