// KDE's keyboard service faked on a private bus: the list and the layout in use asked once and
// then followed through the service's signals, and a switch through setLayout.
#include "platform/inputsources/KdeInputSources.hpp"

#include "tests/support/FakePortal.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using platform::glib::VariantPtr;
using platform::inputsources::KdeInputSources;
using testsupport::FakePortal;

constexpr const char* layouts = KdeInputSources::interface;

// A newly made variant is floating. Sinking it gives `VariantPtr` a reference of its own to
// release.
VariantPtr sunk(GVariant* value) { return VariantPtr(g_variant_ref_sink(value)); }

FakePortal::Answer reply(GVariant* tuple) {
    FakePortal::Answer answer;
    answer.reply = sunk(tuple);
    return answer;
}

// A fake service answers from `index` and `third`, which a test changes to move the service to
// another state. The handlers read them at each call, so a change shows only when the client asks
// again or is told by `emit`.
class KdeInputSourcesTest : public ::testing::Test {
protected:
    KdeInputSourcesTest() {
        fake.on(layouts, "getLayoutsList", [this](const FakePortal::Call&) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(sss)"));
            g_variant_builder_add(&list, "(sss)", "us", "", "English (US)");
            g_variant_builder_add(&list, "(sss)", "ru", "", "Russian");
            if (third) g_variant_builder_add(&list, "(sss)", "xx", "", "");
            // The `@` puts the finished list into the tuple as it is; a D-Bus reply body has to be
            // a tuple even for one value.
            return reply(g_variant_new("(@a(sss))", g_variant_builder_end(&list)));
        });
        fake.on(layouts, "getLayout",
                [this](const FakePortal::Call&) { return reply(g_variant_new("(u)", index.load())); });
        // Keeping the requested index makes a later `getLayout` agree with the switch, as a real
        // service would. No `layoutChanged` is emitted from here.
        fake.on(layouts, "setLayout", [this](const FakePortal::Call& call) {
            index = g_variant_get_uint32(call.argument(0).get());
            return reply(g_variant_new("(b)", TRUE));
        });
    }

    std::size_t callsOf(const char* method) const { return fake.callsOf(layouts, method).size(); }
    void emit(const char* member, GVariant* parameters) {
        fake.emit(sender(), FakePortal::Signal{KdeInputSources::objectPath, layouts, member, sunk(parameters)});
    }
    // The signal is addressed to the client's own bus name, which the fake learns only from a call
    // it has received. `front()` needs at least one recorded call.
    std::string sender() {
        sources.isAvailable(); // a first call, so that the fake knows whom to tell
        return fake.calls().front().sender;
    }
    std::string currentId() {
        auto current = sources.currentKeyboardInputSource();
        return current ? current->id : "<none>";
    }

    // The order of these members matters: the fake and the client both connect to the address of
    // `bus`, so it is built first and destroyed last.
    testsupport::PrivateSessionBus bus;
    FakePortal fake{bus.address(), KdeInputSources::busName};
    KdeInputSources sources{FakePortal::clientConnection(bus.address())};
    std::atomic<std::uint32_t> index{1};
    std::atomic<bool> third{false};
};

} // namespace

TEST_F(KdeInputSourcesTest, TheServicesLayoutsWithTheOneInUse) {
    EXPECT_TRUE(sources.isAvailable());
    auto enabled = sources.enabledInputSources();
    ASSERT_EQ(enabled.size(), 2u);
    EXPECT_EQ(enabled[0].id, "kde.0.us");
    EXPECT_EQ(enabled[0].localizedName, "English (US)");
    EXPECT_EQ(enabled[0].languages, std::vector<std::string>{"en"});
    EXPECT_EQ(enabled[1].id, "kde.1.ru");
    EXPECT_EQ(enabled[1].languages, std::vector<std::string>{"ru"});
    EXPECT_EQ(currentId(), "kde.1.ru");
    // Repeated on purpose: the second answer has to come from what the client kept, which the call
    // counts below confirm.
    EXPECT_EQ(currentId(), "kde.1.ru");
    EXPECT_EQ(callsOf("getLayoutsList"), 1u) << "asked once, then kept";
    EXPECT_EQ(callsOf("getLayout"), 1u);
}

TEST_F(KdeInputSourcesTest, SignalsKeepTheLayoutInUseAndTheListUpToDate) {
    EXPECT_EQ(currentId(), "kde.1.ru");
    emit("layoutChanged", g_variant_new("(u)", 0u));
    // The signal arrives through the GLib main loop, so the loop is pumped until the new id shows
    // instead of checking once.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return currentId() == "kde.0.us"; }, 10));
    // The fake's `index` is still 1, so asking again would have given `kde.1.ru`. The 0 can only
    // have come from the signal's own argument.
    EXPECT_EQ(callsOf("getLayout"), 1u) << "the signal told it";

    // Both values change before the signal goes out, because the client asks again in answer to
    // it. The last layout it was told was 0, so reaching `kde.2.xx` takes a fresh list and a fresh
    // index.
    third = true;
    index = 2;
    emit("layoutListChanged", g_variant_new("()"));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return currentId() == "kde.2.xx"; }, 10));
    auto enabled = sources.enabledInputSources();
    ASSERT_EQ(enabled.size(), 3u);
    EXPECT_EQ(enabled[2].localizedName, "xx") << "no long name: the short one";
    emit("layoutChanged", g_variant_new("(u)", 7u));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return currentId() == "<none>"; }, 10)) << "an index past the list";
}

TEST_F(KdeInputSourcesTest, SelectingSwitchesThroughTheService) {
    EXPECT_TRUE(sources.select("kde.0.us"));
    auto set = fake.callsOf(layouts, "setLayout");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(g_variant_get_uint32(set[0].argument(0).get()), 0u);
    EXPECT_EQ(currentId(), "kde.0.us");
    EXPECT_FALSE(sources.select("kde.5.de")) << "not in the list";
    // The count is still 1: an id outside the list is refused before any call reaches the service.
    EXPECT_EQ(callsOf("setLayout"), 1u);
}

// The bus itself works, but nobody owns the service's name on it. Each query has to come back
// empty or false instead of failing.
TEST(KdeInputSourcesWithoutService, NothingIsThere) {
    testsupport::PrivateSessionBus bus;
    KdeInputSources sources{FakePortal::clientConnection(bus.address())};
    EXPECT_FALSE(sources.isAvailable());
    EXPECT_FALSE(sources.currentKeyboardInputSource());
    EXPECT_TRUE(sources.enabledInputSources().empty());
    EXPECT_FALSE(sources.select("kde.0.us"));
}
