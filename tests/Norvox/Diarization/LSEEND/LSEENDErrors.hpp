#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"

#include <gtest/gtest.h>

namespace lseendtest {

// The LSEENDError a call throws; a failure of the test when it throws none.
template <typename Call> norvox::LSEENDError lseendErrorOf(Call&& call) {
    try {
        call();
    } catch (const norvox::LSEENDError& error) {
        return error;
    }
    ADD_FAILURE() << "no LSEENDError";
    return norvox::LSEENDError::inferenceFailed("none thrown");
}

} // namespace lseendtest
