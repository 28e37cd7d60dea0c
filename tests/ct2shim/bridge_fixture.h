#ifndef BRIDGE_FIXTURE_H
#define BRIDGE_FIXTURE_H

/* What the C test of the bridge needs from C++: a temporary kit (a tiny sentencepiece model
 * trained on the spot and a model folder) and control of the fake translation engine that
 * the bridge runs on. Strings returned stay valid until the next call of the same function. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the kit and installs the fake engine; returns 0 on success. */
int fixture_setup(void);
void fixture_teardown(void);

const char* fixture_model_dir(void);
const char* fixture_tokenizer(void);
/* A file that is not a tokenizer model. */
const char* fixture_broken_tokenizer(void);
/* A folder without a model. */
const char* fixture_empty_dir(void);

/* Puts the fake engine back to its defaults and forgets what it was asked. */
void fixture_reset(void);
/* Removes the fake engine (1) or installs it again (0). */
void fixture_without_engine(int without);
/* Opens fail with this message; NULL restores success. */
void fixture_fail_open(const char* message);
/* Translations throw with this message; NULL restores success. */
void fixture_fail_translations(const char* message);
/* Space-separated tokens appended to every hypothesis. */
void fixture_append_tokens(const char* tokens);
/* 1: the engine returns no results; 2: a result without hypotheses; 3: a hypothesis of special
 * tokens only; 0: normal replies. */
void fixture_reply_empty(int mode);

size_t fixture_calls(void);
/* The last call's source tokens and target prefix, space-separated. */
const char* fixture_last_source(void);
const char* fixture_last_prefix(void);
/* The last call's options, batch size and batch type as "name=value" words. */
const char* fixture_last_options(void);
/* How the last model was opened: threads, device, compute type, indices, pool settings. */
const char* fixture_last_open(void);
/* The tiny tokenizer's pieces of `text`, space-separated. */
const char* fixture_pieces(const char* text);
/* A text of `count` words that the tiny tokenizer cuts into exactly `count` pieces. */
const char* fixture_text_of_pieces(size_t count);

#ifdef __cplusplus
}
#endif

#endif
