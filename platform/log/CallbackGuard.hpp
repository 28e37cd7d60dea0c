#pragma once

#include <exception>
#include <type_traits>
#include <utility>

// The one way C++ code runs inside a function that a C library calls back (libcurl, GLib and
// GTK signals, GDBus, PulseAudio, PAM, ...): no exception may unwind into C. The callback's
// whole body goes into guardCallback(); an exception it throws stops there, is logged to the
// system log as a fault naming the callback, and the library gets the value its convention
// reads as failure:
//
//     static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
//         return platform::log::guardCallback("libcurl write callback", std::size_t{0}, [&] {
//             return static_cast<Transfer*>(self)->write(data, size * count);
//         });
//     }
//     static void onReadable(pa_stream* stream, std::size_t, void* self) noexcept {
//         platform::log::guardCallback("PulseAudio read callback", [&] { ... });
//     }
//
// Safe from any thread; it keeps nothing.
namespace platform::log {

// Logs an exception stopped at the edge of `callback`; never throws.
void reportCallbackException(const char* callback, const std::exception_ptr& error) noexcept;

// Runs `body`; gives its result, or `fallback` when it throws.
template <typename Result, typename Body>
Result guardCallback(const char* callback, Result fallback, Body&& body) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<Result>, "the fallback must move without throwing");
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        reportCallbackException(callback, std::current_exception());
        return fallback;
    }
}

// Runs `body`, for callbacks that give nothing back.
template <typename Body> void guardCallback(const char* callback, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        reportCallbackException(callback, std::current_exception());
    }
}

} // namespace platform::log
