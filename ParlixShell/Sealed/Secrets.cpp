/*
 * Seals payloads into envelopes and opens them again. seal() gets the master key, writes the clear
 * header, derives the purpose's key and encrypts behind the header in the same buffer; open()
 * parses the header with peek(), checks version, place and key mark in that order, and then
 * decrypts. Both take the key from master(), which tries the cached copy, then the key store, and
 * creates a key last. header() and peek() must agree on the byte layout.
 */
#include "ParlixShell/Sealed/Secrets.hpp"

#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/crypto/AesGcm.hpp"
#include "platform/crypto/Hkdf.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/crypto/SymmetricKey.hpp"
#include "platform/keystore/KeyStore.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace parlix {
namespace {

using platform::Uuid;
using platform::crypto::SymmetricKey;
namespace Status = platform::keystore::KeyStoreStatus;

constexpr std::array<std::uint8_t, 4> magic{'P', 'X', 'V', '1'};
constexpr std::uint8_t currentVersion = 1;
// 4 + 1 + 4 + 1 + 16 bytes; a 7-byte purpose makes a header of 33.
constexpr std::size_t fixedHeader = 26; // magic, version, mark, length byte, UUID
constexpr std::size_t maximumPurpose = 255;
// Fixed label of the per-purpose derivation; the purpose follows it in the HKDF info.
constexpr std::string_view schemeLabel = "PXV1 purpose key:";

// The purpose ends the HKDF info, so different purposes give different keys from one master. A
// change to the label makes existing envelopes fail authentication although their mark, taken from
// the master key, still matches.
SymmetricKey purposeKey(const SymmetricKey& master, std::string_view purpose) {
    std::string info(schemeLabel);
    info.append(purpose);
    return platform::crypto::Hkdf::deriveKey(master, {}, platform::crypto::bytesOf(info), 32);
}

std::string statusText(int status) { return "(код " + std::to_string(status) + ")"; }

// True unless the whole tree below `root` was walked and no ".pxv" entry was found: a tree
// that cannot be walked may hold envelopes, and a new key would orphan them.
bool mayHoldEnvelopes(const std::filesystem::path& root) {
    std::error_code error;
    // Permission errors are not skipped by this iterator: a missing root or a folder that may not
    // be entered counts as possibly holding envelopes.
    std::filesystem::recursive_directory_iterator it(root, error), end;
    if (error) return true;
    for (; it != end; it.increment(error)) {
        if (error) return true;
        if (it->path().extension() == ".pxv") return true;
    }
    // A failed increment turns the iterator into the end one and leaves the loop, so the error has
    // to be tested once more here.
    return static_cast<bool>(error);
}

} // namespace

// Four bytes tell keys apart but do not prove a match; should two keys share a mark, the
// authentication in open() still decides.
Secrets::Mark Secrets::mark(const SymmetricKey& key) {
    auto digest = platform::crypto::Sha256::hash(key.bytes());
    Mark result{};
    std::copy_n(digest.begin(), result.size(), result.begin());
    return result;
}

// Fills offsets 0 to 3 with magic, 4 with the version, 5 to 8 with the mark, 9 with the length and
// 10 onwards with purpose and UUID. The narrowing relies on the size check in seal(): 300 would
// become 44.
Secrets::Bytes Secrets::header(std::string_view purpose, const Uuid& id, const Mark& keyMark) {
    Bytes head(magic.begin(), magic.end());
    head.push_back(currentVersion);
    head.insert(head.end(), keyMark.begin(), keyMark.end());
    head.push_back(static_cast<std::uint8_t>(purpose.size()));
    head.insert(head.end(), purpose.begin(), purpose.end());
    head.insert(head.end(), id.bytes().begin(), id.bytes().end());
    return head;
}

Secrets::Secrets(Dependencies dependencies) : deps_(std::move(dependencies)) {}

Secrets::~Secrets() = default;

Secrets::Bytes Secrets::seal(ByteView payload, std::string_view purpose, const Uuid& id) const {
    // The length byte cannot say more than 255; a longer purpose is refused, never cut.
    if (purpose.size() > maximumPurpose) throw Failure("конверт не собрался");
    std::optional<Bytes> nonce;
    if (deps_.nonces) nonce = deps_.nonces();
    // The box's combined form exists only for a nonce of the standard size.
    if (nonce && nonce->size() != platform::crypto::AesGcm::nonceByteCount) throw Failure("конверт не собрался");
    // Fetched after the argument checks, so a refused call creates no key, and held for both mark
    // and derivation, so the two refer to one key.
    SymmetricKey key = master();
    Bytes envelope = header(purpose, id, mark(key));
    SymmetricKey sealing = purposeKey(key, purpose);
    // Header and box share one buffer: a long draft is sealed without a second copy.
    const std::size_t headerLength = envelope.size();
    envelope.resize(headerLength + payload.size() + platform::crypto::AesGcm::overhead);
    // Taken after the resize, which may move the buffer.
    std::span<std::uint8_t> whole(envelope);
    platform::crypto::AesGcm::sealInto(whole.subspan(headerLength), payload, sealing, whole.first(headerLength),
                                       nonce ? ByteView(*nonce) : ByteView{});
    return envelope;
}

std::optional<Secrets::Head> Secrets::peek(ByteView data) {
    // Makes the fixed offsets up to the length byte readable; the full length can be tested once
    // that byte is known.
    if (data.size() < 11) return std::nullopt;
    if (!std::equal(magic.begin(), magic.end(), data.begin())) return std::nullopt;
    std::size_t purposeLength = data[9];
    if (data.size() < fixedHeader + purposeLength) return std::nullopt;
    std::string purpose(reinterpret_cast<const char*>(data.data() + 10), purposeLength);
    if (!platform::unicode::isValidUtf8(purpose)) return std::nullopt;

    Uuid::Bytes idBytes{};
    std::copy_n(data.begin() + 10 + static_cast<std::ptrdiff_t>(purposeLength), idBytes.size(), idBytes.begin());
    Head head{data[4], {}, std::move(purpose), Uuid(idBytes), fixedHeader + purposeLength};
    std::copy_n(data.begin() + 5, head.mark.size(), head.mark.begin());
    return head;
}

Secrets::Bytes Secrets::open(ByteView data, std::string_view purpose, const Uuid& id) const {
    auto head = peek(data);
    if (!head) throw Failure("это не конверт Parlix");
    if (head->version != currentVersion) {
        throw Failure("конверт версии " + std::to_string(head->version) + " — эта сборка " + "знает только " + "1");
    }
    // Tested before the key is asked for, so a misplaced envelope causes no key store access.
    if (head->purpose != purpose || head->id != id) throw Failure("конверт лежит не на своём месте");
    SymmetricKey key = master();
    if (head->mark != mark(key)) {
        throw Failure("конверт закрыт ДРУГИМ ключом — этот файл остался от прежней связки ключей");
    }
    return platform::crypto::AesGcm::open(data.subspan(head->length), purposeKey(key, purpose),
                                          data.first(head->length));
}

std::optional<SymmetricKey> Secrets::readKey(platform::keystore::KeyStore& store) {
    auto result = store.read(keyService, keyAccount);
    // Just this status lets master() go on to create a key. Every other failure throws, so a store
    // that is briefly unavailable cannot lead to a second key.
    if (result.status == Status::itemNotFound) return std::nullopt;
    if (result.status == Status::success && result.data && result.data->size() == SymmetricKey::bits256) {
        return SymmetricKey(*result.data);
    }
    // Success at this point means the data was absent or of the wrong size, reported as code 0.
    int status = result.status == Status::success ? 0 : result.status;
    // A key file's refusal says which check failed, and for which path.
    const auto reason = result.reason.empty() ? std::string() : ": " + loggable(result.reason);
    throw Failure("связка ключей не отдала ключ архива " + statusText(status) + " — архив сейчас не открыть" +
                  reason);
}

bool Secrets::storeKey(platform::keystore::KeyStore& store, const SymmetricKey& key) {
    platform::keystore::KeyItem item;
    item.service = keyService;
    item.account = keyAccount;
    item.label = appName() + " — ключ закрытого архива";
    item.data.assign(key.bytes().begin(), key.bytes().end());
    int status = store.add(item);
    // Overwrites the item's copy of the key before the status is looked at, so each outcome below
    // is covered.
    std::fill(item.data.begin(), item.data.end(), std::uint8_t{0});
    if (status == Status::duplicateItem) return false;
    if (status != Status::success) throw Failure("ключ архива не лёг в связку ключей " + statusText(status));
    return true;
}

SymmetricKey Secrets::master() const {
    // Held through fetch and creation. A throw leaves master_ empty, so the next call starts over.
    std::lock_guard guard(lock_);
    if (master_) return *master_;
    if (!deps_.keyStore) {
        throw Failure("связка ключей не отдала ключ архива " + statusText(Status::notAvailable) +
                      " — архив сейчас не открыть");
    }
    if (auto key = readKey(*deps_.keyStore)) {
        master_ = std::make_unique<SymmetricKey>(std::move(*key));
        return *master_;
    }
    if (mayHoldEnvelopes(ArchiveStore::prepareRoot(platform::files::FileSystem::standard(), deps_.privateRoot))) {
        throw Failure("ключа архива нет в связке ключей, а записи на диске есть — новый ключ их не откроет. "
                      "Ничего не трогаю");
    }
    SymmetricKey key = SymmetricKey::random();
    if (!storeKey(*deps_.keyStore, key)) {
        // Another process stored its key first, between our read and our add: that one counts.
        if (auto stored = readKey(*deps_.keyStore)) {
            master_ = std::make_unique<SymmetricKey>(std::move(*stored));
            return *master_;
        }
        throw Failure("ключ архива не лёг в связку ключей " + statusText(Status::duplicateItem));
    }
    // Cached after the store has accepted it, so no envelope is sealed under an unstored key.
    master_ = std::make_unique<SymmetricKey>(key);
    const std::string item = std::string(" (") + keyService + "/" + keyAccount + ")";
    if (auto file = deps_.keyStore->fileOf(keyService, keyAccount))
        say("архив: заведён ключ в файле " + loggable(file->string()) + item);
    else
        say("архив: заведён ключ в связке ключей" + item);
    return key;
}

} // namespace parlix
