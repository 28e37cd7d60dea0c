/*
 * Opens an audio file through libsndfile, checks its header and decodes it into one float array
 * per channel. The constructor opens the path itself, which keeps a POSIX failure apart from a
 * format failure, and stores the rate, channel count and length only after all three have passed.
 * read goes on from where the last read or seek left the file.
 */
#include "platform/audio/SndfileReader.hpp"

#include "platform/audio/AudioError.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/core/Descriptor.hpp"

#include <sndfile.h>

#include <cerrno>
#include <fcntl.h>

namespace platform::audio {

// Owns the open file. When a header check in the constructor throws, ~SndfileReader does not run,
// but the finished member handle_ is still destroyed and closes the file.
struct SndfileReader::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file != nullptr) sf_close(file);
    }
};

SndfileReader::SndfileReader(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()), path_(path) {
    files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw PlatformError::posix(errno, path.string());
    // libsndfile expects a zeroed format field when it opens a file for reading.
    SF_INFO info{};
    // libsndfile takes the descriptor over only when it opens the file.
    handle_->file = sf_open_fd(fd.get(), SFM_READ, &info, SF_TRUE);
    // SF_TRUE makes sf_close close the descriptor, so fd has to give it up or it would be closed
    // twice.
    if (handle_->file != nullptr) fd.release();
    if (handle_->file == nullptr) {
        throw audioError(AudioErrorCode::unsupportedFile,
                         "The file " + path.string() + " is not a readable audio file: " + sf_strerror(nullptr),
                         path.string());
    }
    if (info.samplerate <= 0) {
        throw audioError(AudioErrorCode::invalidFormat,
                         "The audio file " + path.string() + " has an invalid sample rate (" +
                             std::to_string(info.samplerate) + " Hz)",
                         path.string());
    }
    if (info.channels < 1 || static_cast<unsigned>(info.channels) > AudioFormat::maxChannelCount) {
        throw audioError(AudioErrorCode::invalidFormat,
                         "The audio file " + path.string() + " has an invalid channel count (" +
                             std::to_string(info.channels) + ")",
                         path.string());
    }
    if (info.frames < 0 || info.frames == SF_COUNT_MAX) {
        throw audioError(AudioErrorCode::invalidFormat, "The audio file " + path.string() + " has no known length",
                         path.string());
    }
    sampleRate_ = info.samplerate;
    channelCount_ = static_cast<std::uint32_t>(info.channels);
    frameCount_ = info.frames;
}

SndfileReader::~SndfileReader() = default;

void SndfileReader::seek(std::int64_t frame) {
    if (sf_seek(handle_->file, frame, SEEK_SET) < 0) {
        throw audioError(AudioErrorCode::readFailed,
                         "Cannot seek to frame " + std::to_string(frame) + " of " + path_.string() + ": " +
                             sf_strerror(handle_->file),
                         path_.string());
    }
}

// Returns the number of frames decoded, which may be fewer than asked for; 0 for a non-zero
// request means the end of the file. channels needs channelCount_ arrays with room for that many
// frames each.
std::uint32_t SndfileReader::read(float* const* channels, std::uint32_t frames) {
    sf_count_t got = 0;
    if (channelCount_ == 1) {
        got = sf_readf_float(handle_->file, channels[0], frames);
    } else {
        // Three stereo frames fill six floats here: frame 2 starts at index 4, so channels[1][2]
        // takes index 5. A mono file needs no such split and is decoded straight into the caller's
        // array.
        interleaved_.resize(std::size_t{frames} * channelCount_);
        got = sf_readf_float(handle_->file, interleaved_.data(), frames);
        for (sf_count_t i = 0; i < got; ++i) {
            const float* frame = interleaved_.data() + i * channelCount_;
            for (std::uint32_t c = 0; c < channelCount_; ++c)
                channels[c][i] = frame[c];
        }
    }
    // Frames decoded before a fault are handed out; the next read reports the fault.
    if (got == 0 && frames > 0 && sf_error(handle_->file) != SF_ERR_NO_ERROR) {
        throw audioError(AudioErrorCode::readFailed,
                         "Cannot decode " + path_.string() + ": " + sf_strerror(handle_->file), path_.string());
    }
    return static_cast<std::uint32_t>(got);
}

} // namespace platform::audio
