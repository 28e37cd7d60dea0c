/*
 * Converts an audio file to raw mono floats on disk and returns a mapped source over them. Both
 * entry points supply only a way to get the file; the shared template checks the rate, builds the
 * converter, runs the pull loop, finishes the temporary file, maps it and then marks it as kept.
 * An exception before that mark makes the guard object delete the file. Failures derived from
 * std::exception reach the caller as AudioSourceError.
 */
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"

#include "Norvox/Foundation/Audio/AudioSampleRateRange.hpp"
#include "Norvox/Foundation/Audio/AudioSourceError.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "platform/audio/FormatConverter.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

namespace norvox {

using platform::audio::AudioFile;
using platform::audio::AudioFormat;
using platform::audio::FormatConverter;
using platform::audio::PCMBuffer;

namespace {

std::string allocationFailure(const char* kind, std::uint64_t frames) {
    return std::string("Failed to allocate ") + kind + " buffer (" + std::to_string(frames) + " frames)";
}

// The temporary sample file: created exclusively and private to the user, removed again unless
// the caller keeps it.
class TemporarySampleFile {
public:
    explicit TemporarySampleFile(platform::files::FileSystem& files)
        : files_(files), path_(platform::paths::temporaryDirectory() /
                               ("norvox-streaming-" + platform::Uuid::random().string() + ".raw")) {
        try {
            // Exclusive creation fails on an existing path instead of writing into it. The throw
            // below leaves the object unconstructed, so its destructor does not run and cannot
            // remove a file it did not create.
            file_ = files_.open(
                path_, {.access = platform::files::Access::write, .create = true, .exclusive = true, .mode = 0600});
        } catch (const platform::PlatformError&) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path_.string());
        }
    }
    // Releases the handle before removing the path. A failed removal is swallowed, because an
    // exception leaving a destructor would end the program, and this one also runs while another
    // error unwinds.
    ~TemporarySampleFile() {
        file_.reset();
        if (kept_) return;
        try {
            files_.remove(path_);
        } catch (const platform::PlatformError&) {
            // A stray file in the temporary folder.
        }
    }
    // A copy would be a second guard over the same path and could remove a file the first one has
    // kept.
    TemporarySampleFile(const TemporarySampleFile&) = delete;
    TemporarySampleFile& operator=(const TemporarySampleFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const float* samples, std::size_t count) { file_->write(std::as_bytes(std::span(samples, count))); }
    // Flushes to disk and closes, reporting either failure.
    void finish() {
        // Sync needs the handle still open, so it precedes the close. No write may follow.
        file_->sync();
        file_->close();
    }
    // The finished file's size in bytes.
    std::uint64_t size() const {
        auto status = files_.status(path_, platform::files::FollowLinks::no);
        if (!status) throw platform::PlatformError::posix(ENOENT, path_.string());
        return status->size;
    }
    void keep() { kept_ = true; }

private:
    platform::files::FileSystem& files_;
    std::filesystem::path path_;
    std::unique_ptr<platform::files::File> file_;
    bool kept_ = false;
};

// Pulls the file through the converter and appends the output to the temporary file; returns
// the samples written.
std::int64_t streamConvert(AudioFile& file, FormatConverter& converter, TemporarySampleFile& target) {
    auto input = PCMBuffer::make(file.processingFormat(), AudioSourceFactory::inputBufferFrames);
    if (!input)
        throw AudioSourceError::processingFailed(allocationFailure("input", AudioSourceFactory::inputBufferFrames));
    const AudioFormat& outFormat = converter.outputFormat();
    // Output frames that one full input buffer yields, rounded up: 44,100 to 16,000 Hz gives
    // 5,944.3, so 5,945. From 768,000 Hz it gives 342, which the minimum below raises to 1,024.
    const double capacity = std::ceil(outFormat.sampleRate() * AudioSourceFactory::inputBufferFrames /
                                      file.processingFormat().sampleRate());
    const auto frames = static_cast<std::uint64_t>(capacity);
    std::unique_ptr<PCMBuffer> output;
    // Compared as a double before narrowing to 32 bits, so an oversized capacity cannot wrap to a
    // small buffer; output stays null and takes the allocation error below.
    if (capacity <= std::numeric_limits<std::uint32_t>::max()) {
        output = PCMBuffer::make(outFormat,
                                 std::max(static_cast<std::uint32_t>(frames), AudioSourceFactory::minimumOutputFrames));
    }
    if (!output) throw AudioSourceError::processingFailed(allocationFailure("output", frames));

    // The converter calls this on our thread, so the end flag and the error slot need no lock.
    bool ended = false;
    // Holds an exception from the read, so that it does not travel through the converter's own
    // frames; the loop raises it once convert has returned.
    std::exception_ptr readError;
    auto provide = [&](std::uint32_t, FormatConverter::InputStatus& status) -> const PCMBuffer* {
        if (ended) {
            status = FormatConverter::InputStatus::endOfStream;
            return nullptr;
        }
        // The last request shrinks to what is left: with full reads, 40,000 frames are asked for
        // as 16,384, 16,384 and 7,232.
        const auto wanted = static_cast<std::uint32_t>(
            std::min<std::int64_t>({AudioSourceFactory::inputBufferFrames, file.length() - file.framePosition(),
                                    std::numeric_limits<std::uint32_t>::max()}));
        try {
            file.read(*input, wanted);
        } catch (const std::exception&) {
            readError = std::current_exception();
            // The buffer is reused, so its length is cleared to keep samples of an earlier read
            // from being passed on as new data. The empty buffer then ends the stream below.
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = FormatConverter::InputStatus::haveData;
            return input.get();
        }
        // Stays set, so later pulls report the end without touching the file again.
        ended = true;
        status = FormatConverter::InputStatus::endOfStream;
        return nullptr;
    };

    std::int64_t total = 0;
    for (;;) {
        std::optional<platform::PlatformError> error;
        const auto status = converter.convert(*output, error, provide);
        if (status == FormatConverter::OutputStatus::error) {
            throw AudioSourceError::processingFailed(
                "Audio conversion failed: " + (error ? std::string(error->what()) : std::string("Unknown error")));
        }
        // A failed read looks like an ordinary end of stream to the converter. Without this check
        // a truncated file would count as a success.
        if (readError) {
            throw AudioSourceError::processingFailed("Failed while reading audio: " + platform::describe(readError));
        }
        // Frames are written before the end status is tested, since the round that reports the end
        // may still carry samples. An empty round alone does not stop the loop.
        if (output->frameLength() > 0) {
            const float* const* channels = output->floatChannelData();
            if (channels == nullptr) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            // The output format has one channel, so channel 0 is the whole signal.
            target.write(channels[0], output->frameLength());
            total += output->frameLength();
        }
        if (status == FormatConverter::OutputStatus::endOfStream) return total;
    }
}

} // namespace

AudioSourceFactory::AudioSourceFactory(platform::files::FileSystem& files)
    : files_(files), logger_("AudioSourceFactory") {}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                              int targetSampleRate) const {
    return make([&]() -> AudioFile { return AudioFile(file); }, targetSampleRate);
}

AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(AudioFile& file,
                                                                              int targetSampleRate) const {
    // The explicit reference return type matters: a plain lambda would return the file by value
    // instead of using the caller's object and its read position.
    return make([&]() -> AudioFile& { return file; }, targetSampleRate);
}

template <typename OpenFile>
AudioSourceFactory::DiskBackedSource AudioSourceFactory::make(const OpenFile& openFile, int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    try {
        // Keeps what the callable returns: a local AudioFile that ends with this block, or a
        // reference to the caller's, which stays open. Opening inside the try lets its failures be
        // wrapped too.
        decltype(auto) file = openFile();
        const AudioFormat& inFormat = file.processingFormat();
        // Checked before the temporary file exists and before streamConvert divides by this rate.
        if (!AudioSampleRateRange::contains(inFormat.sampleRate())) {
            throw AudioSourceError::processingFailed("Unsupported audio sample rate " +
                                                     describeDouble(inFormat.sampleRate()) + "Hz");
        }
        const auto outFormat = AudioFormat::make(AudioFormat::CommonFormat::float32, targetSampleRate, 1, false);
        // The general handler below turns this into an AudioSourceError with its prefix.
        if (!outFormat) throw std::invalid_argument("Invalid target sample rate " + std::to_string(targetSampleRate));

        TemporarySampleFile target(files_);
        auto converter = FormatConverter::make(inFormat, *outFormat);
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + inFormat.description() +
                                                     "; failed to create converter");
        }
        logger_.debug("Streaming conversion " + describeDouble(inFormat.sampleRate()) + "Hz\u00d7" +
                      std::to_string(inFormat.channelCount()) + "ch \u2192 " + describeDouble(outFormat->sampleRate()) +
                      "Hz\u00d7" + std::to_string(outFormat->channelCount()) + "ch");

        std::int64_t written = 0;
        try {
            written = streamConvert(file, *converter, target);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            // Rethrown to the outer handlers: an AudioSourceError passes unchanged, while another
            // exception, such as one from a write, is wrapped and logged again.
            throw;
        }
        // Must precede the mapping, so that a late flush or close error stops the call while the
        // guard still removes the file.
        target.finish();
        // The message is built before the logger is called, so an exception from size() ends the
        // creation whatever the log level.
        logger_.debug("Streaming audio temp file size=" + std::to_string(target.size()) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(written));

        auto mapped = std::make_shared<const platform::files::MappedFile>(target.path());
        DiskBackedAudioSampleSource source(std::move(mapped), target.path(), files_);
        // A mismatch is only logged; the returned source goes by its own count, not by the tracked
        // one.
        if (source.sampleCount() != written) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(written) + "); continuing");
        }
        // Comes after mapping and source construction, whose failure must still delete the file.
        // From here the guard leaves it in place for the returned source.
        target.keep();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {std::move(source), elapsed.count()};
    } catch (const AudioSourceError&) {
        // Listed ahead of the general handler so that the message keeps its wording and gains no
        // prefix.
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

} // namespace norvox
