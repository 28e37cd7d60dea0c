#include "Norvox/Foundation/Audio/DiskBackedAudioSampleSource.hpp"

#include "platform/core/FileSystem.hpp"
#include "platform/core/PlatformError.hpp"

namespace norvox {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::files::MappedFile> mappedData,
                                                         std::filesystem::path fileURL,
                                                         platform::files::FileSystem& files)
    : mappedData_(std::move(mappedData)), fileURL_(std::move(fileURL)), files_(&files),
      sampleCount_(static_cast<std::int64_t>(mappedData_->size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    // The mapping is page-aligned, so its bytes may be read as floats.
    const auto* samples = reinterpret_cast<const float*>(mappedData_->bytes().data());
    copyRange(samples, sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const {
    try {
        files_->remove(fileURL_);
    } catch (const platform::PlatformError&) {
        // Gone already, or left in the temporary folder; the mapping stays valid either way.
    }
}

} // namespace norvox
