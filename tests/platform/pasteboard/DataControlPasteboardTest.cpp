// The Wayland clipboard through the data-control protocol, against a compositor of the test's
// own: what this process sets is offered and served under the text types with the password
// hint, another client's text is read, and the change count tells every foreign change.
#include "platform/pasteboard/DataControlPasteboard.hpp"

#include "platform/core/Descriptor.hpp"
#include "tests/support/FakeCompositor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using platform::pasteboard::DataControlPasteboard;
using platform::pasteboard::plainTextType;
using platform::pasteboard::WaylandDisplay;
using testsupport::FakeCompositor;

class DataControlPasteboardTest : public ::testing::Test {
protected:
    // What the clipboard's holder writes for `type`, once its events were handled.
    std::string served(const std::string& type) {
        auto readEnd = compositor.requestSelection(type);
        pasteboard->changeCount(); // handles the request
        std::string text(1 << 16, '\0');
        text.resize(platform::files::readFully(readEnd.get(), std::as_writable_bytes(std::span(text)), "served"));
        return text;
    }
    bool offers(const std::string& type) {
        pasteboard->changeCount();
        auto types = compositor.selectionTypes();
        return std::ranges::find(types, type) != types.end();
    }

    FakeCompositor compositor{{}};
    std::unique_ptr<DataControlPasteboard> pasteboard =
        DataControlPasteboard::create(WaylandDisplay::adopt(compositor.connect()));
};

} // namespace

TEST_F(DataControlPasteboardTest, WhatIsSetIsOfferedAsTextWithThePasswordHint) {
    ASSERT_TRUE(pasteboard);
    pasteboard->clearContents();
    EXPECT_TRUE(pasteboard->setString("привет", plainTextType));
    EXPECT_TRUE(pasteboard->setString("", platform::pasteboard::transientMarkerType));
    EXPECT_TRUE(pasteboard->setString("", platform::pasteboard::concealedMarkerType));
    for (const char* type : {plainTextType, "text/plain", "UTF8_STRING", "x-kde-passwordManagerHint"})
        EXPECT_TRUE(offers(type)) << type;
    EXPECT_FALSE(offers(platform::pasteboard::transientMarkerType)) << "the markers go as the hint";
    EXPECT_EQ(served("UTF8_STRING"), "привет");
    EXPECT_EQ(served("x-kde-passwordManagerHint"), "secret");
    EXPECT_EQ(pasteboard->string(plainTextType), "привет") << "our own contents, without asking anyone";

    pasteboard->clearContents();
    EXPECT_TRUE(offers(platform::pasteboard::emptyClipboardType)) << "an empty clipboard is still ours";
    EXPECT_FALSE(pasteboard->string(plainTextType));
}

TEST_F(DataControlPasteboardTest, AnotherClientsTextIsReadAndEveryForeignChangeCounts) {
    ASSERT_TRUE(pasteboard);
    auto start = pasteboard->changeCount();
    pasteboard->clearContents();
    pasteboard->setString("ours", plainTextType);
    auto mine = pasteboard->changeCount();
    EXPECT_EQ(mine, start + 1) << "only clearContents counts of our own changes";
    EXPECT_EQ(pasteboard->changeCount(), mine) << "the echo of our own selection does not count";

    compositor.copyFromOtherClient({{"text/plain", "theirs"}});
    auto afterCopy = pasteboard->changeCount();
    EXPECT_GT(afterCopy, mine);
    EXPECT_EQ(pasteboard->string(plainTextType), "theirs") << "asked for under the type offered";
    EXPECT_FALSE(pasteboard->string("image/png"));

    compositor.copyFromOtherClient({{"UTF8_STRING", "again"}});
    EXPECT_GT(pasteboard->changeCount(), afterCopy);
    EXPECT_EQ(pasteboard->string(plainTextType), "again");
    compositor.copyFromOtherClient({});
    EXPECT_FALSE(pasteboard->string(plainTextType)) << "an emptied clipboard";
}

TEST(DataControlPasteboardWithout, NoManagerNoClipboard) {
    FakeCompositor compositor({.clipboard = false});
    EXPECT_FALSE(DataControlPasteboard::create(WaylandDisplay::adopt(compositor.connect())));
    EXPECT_FALSE(DataControlPasteboard::create(nullptr));
}
