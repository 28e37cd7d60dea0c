#include "platform/net/Url.hpp"

#include <gtest/gtest.h>

using platform::net::Url;

TEST(UrlTest, ParsesTheComponentsOfAnAbsoluteAddress) {
    auto url = Url::parse("HTTPS://user:secret@Example.org:8443/api/a%20b/?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isAbsolute());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "secret");
    EXPECT_EQ(url->host(), "Example.org");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->percentEncodedPath(), "/api/a%20b/");
    EXPECT_EQ(url->path(), "/api/a b");
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->absoluteString(), "HTTPS://user:secret@Example.org:8443/api/a%20b/?q=1#frag");
    EXPECT_EQ(url->redactedString(), "HTTPS://Example.org:8443/api/a%20b/?q=1#frag");
}

TEST(UrlTest, KeepsRelativeReferencesUnresolved) {
    for (const char* text : {"/api/models/x?cursor=2", "page2", "?cursor=3"}) {
        auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_FALSE(url->isAbsolute()) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }
}

TEST(UrlTest, RefusesTextsThatAreNotUris) {
    for (const char* text :
         {"", "http://host/a b", "http://host/<x>", "http://host/%zz", "http://host/%4", "http://host:99999/",
          "http://host:8x/", "http://[::1/", "http://host/\xc3\xa9", "http://host/\"q\""}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
}

TEST(UrlTest, OriginsAndLoopbackHosts) {
    auto a = *Url::parse("http://127.0.0.1:8080/a");
    EXPECT_TRUE(a.hasSameOrigin(*Url::parse("http://127.0.0.1:8080/b?c")));
    EXPECT_FALSE(a.hasSameOrigin(*Url::parse("http://127.0.0.1:8081/a")));
    EXPECT_FALSE(a.hasSameOrigin(*Url::parse("https://127.0.0.1:8080/a")));
    EXPECT_TRUE(Url::parse("https://HUB.example/x")->hasSameOrigin(*Url::parse("https://hub.example:443/y")));
    EXPECT_FALSE(Url::parse("/relative")->hasSameOrigin(*Url::parse("/relative")));

    for (const char* text : {"http://127.0.0.1/", "http://127.1.2.3:9/", "http://localhost/", "http://[::1]:80/"}) {
        EXPECT_TRUE(Url::parse(text)->isLoopback()) << text;
    }
    for (const char* text :
         {"http://128.0.0.1/", "http://127.0.0.1.example/", "http://hub.example/", "http://127.0.0/"}) {
        EXPECT_FALSE(Url::parse(text)->isLoopback()) << text;
    }
}

TEST(UrlTest, PercentEncodingUsesThePathCharacterSet) {
    EXPECT_EQ(platform::net::percentEncodePath("dir/a b+c;d%e?f#g~h@i:j=k&l"), "dir/a%20b+c%3Bd%25e%3Ff%23g~h@i:j=k&l");
    EXPECT_EQ(platform::net::percentEncodePath("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(platform::net::percentDecode("a%20b%2"), "a b%2");
}
