#ifndef CT2SHIM_H
#define CT2SHIM_H

/*
 * The C interface of the on-device translation bridge: one context over a translation model
 * folder and its sentencepiece tokenizer, translating one NUL-terminated UTF-8 text at a time.
 *
 * Ownership: a context belongs to the caller from ct2shim_open until ct2shim_close. A text
 * returned by ct2shim_translate is one block of the C allocator that belongs to the caller
 * until it is handed to ct2shim_free_text.
 *
 * Errors: no call throws or ends the process. A failed call returns NULL and writes a
 * NUL-terminated message into the caller's buffer `err` of `err_size` bytes, cut to fit at a
 * character boundary; a NULL buffer or a size of 0 receives nothing.
 *
 * Threads: ct2shim_translate may run concurrently on one context; open and close may not
 * overlap any other call on the same context.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ct2shim_ctx ct2shim_ctx;

/* Loads the tokenizer from `spm_path`, then the model in folder `model_dir` on the CPU with
 * `threads` worker threads (a negative count lets the engine choose). */
ct2shim_ctx* ct2shim_open(const char* model_dir, const char* spm_path, int threads, char* err, size_t err_size);

/* Translates `text` from language `src` to `tgt` (bare codes such as "ru", "he"). */
char* ct2shim_translate(ct2shim_ctx* ctx, const char* text, const char* src, const char* tgt, char* err,
                        size_t err_size);

/* Releases a text returned by ct2shim_translate; NULL is ignored. */
void ct2shim_free_text(char* text);

/* Destroys a context; NULL is ignored. */
void ct2shim_close(ct2shim_ctx* ctx);

#ifdef __cplusplus
}
#endif

#endif
