/*
 * Tests a store that puts a preferred key store before a fallback one. What decides the path is
 * the preferred store's status: a read moves on when the item is not found or the store is not
 * available, an add only when it is not available. Any other status tested is final, since a
 * second key made while the first is merely locked would split the user's data between two keys.
 * Scripted memory stores supply the statuses and count the calls that reach them.
 */
#include "platform/keystore/FallbackKeyStore.hpp"
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/keystore/MemoryKeyStore.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace platform::keystore;
namespace Status = KeyStoreStatus;

namespace {

// The test keeps both stores while `store` shares them, so it can script and count after
// construction. `store` is declared last because it is built from the other two. A new `Pair`
// starts with counts at zero.
struct Pair {
    std::shared_ptr<MemoryKeyStore> preferred = std::make_shared<MemoryKeyStore>();
    std::shared_ptr<MemoryKeyStore> fallback = std::make_shared<MemoryKeyStore>();
    FallbackKeyStore store{preferred, fallback};
};

} // namespace

TEST(FallbackKeyStore, ReadConsultsTheFallbackOnlyWhenThePreferredStoreHasNothingToSay) {
    struct Case {
        std::optional<int> preferred; // scripted status; nullopt: holds the item
        std::optional<int> fallback;  // same for the fallback
        int status;
        int fallbackReads;
    };
    // For example, in the fourth row the preferred store is not available, so the fallback is read
    // once and its `itemNotFound` becomes the result.
    const Case cases[] = {
        {std::nullopt, std::nullopt, Status::success, 0},
        {Status::itemNotFound, std::nullopt, Status::success, 1},
        {Status::notAvailable, std::nullopt, Status::success, 1},
        {Status::notAvailable, Status::itemNotFound, Status::itemNotFound, 1},
        {Status::itemNotFound, Status::io, Status::io, 1},
        // A locked or refusing preferred store is never answered from the fallback.
        {Status::interactionNotAllowed, std::nullopt, Status::interactionNotAllowed, 0},
        {Status::authFailed, Status::itemNotFound, Status::authFailed, 0},
        {Status::io, std::nullopt, Status::io, 0},
    };
    for (const auto& c : cases) {
        // The 1 only marks an unscripted store in the trace text.
        SCOPED_TRACE(testing::Message() << c.preferred.value_or(1) << "/" << c.fallback.value_or(1));
        Pair pair;
        pair.preferred->put("s", "a", {1});
        pair.fallback->put("s", "a", {2});
        pair.preferred->scriptRead(c.preferred);
        pair.fallback->scriptRead(c.fallback);
        auto result = pair.store.read("s", "a");
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.data.has_value(), c.status == Status::success);
        EXPECT_EQ(pair.fallback->readCount(), c.fallbackReads);
    }
}

TEST(FallbackKeyStore, AddGoesToTheFallbackOnlyWithoutThePreferredStore) {
    KeyItem item{"s", "a", "label", {7}};
    // A duplicate or a locked store is an answer too, so the fallback must see no `add` for
    // either.
    for (int status : {Status::success, Status::duplicateItem, Status::interactionNotAllowed}) {
        Pair pair;
        pair.preferred->scriptAdd(status);
        EXPECT_EQ(pair.store.add(item), status);
        EXPECT_EQ(pair.fallback->addCount(), 0);
    }
    Pair pair;
    pair.preferred->scriptAdd(Status::notAvailable);
    EXPECT_EQ(pair.store.add(item), Status::success);
    EXPECT_EQ(pair.fallback->item("s", "a")->data, item.data);
}

TEST(FallbackKeyStore, TheFileOfAnItemIsTheFallbacksWhenTheItemWentThere) {
    testsupport::TempDir dir;
    auto preferred = std::make_shared<MemoryKeyStore>();
    auto files = std::make_shared<FileKeyStore>(dir / "keys");
    FallbackKeyStore store{preferred, files};
    KeyItem item{"s", "a", "label", {7}};
    EXPECT_EQ(store.fileOf("s", "a"), std::nullopt) << "nothing stored yet";
    ASSERT_EQ(store.add(item), Status::success);
    EXPECT_EQ(store.fileOf("s", "a"), std::nullopt) << "the preferred store took it";

    preferred->scriptAdd(Status::notAvailable);
    // A new account, because "a" is already in the preferred store and would not show where this
    // item went.
    item.account = "b";
    ASSERT_EQ(store.add(item), Status::success);
    EXPECT_EQ(store.fileOf("s", "b"), files->itemPath("s", "b"));
}
