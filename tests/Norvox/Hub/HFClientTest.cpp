/*
 * Checks what HFClient derives from its input without a server: the next page and the retry delay
 * from hand-built responses, the token and whether it is sent from environment variables, and
 * markup from raw bytes. Environment variables and the offline switch live outside the test
 * bodies, so tests change them through scoped objects, whose lifetime decides what the next call
 * sees.
 */
#include "Norvox/Hub/HFClient.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/RemoteFile.hpp"
#include "platform/core/Environment.hpp"
#include "platform/net/HttpDate.hpp"
#include "tests/support/CommaLocale.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using norvox::HFClient;
using platform::Environment;
using platform::net::HttpResponse;
using platform::net::Url;

namespace {

// The parse result is dereferenced unchecked, which holds because the address is a fixed,
// well-formed one. The status is 200 throughout, so only the header field can change an outcome.
HttpResponse responseWith(std::string field, std::string value) {
    return HttpResponse(*Url::parse("https://hub.example/x"), 200, {{std::move(field), std::move(value)}});
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

} // namespace

TEST(HFClientTest, NextPageComesFromTheFirstLinkWithTheNextRelation) {
    struct Case {
        const char* link;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {R"(<https://h/p1>; rel="prev", <https://h/p3>; rel="next")", "https://h/p3"},
        {R"(<https://h/a>; rel="first next")", "https://h/a"},
        {R"(<https://h/b>; REL="NEXT")", "https://h/b"},
        {R"(<https://h/c>; rel=next; title="x")", "https://h/c"},
        {R"(<https://h/d>; rel="nextpage")", std::nullopt},
        {R"(<https://h/e; rel="next")", std::nullopt},
        {R"(<https://h/a b>; rel="next", <https://h/ok>; rel="next")", std::nullopt},
        {R"(</api/models/x?cursor=2>; rel="next")", "/api/models/x?cursor=2"},
        {R"(<https://h/f>; title="a,b"; rel="next")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto next = HFClient::nextPageURL(responseWith("link", c.link));
        EXPECT_EQ(next ? std::optional(next->absoluteString()) : std::nullopt, c.next) << c.link;
    }
    // Without a link field there is no next page, even if another field holds text of the right
    // form.
    EXPECT_FALSE(HFClient::nextPageURL(responseWith("Other", "<https://h/x>; rel=next")));
}

// Under a desktop locale that writes "1,5", as the application runs on many desktops.
TEST(HFClientTest, RetryAfterIsSecondsOrAnHttpDate) {
    // Has to outlive the whole loop, since both formatting and parsing must ignore it. A parser
    // that followed this locale would accept "1,5" and misread "1.5".
    const testsupport::CommaLocale locale;
    // The current time is passed in, so results can be compared exactly. It is a whole second
    // because HTTP dates carry no fractions: now + 30s gives exactly 30.0.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    struct Case {
        std::string value;
        std::optional<double> seconds;
    };
    // Negative seconds and past dates become 0, meaning no wait, while text that is no finite
    // number or usable date gives no value at all; 1e400 is beyond a double. The 1677 date lies
    // about 349 years before now, and 64-bit nanoseconds span only some 292, so the difference
    // must be taken in a coarser unit.
    const Case cases[] = {
        {"120", 120.0},
        {"-5", 0.0},
        {"1.5", 1.5},
        {" 5", std::nullopt},
        {"1,5", std::nullopt},
        {"inf", std::nullopt},
        {"1e400", std::nullopt},
        {"soon", std::nullopt},
        {platform::net::formatHttpDate(now + 30s), 30.0},
        {platform::net::formatHttpDate(now - 30s), 0.0},
        {"Fri, 01 Oct 1677 00:00:00 GMT", 0.0}, // far enough back to overflow a difference in nanoseconds
        {"Sun, 01 Jan 0994 00:00:00 GMT", std::nullopt},
        {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HFClient::retryAfter(responseWith("Retry-After", c.value), now), c.seconds) << c.value;
    EXPECT_FALSE(HFClient::retryAfter(responseWith("Other", "1"), now));
}

TEST(HFClientTest, TheFirstPresentTokenVariableWins) {
    // All three variables are removed first, so that a token set on the machine running the test
    // cannot leak in. The later overrides go from the lowest precedence to the highest and leave
    // the lower ones set, so each step shows the new variable winning over those below it.
    Environment::ScopedOverride a("HF_TOKEN", std::nullopt);
    Environment::ScopedOverride b("HUGGING_FACE_HUB_TOKEN", std::nullopt);
    Environment::ScopedOverride c("HUGGINGFACEHUB_API_TOKEN", std::nullopt);
    EXPECT_FALSE(HFClient::huggingFaceToken());
    Environment::ScopedOverride third("HUGGINGFACEHUB_API_TOKEN", "three");
    EXPECT_EQ(HFClient::huggingFaceToken(), "three");
    // The blanks come back too: the value is not trimmed.
    Environment::ScopedOverride second("HUGGING_FACE_HUB_TOKEN", " two ");
    EXPECT_EQ(HFClient::huggingFaceToken(), " two ");
    Environment::ScopedOverride first("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

TEST(HFClientTest, TheTokenGoesOnlyToTheHubOverHttpsOrLoopback) {
    Environment::ScopedOverride token("HF_TOKEN", "t0k");
    struct Case {
        const char* base;
        const char* address;
        bool sent;
    };
    // Scheme, host and port must all match the registry. Plain http to a remote host gets no token
    // even when the registry itself uses http; loopback is the exception, and there 9090 still
    // differs from 8080.
    const Case cases[] = {
        {"https://hub.example", "https://hub.example/org/m/resolve/main/f", true},
        {"https://hub.example", "https://cdn.example/f", false},
        {"https://hub.example", "http://hub.example/f", false},
        {"http://hub.example", "http://hub.example/f", false},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/f", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:9090/f", false},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that it is in place before authorize runs and ends before
        // the next case sets its own.
        Environment::ScopedOverride base("REGISTRY_URL", c.base);
        platform::net::Request request(*Url::parse(c.address));
        HFClient::authorize(request);
        // Where no token may be sent the field must be absent, not merely empty.
        EXPECT_EQ(request.value("Authorization"), c.sent ? std::optional<std::string>("Bearer t0k") : std::nullopt)
            << c.address;
    }
}

TEST(HFClientTest, AnOfflineScopePutsBackTheSwitchItReplaced) {
    // The last expectation relies on this starting value, since a scope puts back whatever it
    // found.
    ASSERT_FALSE(HFClient::offlineMode());
    {
        // A scope notes the switch when it is built and restores it when it ends. Nested scopes
        // therefore have to end in reverse order, which the blocks ensure.
        const HFClient::ScopedOfflineMode offline;
        EXPECT_TRUE(HFClient::offlineMode());
        {
            const HFClient::ScopedOfflineMode online(false);
            EXPECT_FALSE(HFClient::offlineMode());
            HFClient::setOfflineMode(true); // assigned inside a scope: undone when it ends
        }
        EXPECT_TRUE(HFClient::offlineMode());
    }
    EXPECT_FALSE(HFClient::offlineMode());
}

TEST(HFClientTest, MarkupIsToldFromJson) {
    for (const char* body : {"[]", "{\"a\":1}", "", "  \n[1]"}) {
        EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes(body), "p")) << body;
    }
    struct Case {
        std::string body;
        std::string snippet;
    };
    // The snippet starts after leading blanks and stops at 100 characters: the 6 of "<html>" plus
    // 94 of the 600 that follow.
    const Case cases[] = {
        {" \n<!DOCTYPE HTML><html>", "<!DOCTYPE HTML><html>"},
        {"<?xml version=\"1.0\"?><Error/>", "<?xml version=\"1.0\"?><Error/>"},
        {"<p>oops</p>", "<p>oops</p>"},
        {std::string("<html>") + std::string(600, 'x'), "<html>" + std::string(94, 'x')},
        {std::string("<html>\xff\xfe"), ""},
    };
    for (const auto& c : cases) {
        try {
            HFClient::validateJSONResponse(bytes(c.body), "folder");
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << c.body;
        } catch (const norvox::DownloadError& error) {
            EXPECT_EQ(error.errorCase(), norvox::DownloadError::Case::htmlErrorResponse);
            EXPECT_EQ(error.path(), "folder");
            EXPECT_EQ(error.snippet(), c.snippet);
        }
    }
    // The word after "<!" must end where doctype ends, so a run-on spelling is not taken for
    // markup. Likewise a tag behind 600 blanks goes unnoticed, while one behind a newline and a
    // space is found in either case.
    EXPECT_FALSE(HFClient::looksLikeHTML(bytes("<!doctypehtml>")));
    EXPECT_FALSE(HFClient::looksLikeHTML(bytes(std::string(600, ' ') + "<html>")));
    EXPECT_TRUE(HFClient::looksLikeHTML(bytes("\n <HTML>")));
}

TEST(HFClientTest, RemoteFilesCompareByAllFields) {
    using ID = norvox::RemoteFile::ContentID;
    norvox::RemoteFile a{"p", 3, std::nullopt};
    EXPECT_EQ(a, (norvox::RemoteFile{"p", 3, std::nullopt}));
    // Path, size and digest text are equal here, so the kind of the id alone must make the two
    // differ.
    EXPECT_NE((norvox::RemoteFile{"p", 3, ID::lfsSHA256("ab")}), (norvox::RemoteFile{"p", 3, ID::gitBlobSHA1("ab")}));
}
