#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

// The error of type `Error` that `call` throws, as a copy; nothing when it throws none. Errors of
// other types pass through (and fail the test).
template <class Error = std::exception, class Call> std::optional<Error> thrown(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// The description (what()) of the error of type `Error` that `call` throws; "no failure" when it
// throws none.
template <class Error = std::exception, class Call> std::string failureOf(Call&& call) {
    try {
        std::forward<Call>(call)();
    } catch (const Error& error) {
        return error.what();
    }
    return "no failure";
}

} // namespace testsupport
