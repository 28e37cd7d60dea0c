/* The C interface used from C: defaults, argument checks, a failing load and the log. */
#include "platform/whisper/whisper.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;
static int errors_logged = 0;

/* A failed check is printed and counted but does not stop the run, so one run reports every
   failure. The do/while wrapper makes the macro a single statement that takes a semicolon. */
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);                                            \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

static void count_errors(enum whisper_log_level level, const char* text, void* user_data) {
    (void)user_data;
    /* Empty or null texts are not counted, so the total reflects real error messages only. */
    if (level == WHISPER_LOG_LEVEL_ERROR && text && text[0]) ++errors_logged;
}

int main(void) {
    /* Installed before the loads below, since their errors are what the counter has to see. */
    whisper_log_set(count_errors, NULL);

    struct whisper_context_params context_params = whisper_context_default_params();
    CHECK(context_params.use_gpu);
    CHECK(whisper_init_from_file_with_params("/nonexistent/ggml-base.bin", context_params) == NULL);
    CHECK(whisper_init_from_file_with_params(NULL, context_params) == NULL);
    /* Exactly one error for each of the two failed loads; another error logged earlier would break
       this count. */
    CHECK(errors_logged == 2);

    struct whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    CHECK(params.strategy == WHISPER_SAMPLING_GREEDY);
    CHECK(strcmp(params.language, "en") == 0);
    CHECK(params.n_threads >= 1);
    CHECK(whisper_full(NULL, params, NULL, 0) == WHISPER_ERROR_INVALID_ARGUMENT);
    CHECK(whisper_full_n_segments(NULL) == 0);
    CHECK(whisper_full_get_segment_text(NULL, 0) == NULL);
    CHECK(whisper_full_lang_id(NULL) == -1);
    /* Returns nothing to check: getting past this call is the test. */
    whisper_free(NULL);

    /* The maximum is an inclusive id, so 99 still has a name and 100 is the first without one. */
    CHECK(whisper_lang_max_id() == 99);
    CHECK(strcmp(whisper_lang_str(0), "en") == 0);
    CHECK(strcmp(whisper_lang_str(99), "yue") == 0);
    CHECK(whisper_lang_str(100) == NULL);
    CHECK(whisper_lang_id("ru") == 4);
    CHECK(whisper_lang_id("xx") == -1);

    whisper_log_set(NULL, NULL);
    if (failures == 0) printf("1 passed, 0 failed\n");
    /* The exit status carries the result; the summary line above appears only on success. */
    return failures == 0 ? 0 : 1;
}
