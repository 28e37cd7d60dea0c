/*
 * Checks how errors turn into readable text, whether from their user info, from domain and code,
 * or from an arbitrary exception pointer, and that a wrapped error keeps its cause within reach.
 */
#include "platform/core/PlatformError.hpp"

#include <gtest/gtest.h>

using namespace platform;

TEST(PlatformError, DescriptionComesFromUserInfoOrDomainAndCode) {
    auto missing = PlatformError::posix(ENOENT, "/x/y");
    EXPECT_EQ(missing.domain(), ErrorDomain::posix);
    EXPECT_EQ(missing.code(), ENOENT);
    EXPECT_EQ(missing.userInfoValue(ErrorKey::filePath), "/x/y");
    EXPECT_NE(std::string(missing.what()).find("/x/y"), std::string::npos);

    PlatformError bare("SomeDomain", 7);
    EXPECT_STREQ(bare.what(), "The operation couldn\u2019t be completed. (SomeDomain error 7.)");

    auto wrapped = PlatformError(ErrorDomain::cocoa, CocoaErrorCode::fileReadCorruptFile, {},
                                 std::make_shared<PlatformError>(missing));
    ASSERT_TRUE(wrapped.underlying());
    EXPECT_TRUE(wrapped.underlying()->is(ErrorDomain::posix, ENOENT));
}

TEST(PlatformError, DescribeAnyException) {
    EXPECT_EQ(describe(std::make_exception_ptr(PlatformError::url(UrlErrorCode::timedOut, "timed out"))), "timed out");
    // An int has no what(), so a fixed text stands in.
    EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
    // Rethrowing a null exception pointer is undefined, so this case must be answered without
    // rethrowing.
    EXPECT_EQ(describe(std::exception_ptr{}), "");
}
