/* C interface of the speech-recognition runtime.
 *
 * Ownership: whisper_init_from_file_with_params returns a context that the caller frees
 * with whisper_free; texts returned by the context stay valid until the next whisper_full
 * or whisper_free on it. Strings returned by whisper_lang_str are static.
 * Errors: constructors return NULL and report the reason through the log callback;
 * whisper_full returns a negative code (below). No function throws or ends the process.
 * Threads: a context is used by one thread at a time; different contexts may run at once.
 * The log callback is process-wide and may be called from any thread. */
#ifndef PLATFORM_WHISPER_WHISPER_H
#define PLATFORM_WHISPER_WHISPER_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct whisper_context;

/* Severities handed to the log callback. */
enum whisper_log_level {
    WHISPER_LOG_LEVEL_DEBUG = 1,
    WHISPER_LOG_LEVEL_INFO = 2,
    WHISPER_LOG_LEVEL_WARN = 3,
    WHISPER_LOG_LEVEL_ERROR = 4,
};

/* Receives one message (without a trailing line end). */
typedef void (*whisper_log_callback)(enum whisper_log_level level, const char* text, void* user_data);

/* Installs the process-wide log callback; NULL restores the default, which writes warnings
 * and errors to stderr. */
void whisper_log_set(whisper_log_callback callback, void* user_data);

struct whisper_context_params {
    bool use_gpu; /* ask for a GPU backend; this runtime runs on the CPU only and ignores it */
};

struct whisper_context_params whisper_context_default_params(void);

/* Loads a model file (the classic container: float32, float16 and the 4/5/8-bit block
 * types). NULL when the file is missing, truncated or inconsistent. */
struct whisper_context* whisper_init_from_file_with_params(const char* path, struct whisper_context_params params);

void whisper_free(struct whisper_context* ctx);

enum whisper_sampling_strategy {
    WHISPER_SAMPLING_GREEDY = 0,
};

/* Parameters of whisper_full; start from whisper_full_default_params. */
struct whisper_full_params {
    enum whisper_sampling_strategy strategy;
    int n_threads;         /* threads of this call (its own; 1 up to the processor count) */
    bool translate;        /* translate task: output in English */
    bool no_context;       /* never prompt with the previous window's text (always so) */
    bool no_timestamps;    /* timestamps are not decoded either way: each window is one segment */
    bool print_special;    /* include special tokens in the realtime log line */
    bool print_progress;   /* log progress per window (info level) */
    bool print_realtime;   /* log each segment's text when decoded (info level) */
    bool print_timestamps; /* prefix the realtime log line with the window's times */
    const char* language;  /* language code, or "auto" / NULL / "" to detect it */
    bool detect_language;  /* only detect the language; no segments */
    bool suppress_blank;   /* forbid a blank or an immediate end as the first token */
    bool suppress_nst;     /* forbid non-speech tokens */
    float temperature;     /* initial temperature; 0 is greedy */
    float temperature_inc; /* fallback temperature step; 0 disables the fallback */
    float entropy_thold;   /* long outputs with a token entropy below this (nats) repeat themselves */
    float logprob_thold;   /* outputs with a mean token log-probability below this failed */
    float no_speech_thold; /* windows with a no-speech probability above this are silence */
    int greedy_best_of;    /* samples per fallback temperature; the best is kept */
};

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);

/* Error codes of whisper_full. */
enum {
    WHISPER_ERROR_INVALID_ARGUMENT = -1, /* NULL context, NULL samples or a negative count */
    WHISPER_ERROR_UNKNOWN_LANGUAGE = -2, /* language is not a known code */
    WHISPER_ERROR_OUT_OF_MEMORY = -3,
    WHISPER_ERROR_INTERNAL = -4,
};

/* Transcribes 16 kHz mono samples in consecutive 30 s windows. 0 on success. */
int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples, int n_samples);

int whisper_full_n_segments(struct whisper_context* ctx);
/* UTF-8 text of a segment; NULL for an index out of range. */
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment);
/* Language of the last whisper_full (forced or detected); -1 before the first. */
int whisper_full_lang_id(struct whisper_context* ctx);

/* Highest language id of the runtime's table. */
int whisper_lang_max_id(void);
/* Code of a language id ("en", "de", ...); NULL when out of range. */
const char* whisper_lang_str(int id);
/* Id of a language code; -1 when unknown. */
int whisper_lang_id(const char* code);

#ifdef __cplusplus
}
#endif

#endif
