/* Tests of the translation bridge's C interface, over a tiny tokenizer and the fake engine.
 * Prints one line per failed check and a closing "N passed, N failed" line. */

#include "ct2shim/ct2shim.h"
#include "tests/ct2shim/bridge_fixture.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Plain counters without a lock, so check() is called from the main thread only; the worker
   threads return their own count instead. */
static int passed;
static int failed;

/* A failed check is counted and the test goes on, so one run shows all failures. `got` may be
   NULL. */
static void check(int ok, const char* test, const char* what, const char* got) {
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    fprintf(stderr, "FAILED %s: %s (got \"%s\")\n", test, what, got ? got : "(null)");
}

/* A NULL result counts as a failure and is not passed to strcmp. */
static void check_text(const char* test, const char* got, const char* want) {
    char what[1024];
    snprintf(what, sizeof what, "expected \"%s\"", want);
    check(got != NULL && strcmp(got, want) == 0, test, what, got);
}

static void check_count(const char* test, size_t got, size_t want) {
    char what[64], text[32];
    snprintf(what, sizeof what, "expected %zu", want);
    snprintf(text, sizeof text, "%zu", got);
    check(got == want, test, what, text);
}

/* The opening is itself a check. Callers return early on NULL, so the failure is counted once and
   the rest of that test is skipped. */
static ct2shim_ctx* open_kit(void) {
    char err[512] = {0};
    ct2shim_ctx* ctx = ct2shim_open(fixture_model_dir(), fixture_tokenizer(), 4, err, sizeof err);
    check(ctx != NULL, "open", "the tiny kit opens", err);
    return ctx;
}

/* Translates and returns a copy of the result (or NULL) with the error text in `err`. */
static char* translate(ct2shim_ctx* ctx, const char* text, const char* src, const char* tgt, char* err, size_t size) {
    char* out = ct2shim_translate(ctx, text, src, tgt, err, size);
    /* With the copy made by strdup, callers release the result with free(), while the bridge's own
       text goes back through ct2shim_free_text. */
    char* copy = out ? strdup(out) : NULL;
    ct2shim_free_text(out);
    return copy;
}

/* Every translated segment gets "[tr]" appended by the fake engine, so the output shows which
 * segments reached the model and how the results were joined. */
static void test_segments_and_joining(void) {
    /* `calls` is the number of segments that reached the engine, one call each. "Hello. ," is cut
       into a sentence and a tail without letters or digits, so it makes one call and the tail is
       kept as it is. */
    static const struct {
        const char* name;
        const char* text;
        const char* want;
        size_t calls;
    } cases[] = {
        {"empty text", "", "", 0},
        {"spaces only", "   ", "   ", 0},
        {"punctuation only", "...", "...", 0},
        {"two sentences", "Hello world. How are you?", "Hello world.[tr] How are you?[tr]", 2},
        {"a number is cut after its point", "3.14", "3.[tr] 14[tr]", 2},
        {"a line feed closes a segment", "line one\nline two", "line one[tr] line two[tr]", 2},
        {"marks after the first carry no content", "Wow!!!", "Wow![tr] !!", 1},
        {"leading spaces of a result are dropped", "  Hello.   How?", "Hello.[tr] How?[tr]", 2},
        {"non-ASCII text has content", "Привет, мир!", "Привет, мир![tr]", 1},
        {"a content-free tail is kept", "Hello. ,", "Hello.[tr] ,", 1},
    };
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* The reset comes before the token is set, as it would clear it, and it starts the call
           count from zero for each row. */
        fixture_reset();
        fixture_append_tokens("[tr]");
        char err[512] = {0};
        char* out = translate(ctx, cases[i].text, "en", "ru", err, sizeof err);
        check_text(cases[i].name, out, cases[i].want);
        check_count(cases[i].name, fixture_calls(), cases[i].calls);
        free(out);
    }
    ct2shim_close(ctx);
}

/* Tests both sides of the limit for one segment: 200 pieces are still translated, 201 come back
   unchanged without an engine call. */
static void test_piece_limit(void) {
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    char err[512] = {0};

    fixture_reset();
    fixture_append_tokens("[tr]");
    /* fixture_text_of_pieces reuses one buffer, so the text is copied. */
    char* text = strdup(fixture_text_of_pieces(200));
    char* out = translate(ctx, text, "en", "he", err, sizeof err);
    /* The "[tr]" and the closing NUL need 5 bytes, so 8 extra are enough. */
    char* want = malloc(strlen(text) + 8);
    sprintf(want, "%s[tr]", text);
    check_text("200 pieces are translated", out, want);
    check_count("200 pieces: one call", fixture_calls(), 1);
    free(out);
    free(want);
    free(text);

    fixture_reset();
    text = strdup(fixture_text_of_pieces(201));
    out = translate(ctx, text, "en", "he", err, sizeof err);
    /* Too long a segment is not an error: the result is the input itself, not NULL. */
    check_text("201 pieces pass through", out, text);
    check_count("201 pieces: no call", fixture_calls(), 0);
    free(out);
    free(text);
    ct2shim_close(ctx);
}

static void test_what_the_model_is_asked(void) {
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    fixture_reset();
    char err[512] = {0};
    /* Only what the engine recorded matters here, so the translation is dropped at once. */
    free(translate(ctx, "Hello world.", "en", "he", err, sizeof err));
    char want[512];
    /* The expected pieces come from the fixture's own tokenizer, framed by the source language
       token and the end token. */
    snprintf(want, sizeof want, "__en__ %s </s>", fixture_pieces("Hello world."));
    check_text("source tokens", fixture_last_source(), want);
    check_text("target prefix", fixture_last_prefix(), "__he__");
    /* All options are compared in one text, so a value that drifts from the list fails the test,
       including those the bridge leaves at their defaults. The words must match the output of
       fixture_last_options. */
    check_text("options", fixture_last_options(),
               "examples=1 prefixes=1 beam_size=4 patience=1 length_penalty=1 coverage_penalty=0 "
               "repetition_penalty=1 no_repeat_ngram_size=0 disable_unk=0 suppress_sequences=0 prefix_bias_beta=0 "
               "end_token= return_end_token=0 max_input_length=1024 max_decoding_length=256 "
               "min_decoding_length=1 sampling_topk=1 sampling_topp=1 sampling_temperature=1 use_vmap=0 "
               "num_hypotheses=1 return_scores=0 return_attention=0 return_logits_vocab=0 return_alternatives=0 "
               "min_alternative_expansion_prob=0 replace_unknowns=0 callback=0 max_batch_size=0 batch_type=0");
    ct2shim_close(ctx);
}

static void test_dropped_tokens(void) {
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    fixture_reset();
    /* The list mixes tokens to be dropped with one that resembles them: xmadeupword contains the
       filler name but does not start with it. "__ru__" has to go as well, although the target is
       "he". The kept token has no word mark in front, so it joins "Hello." without a space. */
    fixture_append_tokens("__he__ madeupword0003 <s> </s> <pad> <unk> __ru__ xmadeupword");
    char err[512] = {0};
    char* out = translate(ctx, "Hello.", "en", "he", err, sizeof err);
    check_text("special, filler and language tokens are dropped; xmadeupword stays", out, "Hello.xmadeupword");
    free(out);
    ct2shim_close(ctx);
}

/* Failures of translate: a NULL result and the message, never a partial text as success. */
static void test_translate_failures(void) {
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    /* `reply_empty` is the mode of fixture_reply_empty, and a NULL `engine_error` leaves the
       engine without a failure. The three empty kinds of reply must give the same message. */
    static const struct {
        const char* name;
        int reply_empty;
        const char* engine_error;
        const char* want;
    } cases[] = {
        {"the engine throws", 0, "engine broke", "перевод упал: engine broke"},
        {"no result", 1, NULL, "модель не вернула перевод отрывка"},
        {"no hypothesis", 2, NULL, "модель не вернула перевод отрывка"},
        {"a hypothesis of dropped tokens only", 3, NULL, "модель не вернула перевод отрывка"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_reset();
        fixture_reply_empty(cases[i].reply_empty);
        fixture_fail_translations(cases[i].engine_error);
        char err[512] = {0};
        /* The text has two segments, and a failure in one of them makes the whole result NULL. */
        char* out = ct2shim_translate(ctx, "Hello. How?", "en", "he", err, sizeof err);
        check(out == NULL, cases[i].name, "NULL result", out);
        check_text(cases[i].name, err, cases[i].want);
        /* Does nothing for the expected NULL, but frees the text if the call succeeded against
           expectation. */
        ct2shim_free_text(out);
    }

    char err[512] = {0};
    char* out;
    /* Each row leaves out one argument: the text, the source or the target. */
    static const char* const nulls[][3] = {{NULL, "en", "he"}, {"Hello.", NULL, "he"}, {"Hello.", "en", NULL}};
    for (size_t i = 0; i < 3; ++i) {
        out = ct2shim_translate(ctx, nulls[i][0], nulls[i][1], nulls[i][2], err, sizeof err);
        check(out == NULL, "a NULL argument", "NULL result", out);
        check_text("a NULL argument", err, "мост позвали с пустыми доводами");
    }
    out = ct2shim_translate(NULL, "Hello.", "en", "he", err, sizeof err);
    check(out == NULL, "a NULL context", "NULL result", out);
    check_text("a NULL context", err, "мост позвали с пустыми доводами");
    ct2shim_close(ctx);
}

/* Calls with a NULL context fail before any work, which makes them a handy source of an error
   message for buffers of different sizes. */
static void test_error_buffer(void) {
    /* "мост..." is two bytes a letter: 7 bytes hold three whole letters, never half a fourth. */
    char small[8];
    /* The buffer is filled without a NUL, so the comparison below works only if the bridge writes
       the terminator itself. Three letters take 6 bytes and the NUL a seventh; a fourth letter
       would need 9 in all. */
    memset(small, 'x', sizeof small);
    char* out = ct2shim_translate(NULL, "a", "en", "he", small, sizeof small);
    check(out == NULL, "8-byte buffer", "NULL result", out);
    check_text("8-byte buffer", small, "мос");

    /* There is room for the terminator only, so the message is reduced to an empty string. */
    char one[1] = {'x'};
    ct2shim_translate(NULL, "a", "en", "he", one, sizeof one);
    check(one[0] == '\0', "1-byte buffer", "just the NUL", one);

    /* With size 0 not even the NUL may be written, so the old content has to survive. */
    char untouched[4] = {'x', 'y', 'z', '\0'};
    out = ct2shim_translate(NULL, "a", "en", "he", untouched, 0);
    check(out == NULL && strcmp(untouched, "xyz") == 0, "size 0", "nothing written", untouched);
    /* A buffer that is NULL must be left alone although the size claims 64 bytes. */
    out = ct2shim_translate(NULL, "a", "en", "he", NULL, 64);
    check(out == NULL, "NULL buffer", "NULL result", out);
}

static void test_open(void) {
    char err[512];
    ct2shim_ctx* ctx;

    fixture_reset();
    /* A negative thread count is accepted and reaches the engine as 0, as the text below shows. */
    ctx = ct2shim_open(fixture_model_dir(), fixture_tokenizer(), -1, err, sizeof err);
    check(ctx != NULL, "negative threads", "opens", err);
    check_text("negative threads", fixture_last_open(),
               "threads=0 queued=0 core_offset=-1 cpu=1 int8=1 indices=1:0 tensor_parallel=0");
    ct2shim_close(ctx);
    ctx = ct2shim_open(fixture_model_dir(), fixture_tokenizer(), 4, err, sizeof err);
    check_text("four threads", fixture_last_open(),
               "threads=4 queued=0 core_offset=-1 cpu=1 int8=1 indices=1:0 tensor_parallel=0");
    ct2shim_close(ctx);

    /* Only the start of the message is compared, since the rest comes from the tokenizer library. */
    static const char tokenizer_prefix[] = "токенизатор не открылся: ";
    /* A broken tokenizer is reported even when the model is missing too, and no model is opened. */
    fixture_reset();
    ctx = ct2shim_open(fixture_empty_dir(), fixture_broken_tokenizer(), 4, err, sizeof err);
    check(ctx == NULL && strncmp(err, tokenizer_prefix, strlen(tokenizer_prefix)) == 0, "broken tokenizer",
          "tokenizer message", err);
    /* The reset above cleared the record, so an empty text proves that the tokenizer is tried
       before the model. */
    check(strcmp(fixture_last_open(), "") == 0, "broken tokenizer", "no model opened", fixture_last_open());
    ctx = ct2shim_open(fixture_model_dir(), fixture_empty_dir(), 4, err, sizeof err);
    check(ctx == NULL && strncmp(err, tokenizer_prefix, strlen(tokenizer_prefix)) == 0, "tokenizer path is a folder",
          "tokenizer message", err);

    /* The message ends in the path of the temporary folder, which differs from run to run, so the
       comparison stops before it. */
    ctx = ct2shim_open(fixture_empty_dir(), fixture_tokenizer(), 4, err, sizeof err);
    static const char no_model[] = "модель не открылась: no model.bin in ";
    check(ctx == NULL && strncmp(err, no_model, strlen(no_model)) == 0, "folder without a model", "model message", err);
    fixture_fail_open("bad weights");
    ctx = ct2shim_open(fixture_model_dir(), fixture_tokenizer(), 4, err, sizeof err);
    /* If the opening succeeds, an empty text is compared instead of the buffer, so a leftover
       message cannot pass for the expected one. */
    check_text("engine refuses the model", ctx ? "" : err, "модель не открылась: bad weights");

    fixture_without_engine(1);
    ctx = ct2shim_open(fixture_model_dir(), fixture_tokenizer(), 4, err, sizeof err);
    /* strstr returning the start of the buffer means that the message begins with this text; more
       may follow. */
    check(ctx == NULL && strstr(err, "модель не открылась: no translation engine is built into this program") == err,
          "no engine", "model message", err);
    /* The engine installed here is a new one, so the "bad weights" failure set above is gone too. */
    fixture_without_engine(0);

    ctx = ct2shim_open(NULL, fixture_tokenizer(), 4, err, sizeof err);
    check_text("NULL model folder", ctx ? "" : err, "мост позвали с пустыми доводами");
    /* Closing NULL has to be harmless; there is no result to check, only that the program goes on. */
    ct2shim_close(NULL);
}

#define THREADS 4
#define ROUNDS 25

/* Runs on each worker thread. The fake engine has no extra token set here, so it gives the source
   back and the joined result equals the input. */
static void* translate_repeatedly(void* arg) {
    ct2shim_ctx* ctx = arg;
    long wrong = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        char err[512] = {0};
        char* out = ct2shim_translate(ctx, "Hello world. How are you?", "en", "he", err, sizeof err);
        if (!out || strcmp(out, "Hello world. How are you?") != 0) ++wrong;
        ct2shim_free_text(out);
    }
    /* The count itself travels in the pointer, so there is nothing to allocate or free. */
    return (void*)wrong;
}

static void test_concurrent_calls(void) {
    /* The reset has to come before the threads start, because the count checked at the end covers
       all their calls. */
    fixture_reset();
    ct2shim_ctx* ctx = open_kit();
    if (!ctx) return;
    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; ++i)
        pthread_create(&threads[i], NULL, translate_repeatedly, ctx);
    long wrong = 0;
    for (int i = 0; i < THREADS; ++i) {
        void* result;
        /* Joining all threads before the checks means that no call is still running when the count
           is read and the context is closed. */
        pthread_join(threads[i], &result);
        wrong += (long)result;
    }
    check(wrong == 0, "concurrent calls on one context", "every result whole", NULL);
    /* Two segments in each of 4 times 25 translations make 200 engine calls; a lost or doubled
       call would change the number. */
    check_count("concurrent calls on one context", fixture_calls(), 2 * THREADS * ROUNDS);
    ct2shim_close(ctx);
}

int main(void) {
    /* Without the kit and the engine no test can run, so this ends the program before any check. */
    if (fixture_setup() != 0) {
        fprintf(stderr, "the fixture could not be made\n");
        return 1;
    }
    test_segments_and_joining();
    test_piece_limit();
    test_what_the_model_is_asked();
    test_dropped_tokens();
    test_translate_failures();
    test_error_buffer();
    test_open();
    test_concurrent_calls();
    /* Comes after the last test, when the contexts have been closed and nothing uses the engine or
       the folder. */
    fixture_teardown();
    printf("%d passed, %d failed\n", passed, failed);
    /* The exit status tells a test runner about failures, whose details are on stderr. */
    return failed == 0 ? 0 : 1;
}
