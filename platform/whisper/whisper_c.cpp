// The C functions of whisper.h over the C++ runtime. Exceptions stop here: they become
// NULL results or error codes, and their text goes to the log callback.
#include "platform/whisper/whisper.h"

#include "platform/core/Host.hpp"
#include "platform/whisper/FullParamsConversion.hpp"
#include "platform/whisper/RuntimeLog.hpp"
#include "platform/whisper/WhisperLanguages.hpp"
#include "platform/whisper/WhisperModel.hpp"
#include "platform/whisper/WhisperRecognizer.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

using namespace platform::whisper;

// The opaque handle of the C interface. `last` owns the strings that whisper_full_get_segment_text
// points into, so assigning it in whisper_full or deleting the context invalidates the text
// pointers handed out before.
struct whisper_context {
    explicit whisper_context(std::shared_ptr<const WhisperModel> model) : recognizer(std::move(model)) {}
    WhisperRecognizer recognizer;
    WhisperRecognition last;
};

namespace {

void logError(const std::string& where, const std::string& text) { runtimeLog(LogLevel::error, where + ": " + text); }

} // namespace

extern "C" {

void whisper_log_set(whisper_log_callback callback, void* user_data) { setRuntimeLogCallback(callback, user_data); }

whisper_context_params whisper_context_default_params(void) { return whisper_context_params{true}; }

whisper_context* whisper_init_from_file_with_params(const char* path, whisper_context_params /*params*/) {
    if (!path) {
        logError(__func__, "no model path");
        return nullptr;
    }
    try {
        // If load or the constructor throws, the new expression frees its own memory, so the
        // handlers have nothing to release and control reaches the null return below.
        return new whisper_context(WhisperModel::load(path));
    } catch (const std::exception& error) {
        logError(__func__, error.what());
    } catch (...) {
        logError(__func__, "unknown failure");
    }
    return nullptr;
}

void whisper_free(whisper_context* ctx) { delete ctx; }

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
    FullParams defaults;
    // Caps the default thread count at the usable processors: with 2 of them, a larger default
    // becomes 2.
    defaults.nThreads = std::min(defaults.nThreads, platform::host::usableProcessorCount());
    auto params = toCParams(defaults, nullptr);
    params.strategy = strategy;
    // A string literal lives as long as the program, so the pointer stays valid in the struct
    // returned by value.
    params.language = "en";
    return params;
}

int whisper_full(whisper_context* ctx, whisper_full_params params, const float* samples, int n_samples) {
    // A null pointer with a count of zero passes as empty input. The sign is tested here because
    // the cast to size_t below would turn -1 into a huge length.
    if (!ctx || n_samples < 0 || (!samples && n_samples > 0)) {
        logError(__func__, "invalid arguments");
        return WHISPER_ERROR_INVALID_ARGUMENT;
    }
    // Cleared before the run, so a call that fails leaves no segments of an earlier one; rejected
    // arguments return above and keep the old result.
    ctx->last = {};
    try {
        ctx->last = ctx->recognizer.run(toFullParams(params), {samples, static_cast<std::size_t>(n_samples)});
        return 0;
    } catch (const WhisperUnknownLanguage& error) {
        logError(__func__, std::string("unknown language '") + error.what() + "'");
        return WHISPER_ERROR_UNKNOWN_LANGUAGE;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler must stay ahead of the general
        // one, or the call would report WHISPER_ERROR_INTERNAL.
        logError(__func__, "out of memory");
        return WHISPER_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& error) {
        logError(__func__, error.what());
    } catch (...) {
        logError(__func__, "unknown failure");
    }
    return WHISPER_ERROR_INTERNAL;
}

int whisper_full_n_segments(whisper_context* ctx) { return ctx ? static_cast<int>(ctx->last.segments.size()) : 0; }

const char* whisper_full_get_segment_text(whisper_context* ctx, int i_segment) {
    if (!ctx || i_segment < 0 || i_segment >= whisper_full_n_segments(ctx)) return nullptr;
    return ctx->last.segments[static_cast<std::size_t>(i_segment)].text.c_str();
}

int whisper_full_lang_id(whisper_context* ctx) { return ctx ? ctx->last.languageId : -1; }

int whisper_lang_max_id(void) { return static_cast<int>(whisperLanguageCodes().size()) - 1; }

const char* whisper_lang_str(int id) {
    if (id < 0 || id > whisper_lang_max_id()) return nullptr;
    // data() passes on no length, so the table's entries must be null-terminated for C callers.
    return whisperLanguageCodes()[static_cast<std::size_t>(id)].data();
}

int whisper_lang_id(const char* code) { return code ? whisperLanguageId(code) : -1; }

} // extern "C"
