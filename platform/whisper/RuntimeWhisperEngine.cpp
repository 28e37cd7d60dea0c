/*
 * Puts the engine interface over the runtime's C functions. Creating a context loads a model file
 * into a C context, which the returned object owns and uses for recognition and for reading
 * results. Log lines take the other direction: the C callback hands them to a sink shared by the
 * whole process.
 */
#include "platform/whisper/RuntimeWhisperEngine.hpp"

#include "platform/whisper/FullParamsConversion.hpp"
#include "platform/whisper/whisper.h"

#include <climits>
#include <memory>
#include <mutex>

namespace platform::whisper {
namespace {

std::mutex sinkMutex;
std::shared_ptr<const WhisperEngine::LogCallback> sink;

void forwardLog(whisper_log_level level, const char* text, void* /*userData*/) {
    std::shared_ptr<const WhisperEngine::LogCallback> current;
    {
        std::lock_guard lock(sinkMutex);
        // The shared copy keeps the sink alive during the call even if logSet replaces it
        // meanwhile, and lets the sink call logSet without deadlock.
        current = sink;
    }
    if (!current || !text) return;
    try {
        (*current)(static_cast<LogLevel>(level), text);
    } catch (...) {
        // A failing sink must not unwind through the runtime's C frames.
    }
}

struct ContextDeleter {
    void operator()(whisper_context* context) const { whisper_free(context); }
};

class RuntimeWhisperContext : public WhisperContext {
public:
    explicit RuntimeWhisperContext(whisper_context* context) : context_(context) {}

    int full(const FullParams& params, std::span<const float> samples) override {
        // The C function takes the sample count as an int, so a larger span is refused before the
        // cast could change it.
        if (samples.size() > static_cast<std::size_t>(INT_MAX)) return WHISPER_ERROR_INVALID_ARGUMENT;
        // The C parameters get a pointer into params.language, which outlives the call below.
        const auto cParams = toCParams(params, params.language.c_str());
        return whisper_full(context_.get(), cParams, samples.data(), static_cast<int>(samples.size()));
    }
    int segmentCount() const override { return whisper_full_n_segments(context_.get()); }
    std::string segmentText(int index) const override {
        const char* text = whisper_full_get_segment_text(context_.get(), index);
        // A null pointer would be undefined behaviour in std::string, so it becomes an empty
        // string.
        return text ? text : "";
    }
    std::string detectedLanguage() const override {
        const char* code = whisper_lang_str(whisper_full_lang_id(context_.get()));
        return code ? code : "";
    }

private:
    std::unique_ptr<whisper_context, ContextDeleter> context_;
};

} // namespace

void RuntimeWhisperEngine::logSet(LogCallback callback) {
    // Held over both changes, so concurrent calls cannot leave one call's sink with another's
    // registration.
    std::lock_guard lock(sinkMutex);
    if (callback) {
        sink = std::make_shared<const LogCallback>(std::move(callback));
        whisper_log_set(forwardLog, nullptr);
    } else {
        sink.reset();
        whisper_log_set(nullptr, nullptr);
    }
}

ContextParams RuntimeWhisperEngine::contextDefaultParams() const {
    return ContextParams{whisper_context_default_params().use_gpu};
}

FullParams RuntimeWhisperEngine::fullDefaultParams(SamplingStrategy /*strategy*/) const {
    // The strategy argument is ignored because greedy is the enum's one value.
    return toFullParams(whisper_full_default_params(WHISPER_SAMPLING_GREEDY));
}

std::unique_ptr<WhisperContext> RuntimeWhisperEngine::initFromFile(const std::string& path,
                                                                   const ContextParams& params) {
    whisper_context* context = whisper_init_from_file_with_params(path.c_str(), whisper_context_params{params.useGpu});
    // A failed load gives null rather than an exception.
    if (!context) return nullptr;
    return std::make_unique<RuntimeWhisperContext>(context);
}

} // namespace platform::whisper
