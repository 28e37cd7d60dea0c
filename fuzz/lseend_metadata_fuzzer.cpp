// The "config" JSON in an LS-EEND model's metadata. A fault must be initializationFailed; a
// decoded geometry must size non-empty chunks and state tensors.
#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto metadata = norvox::LSEENDMetadata::decode(text);
        if (metadata.melFrames() < 1 || metadata.headDim() < 1 || metadata.nFFT() < metadata.winLength ||
            !(metadata.frameDurationSeconds > 0) ||
            metadata.subsampling * metadata.chunkSize * metadata.hopLength > norvox::LSEENDMetadata::largestProduct) {
            std::abort();
        }
        if (norvox::LSEENDMetadata::decode(metadata.encode()) != metadata) std::abort();
    } catch (const norvox::LSEENDError& error) {
        if (error.errorCase() != norvox::LSEENDError::Case::initializationFailed) std::abort();
    }
    return 0;
}
