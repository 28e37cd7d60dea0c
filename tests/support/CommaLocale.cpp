/*
 * Saves the current locale's name in a string before switching, because a later setlocale call may
 * overwrite the returned buffer.
 */
#include "tests/support/CommaLocale.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace testsupport {

CommaLocale::CommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
    EXPECT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 is missing: run tools/bootstrap";
}

CommaLocale::~CommaLocale() { std::setlocale(LC_ALL, previous_.c_str()); }

} // namespace testsupport
