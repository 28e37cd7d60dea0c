/*
 * Pins the default download settings and the exact message of the download errors, which are what
 * users and logs see. The errors are built through their named constructors, gathered in one table
 * and compared with the full expected text. Two of them are then asked for the data they carry
 * besides the message.
 */
#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/PlatformError.hpp"

#include <gtest/gtest.h>

using norvox::DownloadConfig;
using norvox::DownloadError;

TEST(DownloadVocabularyTest, DefaultConfiguration) {
    const auto& config = DownloadConfig::defaultValue();
    EXPECT_EQ(config.timeout, 1800.0);
    // 1 MiB: together with the window below, a transfer that brings less than this in 120 seconds
    // counts as stalled, about 8.7 kB per second.
    EXPECT_EQ(config.minStallBytes, 1048576);
    EXPECT_EQ(config.stallWindow, 120.0);
    EXPECT_EQ(config.maxConcurrentFiles, 4);
}

TEST(DownloadVocabularyTest, EachCaseDescribesItself) {
    // Held in a variable because the last check compares the stored pointer with this very
    // exception object.
    auto http404 = std::make_exception_ptr(platform::PlatformError("HTTP", 404));
    struct Case {
        DownloadError error;
        const char* description;
    };
    // The first two entries are used by index below, so their places matter. The table also fixes
    // the edge cases of the wording: an empty path is called the repository root, an empty list of
    // missing models leaves nothing after the colon, names keep the order given (b, a), and half a
    // second is shown as 0s.
    const Case cases[] = {
        {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
         "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
        {DownloadError::downloadFailed("a/b.bin", http404),
         "Failed to download a/b.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::notFound("a/b.bin", "https://hub.test/r/resolve/main/a/b.bin"),
         "Failed to download a/b.bin: not found at https://hub.test/r/resolve/main/a/b.bin (HTTP 404)"},
        {DownloadError::modelNotFound("Encoder.mlmodelc"), "Model file not found: Encoder.mlmodelc"},
        {DownloadError::htmlErrorResponse("sub", "<html>"),
         "HuggingFace returned HTML instead of JSON for sub (rate limit or server issue): <html>"},
        {DownloadError::htmlErrorResponse("", "<html>"),
         "HuggingFace returned HTML instead of JSON for the repository root (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("x.bin", "empty file"),
         "Downloaded artifact for x.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("x.bin", 120.0),
         "Download of x.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("x.bin", 0.5),
         "Download of x.bin stalled (no meaningful progress for 0s); cancelled for retry."},
        {DownloadError::networkDisabled("download(vad)"), "Norvox offline mode: download(vad) blocked"},
        {DownloadError::modelMissing("vad", {}), "Norvox offline mode: required models missing for vad: "},
        {DownloadError::modelMissing("vad", {"b", "a"}), "Norvox offline mode: required models missing for vad: b, a"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
        {DownloadError::listingStalled("https://hub.test/api/models/r/tree/main", 120.0),
         "Listing of https://hub.test/api/models/r/tree/main stalled (no meaningful progress for 120s); cancelled, so "
         "nothing was downloaded."},
        {DownloadError::invalidListingEntry("x.bin", "no size"),
         "Listing entry x.bin is invalid (no size); refusing to download from this listing."},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.error.what(), c.description);
    // The status is kept as a number, so callers need not parse it out of the message.
    EXPECT_EQ(cases[0].error.statusCode(), 429);
    // Exception pointers are equal only when they refer to the same exception object, so this
    // shows that the cause was passed on and not rebuilt.
    EXPECT_EQ(cases[1].error.underlying(), http404);
}
