#ifndef LEXTIDE_H
#define LEXTIDE_H

/*
 * The C interface of the Lextide text normaliser: spoken English to written form
 * ("twenty five dollars" to "$25").
 *
 * Strings: every text argument is a NUL-terminated UTF-8 string. A NULL argument or one that is
 * not valid UTF-8 gives the function's failure result (NULL) without doing anything else.
 *
 * Ownership: a non-NULL string returned by a nemo_ function belongs to the caller, who releases
 * it exactly once with nemo_free_string; the exception is the static string of nemo_version,
 * which is never released. A result that would hold a NUL byte is dropped and NULL returned.
 *
 * Errors: no exception or unwinding leaves a function. A broken invariant of the library inside
 * a call ends the process; it is never reported as a result.
 *
 * Threads: every function may be called from any thread, also concurrently.
 */

#include <stdint.h>

#ifdef __cplusplus
#define LEXTIDE_NOEXCEPT noexcept
extern "C" {
#else
#define LEXTIDE_NOEXCEPT
#endif

/* Inverse normalization of a text taken as one expression ("one hundred and five" to "105"); the
 * trimmed text when no rule applies. */
char* nemo_normalize(const char* text) LEXTIDE_NOEXCEPT;

/* Inverse normalization of a sentence, span by span (at most 16 tokens a span), with the standard
 * cardinal reading and without the lone-"second" guard. White space alone gives "". */
char* nemo_normalize_sentence(const char* text) LEXTIDE_NOEXCEPT;

/* nemo_normalize_sentence with options: a non-zero `aviation` reads "one twenty" as 120;
 * `max_span_tokens` bounds the span (0 means 16); a non-zero `lone_second_guard` keeps the lone
 * word "second" from becoming "2nd". (text, 0, 0, 0) is nemo_normalize_sentence(text). */
char* nemo_normalize_sentence_with_options(const char* text, int32_t aviation, uint32_t max_span_tokens,
                                           int32_t lone_second_guard) LEXTIDE_NOEXCEPT;

/* Releases a string returned by a nemo_ function; NULL is ignored. */
void nemo_free_string(char* text) LEXTIDE_NOEXCEPT;

/* The library version "0.3.0": a static string, the same on every call, never released. */
const char* nemo_version(void) LEXTIDE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
