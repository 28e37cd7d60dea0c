#ifndef LEXTIDE_H
#define LEXTIDE_H

/*
 * The C interface of the Lextide text normaliser: spoken English to written form
 * ("twenty five dollars" to "$25"), written English to the words a synthesizer says ("$25" to
 * "twenty five dollars"), the grammar normaliser of seven languages, and callers' own
 * spoken-to-written rules.
 *
 * Strings: every text argument is a NUL-terminated UTF-8 string. A NULL argument or one that is
 * not valid UTF-8 gives the function's failure result (NULL, false, or no change) without doing
 * anything else.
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

#include <stdbool.h>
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

/* Text normalization of written English taken as one expression ("$5" to "five dollars"). */
char* nemo_tn_normalize(const char* text) LEXTIDE_NOEXCEPT;

/* Text normalization of a written English sentence, span by span (at most 16 tokens a span).
 * White space alone gives "". */
char* nemo_tn_normalize_sentence(const char* text) LEXTIDE_NOEXCEPT;

/* Grammar normalization of `text` for speech in the language `code`: exactly one of "en", "zh",
 * "ja", "fr", "es", "de", "hi" (any other code gives NULL). The first call for a language loads
 * its grammars. */
char* nemo_tn_fst(const char* text, const char* code) LEXTIDE_NOEXCEPT;

/* Adds a custom spoken-to-written rule, or replaces the written form of the rule with the same
 * spoken form (compared lower-cased and trimmed). Both arguments are checked before any change. */
void nemo_add_rule(const char* spoken, const char* written) LEXTIDE_NOEXCEPT;

/* Removes the custom rule with this spoken form; whether there was one. */
bool nemo_remove_rule(const char* spoken) LEXTIDE_NOEXCEPT;

/* Removes every custom rule. */
void nemo_clear_rules(void) LEXTIDE_NOEXCEPT;

/* The number of custom rules. */
uint32_t nemo_rule_count(void) LEXTIDE_NOEXCEPT;

/* Releases a string returned by a nemo_ function; NULL is ignored. */
void nemo_free_string(char* text) LEXTIDE_NOEXCEPT;

/* The library version "0.3.0": a static string, the same on every call, never released. */
const char* nemo_version(void) LEXTIDE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
