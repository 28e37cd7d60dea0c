/*
 * Checks the sealed envelopes that protect archive files and the handling of the one key behind
 * them. An envelope is a readable header (magic, version, key mark, purpose, id) followed by an
 * encrypted box, and open checks form, version and place before it asks for the key, then the
 * mark, then authentication. The key is fetched from the key store on first use, created if none
 * exists and no envelopes may be on disk, and then kept in memory. Tests therefore build a second
 * Secrets over the same store to act as a new process, and count reads and adds to see when the
 * store was asked.
 */
#include "ParlixShell/Sealed/Secrets.hpp"

#include "platform/crypto/CryptoError.hpp"
#include "platform/crypto/SymmetricKey.hpp"
#include "platform/keystore/FallbackKeyStore.hpp"
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/keystore/KeyStore.hpp"
#include "tests/ParlixShell/SealedHome.hpp"
#include "tests/ParlixShell/TextBytes.hpp"
#include "tests/platform/crypto/Hex.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace parlix;
using platform::Uuid;
using Bytes = Secrets::Bytes;
using testsupport::bytesOf;
using testsupport::failureOf;
namespace KeyStoreStatus = platform::keystore::KeyStoreStatus;

namespace {

const Uuid fixedId = *Uuid::parse("01234567-89AB-CDEF-0123-456789ABCDEF");

class SecretsTest : public ::testing::Test {
protected:
    // Envelopes over the same key store and private root, as a new process makes them.
    Secrets restarted(Secrets::NonceSource nonces = {}) const {
        return Secrets({.keyStore = home.keyStore(), .privateRoot = home.privateRoot(), .nonces = std::move(nonces)});
    }
    // Envelopes whose key falls back to the key file of `keys`, with no keyring running.
    Secrets withoutKeyring(const std::shared_ptr<platform::keystore::FileKeyStore>& keys) {
        home.keys().scriptRead(KeyStoreStatus::notAvailable);
        home.keys().scriptAdd(KeyStoreStatus::notAvailable);
        return Secrets({.keyStore = std::make_shared<platform::keystore::FallbackKeyStore>(home.keyStore(), keys),
                        .privateRoot = home.privateRoot()});
    }
    testsupport::SealedHome home;
};

// The expected texts are compared whole, because the message is how tests tell which check refused
// an envelope.
const std::string notEnvelope = "это не конверт Parlix";
const std::string misplaced = "конверт лежит не на своём месте";
const std::string otherKey = "конверт закрыт ДРУГИМ ключом — этот файл остался от прежней связки ключей";
const std::string refuseToCreate =
    "ключа архива нет в связке ключей, а записи на диске есть — новый ключ их не откроет. Ничего не трогаю";

} // namespace

// Computed independently: HKDF-SHA256 with info "PXV1 purpose key:draft", AES-256-GCM.
TEST_F(SecretsTest, GoldenEnvelopeMatchesByteForByte) {
    home.useFixedKey();
    Bytes nonce = cryptotest::fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
    // A fixed key and a fixed nonce make the output repeatable. A change in header layout, key
    // derivation or cipher shows up here, and it would leave existing files unreadable.
    Bytes envelope = restarted([&] { return nonce; }).seal(bytesOf("привет"), "draft", fixedId);
    EXPECT_EQ(platform::crypto::hexString(envelope),
              "5058563101630dcd290564726166740123456789abcdef0123456789abcdefa0a1a2a3a4a5a6a7a8a9aaab840ded48e78f2e1a"
              "39c5a8d496a33bdd87c67dc7b7047aa561c219ef");
    EXPECT_EQ(home.secrets.open(envelope, "draft", fixedId), bytesOf("привет"));

    auto head = Secrets::peek(envelope);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->version, 1);
    EXPECT_EQ(head->mark, (Secrets::Mark{0x63, 0x0d, 0xcd, 0x29}));
    EXPECT_EQ(head->purpose, "draft");
    EXPECT_EQ(head->id, fixedId);
    // The header length depends on the purpose: 4 magic, 1 version, 4 mark, 1 length byte, 5 for
    // "draft" and 16 for the id make 31. The box starts at that offset.
    EXPECT_EQ(head->length, 31u);

    // The box needs a 12-byte nonce; a source that gives 8 is reported as a failed seal.
    EXPECT_EQ(failureOf([&] { restarted([] { return Bytes(8); }).seal({}, "draft", fixedId); }), "конверт не собрался");
}

TEST_F(SecretsTest, SealsFreshAndOpensAnyPayload) {
    Bytes first = home.secrets.seal({}, "history", fixedId);
    // The fixed cost is 54 bytes: 26 of header without the purpose, 12 of nonce and 16 of tag. The
    // purpose "history" adds 7 and the empty payload nothing.
    EXPECT_EQ(first.size(), 54u + 7u);
    EXPECT_TRUE(home.secrets.open(first, "history", fixedId).empty());

    Bytes payload(1000, 0x5A);
    Bytes a = home.secrets.seal(payload, "draft", fixedId);
    Bytes b = home.secrets.seal(payload, "draft", fixedId);
    // Same payload, purpose and id, yet different bytes, because each seal takes a new nonce.
    // Repeating one under the same key would break AES-GCM.
    EXPECT_NE(a, b);
    EXPECT_EQ(home.secrets.open(a, "draft", fixedId), payload);
    EXPECT_EQ(home.secrets.open(b, "draft", fixedId), payload);

    // A purpose longer than the length byte can say is refused, not cut.
    EXPECT_EQ(home.secrets.seal({}, std::string(255, 'p'), fixedId).size(), 54u + 255u);
    EXPECT_EQ(failureOf([&] { home.secrets.seal({}, std::string(256, 'p'), fixedId); }), "конверт не собрался");
}

TEST_F(SecretsTest, MalformedEnvelopesAreRefusedInOrderBeforeTheKeyIsRead) {
    home.useFixedKey();
    Bytes good = home.secrets.seal(bytesOf("payload"), "draft", fixedId);
    // The instance that sealed `good` already holds the key and would never ask the store, so only
    // a new one can show that these checks come before the read.
    Secrets fresh = restarted();
    home.keys().scriptRead(KeyStoreStatus::interactionNotAllowed); // a locked store: checks 1-3 never ask it
    const int readsBefore = home.keys().readCount();

    // Each call alters its own copy, so one case cannot affect the next.
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes copy = good;
        copy[at] = value;
        return copy;
    };
    // Offset 10 is the first byte of the purpose, right after its length byte at 9; FF cannot
    // occur in UTF-8.
    Bytes badUtf8 = with(10, 0xFF);
    Uuid otherId = Uuid::random();
    struct Case {
        const char* name;
        Bytes data;
        std::string purpose;
        Uuid id;
        std::string failure;
    };
    // Ten bytes end before the purpose, and 30 are one short of the 31-byte header. The last two
    // cases use an intact envelope and ask for it under the wrong purpose or id, as happens when a
    // file is moved or renamed.
    const Case cases[] = {
        {"10 bytes", Bytes(good.begin(), good.begin() + 10), "draft", fixedId, notEnvelope},
        {"wrong magic", with(0, 'Q'), "draft", fixedId, notEnvelope},
        {"ends in header", Bytes(good.begin(), good.begin() + 30), "draft", fixedId, notEnvelope},
        {"purpose not UTF-8", badUtf8, "draft", fixedId, notEnvelope},
        {"version 2", with(4, 2), "draft", fixedId, "конверт версии 2 — эта сборка знает только 1"},
        {"other purpose", good, "history", fixedId, misplaced},
        {"other UUID", good, "draft", otherId, misplaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { fresh.open(c.data, c.purpose, c.id); }), c.failure);
        // peek judges form only: it still gives the header for version 2 or a misplaced envelope,
        // so the caller can learn what the file is.
        EXPECT_EQ(Secrets::peek(c.data).has_value(), c.failure != notEnvelope);
    }
    EXPECT_EQ(home.keys().readCount(), readsBefore);
}

TEST_F(SecretsTest, KeyMarkAndAuthenticationGuardTheBox) {
    home.useFixedKey();
    Bytes good = home.secrets.seal(bytesOf("payload"), "draft", fixedId);

    Bytes otherMark = good;
    // Offset 5 is the first byte of the key mark. A mark that does not match is reported as
    // another key before decryption is tried, which gives a clearer message than failed
    // authentication.
    otherMark[5] ^= 0xFF;
    EXPECT_EQ(failureOf([&] { home.secrets.open(otherMark, "draft", fixedId); }), otherKey);

    // One changed byte after the header, and a header whose id was rewritten, fail authentication.
    const std::string authentication =
        platform::crypto::CryptoError(platform::crypto::CryptoError::Case::authenticationFailure).what();
    // With a 7-byte payload the nonce lies at 31 to 42, the ciphertext at 43 to 49 and the tag at
    // 50 to 65. The three offsets hit one byte of each part.
    for (std::size_t at : {std::size_t{31}, std::size_t{45}, good.size() - 1}) {
        Bytes altered = good;
        altered[at] ^= 0x01;
        EXPECT_EQ(failureOf([&] { home.secrets.open(altered, "draft", fixedId); }), authentication) << at;
    }
    Uuid otherId = Uuid::random();
    Bytes moved = good;
    // The id occupies bytes 15 to 30. Opening under the new id passes the check of place, so it is
    // authentication that has to bind the id to the box.
    std::copy(otherId.bytes().begin(), otherId.bytes().end(), moved.begin() + 15);
    EXPECT_EQ(failureOf([&] { home.secrets.open(moved, "draft", otherId); }), authentication);
    // A header with too short a box is the library's malformed-box error.
    EXPECT_EQ(failureOf([&] { home.secrets.open(Bytes(good.begin(), good.begin() + 31 + 27), "draft", fixedId); }),
              platform::crypto::CryptoError(platform::crypto::CryptoError::Case::malformedBox).what());

    // Sealed under one key, opened in a process whose key is another.
    home.keys().put(Secrets::keyService, Secrets::keyAccount, Bytes(32, 0x77));
    // A new instance has to do this, since home.secrets still holds the key it sealed with.
    EXPECT_EQ(failureOf([&] { restarted().open(good, "draft", fixedId); }), otherKey);
}

TEST_F(SecretsTest, FirstSealCreatesTheKeyOnceAndCachesIt) {
    home.secrets.seal(bytesOf("a"), "draft", fixedId);
    home.secrets.seal(bytesOf("b"), "draft", fixedId);
    // One read and one add for two seals: the second uses the key in memory.
    EXPECT_EQ(home.keys().readCount(), 1);
    EXPECT_EQ(home.keys().addCount(), 1);
    auto item = home.keys().item(Secrets::keyService, Secrets::keyAccount);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data.size(), 32u);
    EXPECT_EQ(item->label, "Parlix — ключ закрытого архива");
    // The item may be read only while the device is unlocked and does not leave it, so envelopes
    // copied to another machine cannot be opened there.
    EXPECT_TRUE(item->whenUnlockedThisDeviceOnly);
    EXPECT_FALSE(item->synchronizable);
    EXPECT_EQ(home.logLines(),
              std::vector<std::string>{"архив: заведён ключ в связке ключей (pro.tovrek.parlix.vault/pro)"});
}

TEST_F(SecretsTest, AKeyThatWentToTheKeyFileIsLoggedWithItsFile) {
    // No keyring running: the key lands in the key file, and the log says so.
    auto files = std::make_shared<platform::keystore::FileKeyStore>(home.path() / "keys");
    // The private root is still empty, so a new key may be created; the keyring refuses it and the
    // key file takes it.
    withoutKeyring(files).seal(bytesOf("a"), "draft", fixedId);
    const auto file = files->itemPath(Secrets::keyService, Secrets::keyAccount);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(home.logLines(), std::vector<std::string>{"архив: заведён ключ в файле " + file.string() +
                                                        " (pro.tovrek.parlix.vault/pro)"});
}

TEST_F(SecretsTest, ARefusedKeyFileSaysWhichCheckFailedForWhichFile) {
    auto files = std::make_shared<platform::keystore::FileKeyStore>(home.path() / "keys");
    withoutKeyring(files).seal(bytesOf("a"), "draft", fixedId);
    const auto file = files->itemPath(Secrets::keyService, Secrets::keyAccount);
    // Opens the file to group and others for reading, which the file store does not accept for a
    // key.
    std::filesystem::permissions(file, std::filesystem::perms(0644));

    // A second instance must read the key file again; the first would go on with its key in
    // memory. The refusal must not lead to a new key either, as that would strand what was sealed
    // before.
    const auto later = withoutKeyring(files);
    EXPECT_EQ(failureOf([&] { later.seal(bytesOf("b"), "draft", fixedId); }),
              "связка ключей не отдала ключ архива (код -36) — архив сейчас не открыть: the key file has permissions "
              "0644 (only its owner may read or write it, and nobody run it): " +
                  file.string());
}

TEST_F(SecretsTest, ConcurrentFirstCallsCreateOneKey) {
    // All threads share one Secrets that has no key yet, so the first use has to be serialised.
    // Otherwise two threads could each create a key, and an envelope sealed under the losing one
    // would be lost.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this] { home.secrets.seal(bytesOf("x"), "draft", fixedId); });
    // Joined before the counts are read, so they are final.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(home.keys().readCount(), 1);
    EXPECT_EQ(home.keys().addCount(), 1);
}

// Finds no key, then refuses the add because another process stored its key in between.
class RacedKeyStore final : public platform::keystore::KeyStore {
public:
    explicit RacedKeyStore(Bytes theirs) : theirs_(std::move(theirs)) {}
    // The empty result before the add means "not found" and sends the caller on to create a key.
    // After the add, the other process's key is there to be read.
    ReadResult read(const std::string&, const std::string&) override {
        if (!added_) return {};
        return {KeyStoreStatus::success, theirs_, {}};
    }
    // Refuses every add and records that it was tried, which is what makes the next read succeed.
    int add(const platform::keystore::KeyItem&) override {
        added_ = true;
        return KeyStoreStatus::duplicateItem;
    }

private:
    Bytes theirs_;
    bool added_ = false;
};

TEST_F(SecretsTest, AKeyAnotherProcessStoredFirstIsTheOneUsed) {
    const Bytes theirs(32, 7);
    const Secrets raced({.keyStore = std::make_shared<RacedKeyStore>(theirs), .privateRoot = home.privateRoot()});
    // Seal generates a key, is told that one already exists, reads again and must go on with the
    // key it finds.
    const auto envelope = raced.seal(bytesOf("draft"), "draft", fixedId);

    auto holding = std::make_shared<platform::keystore::MemoryKeyStore>();
    holding->put(Secrets::keyService, Secrets::keyAccount, theirs);
    const Secrets restartedWithTheirs({.keyStore = holding, .privateRoot = home.privateRoot()});
    // Opening with a store that holds only `theirs` shows which key was used; had the raced
    // instance kept its own, this would fail on the key mark.
    EXPECT_EQ(restartedWithTheirs.open(envelope, "draft", fixedId), bytesOf("draft"));
}

TEST_F(SecretsTest, NoKeyIsCreatedWhileEnvelopesMayExist) {
    // Besides the message, each refusal must leave no key behind and no line claiming one. The
    // count of adds must still be 0, so this can only be called before the first seal that
    // succeeds.
    auto expectRefusal = [&](const std::string& failure) {
        EXPECT_EQ(failureOf([&] { home.secrets.seal(bytesOf("x"), "draft", fixedId); }), failure);
        EXPECT_EQ(home.keys().addCount(), 0);
        EXPECT_TRUE(home.logLines().empty());
    };
    // One sealed file anywhere below the private root.
    std::filesystem::create_directories(home.privateRoot() / "history/deeper");
    // The content is no valid envelope: finding the file is enough, and it is not opened. It lies
    // two folders down, so the search has to be recursive.
    std::ofstream(home.privateRoot() / "history/deeper/old.pxv") << "x";
    expectRefusal(refuseToCreate);
    expectRefusal(refuseToCreate); // the next call asks the store again
    // One read for each refused call: a refusal is not remembered, so a key that returns to the
    // store is found without a restart.
    EXPECT_EQ(home.keys().readCount(), 2);

    // A private root that cannot be walked (a file where the folder belongs) is not "empty".
    std::filesystem::remove_all(home.privateRoot());
    std::ofstream(home.privateRoot()) << "not a folder";
    expectRefusal(refuseToCreate);

    // A root that does not exist is different from one that cannot be walked: nothing can have
    // been sealed there, so the key is created. "no failure" is what failureOf gives when nothing
    // is thrown.
    std::filesystem::remove(home.privateRoot());
    EXPECT_EQ(failureOf([&] { home.secrets.seal(bytesOf("x"), "draft", fixedId); }), "no failure");
    EXPECT_EQ(home.keys().addCount(), 1);
}

TEST_F(SecretsTest, KeyStoreRefusalsAreReportedAndNeverCached) {
    struct Case {
        std::optional<int> readStatus;
        Bytes stored;
        std::optional<int> addStatus;
        std::string failure;
    };
    // An empty optional leaves that call of the key store unscripted. The 16-byte item is read
    // with status 0 but refused for its size, as the key must have 32 bytes. In the last row the
    // add reports a duplicate while nothing is stored, so reading again finds no key and the add's
    // own code is reported.
    const Case cases[] = {
        {KeyStoreStatus::interactionNotAllowed,
         {},
         std::nullopt,
         "связка ключей не отдала ключ архива (код -25308) — архив сейчас не открыть"},
        {std::nullopt, Bytes(16, 1), std::nullopt,
         "связка ключей не отдала ключ архива (код 0) — архив сейчас не открыть"},
        {std::nullopt, {}, KeyStoreStatus::duplicateItem, "ключ архива не лёг в связку ключей (код -25299)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        // A new home for each case, so that counts start at zero and no stored key carries over.
        testsupport::SealedHome local;
        if (!c.stored.empty()) local.keys().put(Secrets::keyService, Secrets::keyAccount, c.stored);
        local.keys().scriptRead(c.readStatus);
        local.keys().scriptAdd(c.addStatus);
        EXPECT_EQ(failureOf([&] { local.secrets.seal({}, "draft", fixedId); }), c.failure);
        // The same call again gives the same failure and asks the store again, which shows that
        // failures are not cached.
        EXPECT_EQ(failureOf([&] { local.secrets.seal({}, "draft", fixedId); }), c.failure);
        // A refused add because of a key stored meanwhile is followed by a read of that key.
        EXPECT_EQ(local.keys().readCount(), c.addStatus == KeyStoreStatus::duplicateItem ? 4 : 2);
    }
    // Without any key store, nothing is sealed.
    Secrets storeless({.keyStore = nullptr, .privateRoot = home.privateRoot()});
    EXPECT_EQ(failureOf([&] { storeless.seal({}, "draft", fixedId); }),
              "связка ключей не отдала ключ архива (код -25291) — архив сейчас не открыть");
}
