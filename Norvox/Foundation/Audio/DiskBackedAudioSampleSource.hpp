#pragma once

#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "platform/core/Files.hpp"

#include <filesystem>
#include <memory>

namespace norvox {

// Samples in a temporary file of packed native Float32 values, mapped into memory. Made only by
// AudioSourceFactory; the caller calls cleanup() once it has read what it needs. Copies share
// the mapping and the file. Reading is safe from several threads; cleanup() only removes the
// file, so the mapped samples stay readable while any copy lives.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    static constexpr std::int64_t floatStride = sizeof(float); // bytes per sample

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override;
    // Deletes the temporary file (in the factory's file system); a failure to delete is ignored.
    void cleanup() const;

    const std::filesystem::path& fileURL() const { return fileURL_; }

private:
    friend class AudioSourceFactory;
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::files::MappedFile> mappedData,
                                std::filesystem::path fileURL, platform::files::FileSystem& files);

    std::shared_ptr<const platform::files::MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    platform::files::FileSystem* files_; // holds the file; outlives the source
    std::int64_t sampleCount_;
};

} // namespace norvox
