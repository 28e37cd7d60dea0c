/* The C interface of Lextide, called from C. */
#include "Lextide/include/lextide.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks instead of stopping at the first, so one run reports all of them; main
   turns a non-zero count into a failing exit status. */
static int failures = 0;

/* Checks that `result` is the string `expected` (or NULL when `expected` is NULL), then frees it. */
static void expect(const char* call, char* result, const char* expected) {
    /* strcmp must not be given NULL, so pointers are compared as soon as either side is NULL: two
       NULLs pass and a single one fails. */
    int ok = (result == NULL || expected == NULL) ? result == expected : strcmp(result, expected) == 0;
    if (!ok) {
        fprintf(stderr, "FAIL %s: got %s%s%s, want %s%s%s\n", call, result ? "\"" : "", result ? result : "NULL",
                result ? "\"" : "", expected ? "\"" : "", expected ? expected : "NULL", expected ? "\"" : "");
        ++failures;
    }
    /* Comes last because the failure message still reads `result`. `expected` stays with the
       caller and is not freed here. */
    nemo_free_string(result);
}

/* `expect` frees only `with_options`, so `plain` has to live until that comparison is done and is
   then freed here. */
static void expect_same_as_plain_call(const char* text) {
    char* plain = nemo_normalize_sentence(text);
    char* with_options = nemo_normalize_sentence_with_options(text, 0, 0, 0);
    expect("with_options(t, 0, 0, 0)", with_options, plain);
    nemo_free_string(plain);
}

int main(void) {
    /* The byte 0xFF occurs nowhere in valid UTF-8. The cast is needed because char may be signed. */
    const char bad[] = {(char)0xFF, 0};
    /* 0xC3 opens a two-byte UTF-8 sequence, but the terminator follows where the second byte
       belongs. */
    const char bad_inside[] = {'o', 'n', 'e', ' ', (char)0xC3, 0};

    expect("sentence one hundred and five", nemo_normalize_sentence("one hundred and five"), "105");
    expect("sentence minus five", nemo_normalize_sentence("minus five"), "-5");
    expect("sentence hello!world", nemo_normalize_sentence("hello!world"), "hello! world");
    expect("sentence zero", nemo_normalize_sentence("zero"), "zero");
    expect("sentence empty", nemo_normalize_sentence(""), "");
    expect("sentence white space", nemo_normalize_sentence(" \t\n "), "");
    expect("options white space", nemo_normalize_sentence_with_options("  ", 1, 3, 1), "");
    expect("normalize", nemo_normalize(" twenty first "), "21st");
    expect("normalize unchanged", nemo_normalize("hello  "), "hello");

    /* The same words read as 20 and 20 side by side with the second argument at 1, and as the sum
       40 with it at 0. */
    expect("options aviation", nemo_normalize_sentence_with_options("twenty twenty", 1, 0, 0), "2020");
    expect("options standard", nemo_normalize_sentence_with_options("twenty twenty", 0, 0, 0), "40");
    expect("options span 1", nemo_normalize_sentence_with_options("twenty five", 0, 1, 0), "20 5");
    expect("options guard", nemo_normalize_sentence_with_options("the second", 0, 0, 1), "the second");
    expect_same_as_plain_call("twenty five dogs and the second cat");
    expect_same_as_plain_call("one hundred and five");

    expect("normalize 0xFF", nemo_normalize(bad), NULL);
    expect("sentence 0xFF", nemo_normalize_sentence(bad), NULL);
    expect("options 0xFF", nemo_normalize_sentence_with_options(bad, 0, 0, 0), NULL);
    expect("sentence cut sequence", nemo_normalize_sentence(bad_inside), NULL);
    expect("normalize NULL", nemo_normalize(NULL), NULL);
    expect("sentence NULL", nemo_normalize_sentence(NULL), NULL);
    expect("options NULL", nemo_normalize_sentence_with_options(NULL, 0, 0, 0), NULL);

    expect("tn normalize", nemo_tn_normalize(" $5 "), "five dollars");
    expect("tn sentence", nemo_tn_normalize_sentence("I paid $5 for 2 kg."), "I paid five dollars for two kilograms.");
    expect("tn sentence empty", nemo_tn_normalize_sentence(""), "");
    expect("tn sentence white space", nemo_tn_normalize_sentence(" \t "), "");
    expect("tn 0xFF", nemo_tn_normalize(bad), NULL);
    expect("tn sentence NULL", nemo_tn_normalize_sentence(NULL), NULL);
    expect("fst en", nemo_tn_fst("I have $5.", "en"), "I have five dollars.");
    /* The language code is matched exactly: neither another case nor a region suffix falls back to
       "en". */
    expect("fst EN", nemo_tn_fst("I have $5.", "EN"), NULL);
    expect("fst en-US", nemo_tn_fst("I have $5.", "en-US"), NULL);
    expect("fst NULL code", nemo_tn_fst("x", NULL), NULL);
    expect("fst 0xFF", nemo_tn_fst(bad, "en"), NULL);

    /* Rules persist between calls, so the set is emptied first; otherwise the count below would
       include earlier ones. */
    nemo_clear_rules();
    /* Of the five additions one rule remains: the second replaces the first because spoken forms
       match regardless of case, and a NULL on either side or invalid UTF-8 adds nothing. */
    nemo_add_rule("Gee Pee You", "GPU");
    nemo_add_rule("gee pee you", "G.P.U.");
    nemo_add_rule("see pee you", NULL);
    nemo_add_rule(NULL, "x");
    nemo_add_rule("tee pee you", bad);
    if (nemo_rule_count() != 1) {
        fprintf(stderr, "FAIL rule count %u\n", (unsigned)nemo_rule_count());
        ++failures;
    }
    expect("custom rule", nemo_normalize_sentence("my gee pee you is hot"), "my G.P.U. is hot");
    /* Evaluation runs left to right: the first call removes the rule despite the spaces and
       capitals, so the second must find nothing left to remove. */
    if (!nemo_remove_rule("  GEE PEE YOU ") || nemo_remove_rule("gee pee you") || nemo_remove_rule(NULL) ||
        nemo_remove_rule(bad)) {
        fprintf(stderr, "FAIL nemo_remove_rule\n");
        ++failures;
    }
    nemo_clear_rules();
    if (nemo_rule_count() != 0) {
        fprintf(stderr, "FAIL rule count after clear\n");
        ++failures;
    }

    nemo_free_string(NULL);
    /* Comparing the two pointers checks that repeated calls return the same string; unlike the
       results above, it is not freed. */
    if (strcmp(nemo_version(), "0.3.0") != 0 || nemo_version() != nemo_version()) {
        fprintf(stderr, "FAIL nemo_version\n");
        ++failures;
    }

    if (failures == 0) printf("lextide C interface: all checks passed\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
