#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsAudioFrame.hpp"
#include "platform/dispatch/Channel.hpp"
#include "platform/dispatch/ChannelReader.hpp"

namespace norvox::PocketTtsSynthesizer {

// The unbounded frame channel between a producer and its one reader, and the reader's handle:
// a cancelled read or a dropped handle terminates the channel, which stops the producer.
using FrameChannel = platform::dispatch::Channel<AudioFrame>;
using FrameStream = platform::dispatch::ChannelReader<AudioFrame>;

} // namespace norvox::PocketTtsSynthesizer
