#pragma once

#include "Norvox/Foundation/Audio/DiskBackedAudioSampleSource.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/audio/AudioFile.hpp"

#include <filesystem>

namespace norvox {

// Makes disk-backed sample sources: streams an audio file through the platform converter, one
// chunk at a time, into a temporary file of mono Float32 samples at the target rate, then maps
// it. Peak memory is one 16,384-frame input buffer and one output buffer, whatever the length.
// The temporary file ("norvox-streaming-<UUID>.raw" in the temporary folder) is created
// exclusively with mode 0600 in the given file system and removed when creation fails. Holds
// only the file system: any thread may use it.
class AudioSourceFactory {
public:
    struct DiskBackedSource {
        DiskBackedAudioSampleSource source;
        double loadDuration; // seconds from the start of the call to the mapped source
    };

    // `files` holds the temporary sample files and must outlive the factory and its sources.
    explicit AudioSourceFactory(platform::files::FileSystem& files);

    // Fails with AudioSourceError.
    DiskBackedSource makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;
    // The same for a file the caller opened, read from its current position.
    DiskBackedSource makeDiskBackedSource(platform::audio::AudioFile& file, int targetSampleRate) const;

    static constexpr std::uint32_t inputBufferFrames = 16384;
    static constexpr std::uint32_t minimumOutputFrames = 1024;

private:
    template <typename OpenFile> DiskBackedSource make(const OpenFile& openFile, int targetSampleRate) const;

    platform::files::FileSystem& files_;
    AppLogger logger_;
};

} // namespace norvox
