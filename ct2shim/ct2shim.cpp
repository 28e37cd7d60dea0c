/*
 * Turns C calls into calls on a Bridge and C++ exceptions into a null result with a message. Each
 * entry point checks its pointers first, then works inside a try block whose handlers run from the
 * most specific type to the catch-all, so no exception crosses the C boundary. A translation
 * leaves as a malloc block, which is why it is released with free, while the context is made with
 * new and released with delete.
 */
#include "ct2shim/ct2shim.h"

#include "ct2shim/Bridge.hpp"
#include "ct2shim/BridgeError.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>

struct ct2shim_ctx {
    ct2shim::Bridge bridge;
};

namespace {

// Writes prefix + detail, as much as fits and ending at a character boundary, and a NUL.
// Allocates nothing, so it also reports a failed allocation.
void put_error(char* err, size_t err_size, std::string_view prefix, std::string_view detail = {}) noexcept {
    if (err == nullptr || err_size == 0) return;
    const size_t total = prefix.size() + detail.size();
    auto byteAt = [&](size_t i) {
        return static_cast<unsigned char>(i < prefix.size() ? prefix[i] : detail[i - prefix.size()]);
    };
    size_t length = total < err_size - 1 ? total : err_size - 1;
    // The byte at `length` is the first one left out; if it continues a character, the cut moves
    // back to that character's start. With err_size 4 and "мост", length starts at 3, inside "о",
    // and drops to 2, so "м" is written.
    while (length > 0 && length < total && (byteAt(length) & 0xC0) == 0x80)
        --length;
    for (size_t i = 0; i < length; ++i)
        err[i] = static_cast<char>(byteAt(i));
    err[length] = '\0';
}

constexpr std::string_view missingArguments = "мост позвали с пустыми доводами";

} // namespace

extern "C" ct2shim_ctx* ct2shim_open(const char* model_dir, const char* spm_path, int threads, char* err,
                                     size_t err_size) {
    if (model_dir == nullptr || spm_path == nullptr) {
        put_error(err, err_size, missingArguments);
        return nullptr;
    }
    try {
        // The Bridge is constructed in place inside the context. If its constructor throws, the
        // new expression frees the memory before a handler runs.
        return new ct2shim_ctx{ct2shim::Bridge(model_dir, spm_path, threads)};
    } catch (const ct2shim::BridgeError& error) {
        put_error(err, err_size, error.what());
    } catch (const std::bad_alloc&) {
        // This handler must precede the one for std::exception, the base of bad_alloc. Its message
        // is a literal, so reporting needs no memory.
        put_error(err, err_size, "память кончилась");
    } catch (const std::exception& error) {
        put_error(err, err_size, "модель не открылась: ", error.what());
    } catch (...) {
        put_error(err, err_size, "модель не открылась");
    }
    return nullptr;
}

extern "C" char* ct2shim_translate(ct2shim_ctx* ctx, const char* text, const char* src, const char* tgt, char* err,
                                   size_t err_size) {
    if (ctx == nullptr || text == nullptr || src == nullptr || tgt == nullptr) {
        put_error(err, err_size, missingArguments);
        return nullptr;
    }
    try {
        auto output = ctx->bridge.translate(text, src, tgt);
        auto* block = static_cast<char*>(std::malloc(output.size() + 1));
        if (block == nullptr) {
            put_error(err, err_size, "память кончилась");
            return nullptr;
        }
        // The extra byte copies the terminating NUL that c_str() guarantees, so an empty
        // translation is still a valid one-byte block and not NULL.
        std::memcpy(block, output.c_str(), output.size() + 1);
        return block;
    } catch (const ct2shim::BridgeError& error) {
        put_error(err, err_size, error.what());
    } catch (const std::exception& error) {
        put_error(err, err_size, "перевод упал: ", error.what());
    } catch (...) {
        put_error(err, err_size, "перевод упал");
    }
    return nullptr;
}

extern "C" void ct2shim_free_text(char* text) { std::free(text); }

extern "C" void ct2shim_close(ct2shim_ctx* ctx) { delete ctx; }
