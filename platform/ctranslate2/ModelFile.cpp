#include "platform/ctranslate2/ModelFile.hpp"

#include "platform/core/Files.hpp"
#include "platform/ctranslate2/ModelError.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

namespace platform::ctranslate2 {
namespace {

static_assert(std::endian::native == std::endian::little, "model files are little-endian");

// Ranks beyond this describe nothing a translation model stores (its largest is a matrix).
constexpr std::size_t maximumRank = 4;
// The smallest record: a one-byte name with its length and NUL, a rank, a type, a byte count
// and one element.
constexpr std::size_t smallestRecord = 2 + 1 + 1 + 1 + 4 + 1;
// The smallest alias: two one-byte names.
constexpr std::size_t smallestAlias = 2 * (2 + 1);

// Payloads are copied this much at a time; the mapped pages read are let go after each part.
constexpr std::size_t copiedAtOnce = std::size_t{8} << 20;
// More than any page size: the page holding the end of a released range goes with the next one.
constexpr std::size_t pageMargin = std::size_t{64} << 10;

// Bounds-checked reading over the file's bytes; every fault throws ModelError. Over a mapped
// file, the pages read so far leave the process's resident memory as payloads are copied out,
// so that loading holds about one model's worth of memory, not the file and its copy at once.
class Cursor {
public:
    Cursor(std::span<const std::byte> bytes, const std::string& file, const files::MappedFile* mapped = nullptr)
        : bytes_(bytes), file_(file), mapped_(mapped) {}

    [[noreturn]] void fail(const std::string& reason) const { throw ModelError(file_, reason); }

    std::size_t left() const { return bytes_.size() - offset_; }

    std::span<const std::byte> take(std::size_t count, const std::string& what) {
        if (count > left()) fail("the file ends inside " + what);
        auto part = bytes_.subspan(offset_, count);
        offset_ += count;
        return part;
    }

    template <class T> T number(const std::string& what) {
        T value;
        std::memcpy(&value, take(sizeof value, what).data(), sizeof value);
        return value;
    }

    std::string text(const std::string& what) {
        const auto length = number<std::uint16_t>(what);
        if (length == 0) fail("a string of length 0 in " + what);
        const auto bytes = take(length, what);
        if (bytes.back() != std::byte{0}) fail("a string in " + what + " does not end with a NUL");
        return {reinterpret_cast<const char*>(bytes.data()), length - 1u};
    }

    // The next `count` bytes as a copy of their own.
    std::shared_ptr<const std::vector<std::byte>> copy(std::size_t count, const std::string& what) {
        const auto payload = take(count, what);
        auto copied = std::make_shared<std::vector<std::byte>>(count);
        const auto first = offset_ - count;
        for (std::size_t done = 0; done < count; done += copiedAtOnce) {
            const auto part = std::min(copiedAtOnce, count - done);
            std::memcpy(copied->data() + done, payload.data() + done, part);
            releaseUpTo(first + done + part);
        }
        return copied;
    }

private:
    void releaseUpTo(std::size_t end) {
        if (!mapped_ || end < released_ + copiedAtOnce) return;
        mapped_->dropPages(bytes_.subspan(released_, end - released_));
        released_ = end - pageMargin;
    }

    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
    const std::string& file_;
    const files::MappedFile* mapped_;
    std::size_t released_ = 0; // bytes before this offset are no longer resident
};

void readHeader(Cursor& cursor, std::uint32_t& revision) {
    const auto version = cursor.number<std::uint32_t>("the header");
    if (version != ModelFile::binaryVersion)
        cursor.fail("binary version " + std::to_string(version) + " is not the version this runtime reads (" +
                    std::to_string(ModelFile::binaryVersion) + ")");
    const auto spec = cursor.text("the header");
    if (spec != ModelFile::specName)
        cursor.fail("the model is a \"" + spec + "\", not a \"" + ModelFile::specName + "\"");
    revision = cursor.number<std::uint32_t>("the header");
    if (revision == 0 || revision > ModelFile::newestRevision)
        cursor.fail("spec revision " + std::to_string(revision) + " is not one this runtime reads (1 to " +
                    std::to_string(ModelFile::newestRevision) + ")");
}

// The count of the next section, refused when that many records cannot fit in what is left.
std::uint32_t readCount(Cursor& cursor, const std::string& what, std::size_t smallest) {
    const auto count = cursor.number<std::uint32_t>("the " + what + " count");
    if (count > cursor.left() / smallest)
        cursor.fail("the file lists " + std::to_string(count) + " " + what + ", more than the " +
                    std::to_string(cursor.left()) + " bytes left can hold");
    return count;
}

std::pair<std::string, Variable> readVariable(Cursor& cursor) {
    auto name = cursor.text("a variable name");
    const std::string where = "variable '" + name + "'";
    const auto rank = cursor.number<std::uint8_t>(where);
    if (rank > maximumRank)
        cursor.fail(where + " has rank " + std::to_string(rank) + " (at most " + std::to_string(maximumRank) + ")");
    Variable variable;
    // The element count is formed in 64 bits; any product past the 32-bit byte count is refused.
    std::uint64_t elements = 1;
    for (std::uint8_t i = 0; i < rank; ++i) {
        const auto dimension = cursor.number<std::uint32_t>(where);
        variable.shape.push_back(dimension);
        elements *= dimension;
        if (elements > std::numeric_limits<std::uint32_t>::max())
            cursor.fail(where + " has a shape of more than 2^32 elements");
    }
    const auto code = cursor.number<std::uint8_t>(where);
    const auto type = dataTypeFromCode(code);
    if (!type) cursor.fail(where + " has an unknown type code " + std::to_string(code));
    variable.type = *type;
    const auto byteCount = cursor.number<std::uint32_t>(where);
    const auto expected = elements * itemSize(*type);
    if (byteCount != expected)
        cursor.fail(where + " has an invalid payload size: " + std::to_string(byteCount) + " bytes for " +
                    std::string(dataTypeName(*type)) + " " + variable.shapeText() + " (" + std::to_string(expected) +
                    " bytes)");
    // Checked against the bytes present before the copy is allocated.
    variable.bytes = cursor.copy(byteCount, "the payload of " + where);
    return {std::move(name), std::move(variable)};
}

void addAlias(std::map<std::string, Variable, std::less<>>& variables, const std::string& alias,
              const std::string& target) {
    const auto found = variables.find(target);
    if (found == variables.end()) return;
    variables.emplace(alias, found->second);
    const auto scale = variables.find(target + "_scale");
    if (scale != variables.end()) variables.emplace(alias + "_scale", scale->second);
}

} // namespace

ModelFile ModelFile::parse(std::span<const std::byte> bytes, const std::string& fileName) {
    return parse(bytes, fileName, nullptr);
}

ModelFile ModelFile::parse(std::span<const std::byte> bytes, const std::string& fileName,
                           const files::MappedFile* mapped) {
    Cursor cursor(bytes, fileName, mapped);
    ModelFile file;
    readHeader(cursor, file.revision_);
    const auto count = readCount(cursor, "variables", smallestRecord);
    for (std::uint32_t i = 0; i < count; ++i)
        file.variables_.insert(readVariable(cursor));
    const auto aliases = readCount(cursor, "aliases", smallestAlias);
    for (std::uint32_t i = 0; i < aliases; ++i) {
        const auto alias = cursor.text("an alias");
        const auto target = cursor.text("the alias '" + alias + "'");
        addAlias(file.variables_, alias, target);
    }
    return file;
}

ModelFile ModelFile::read(const std::filesystem::path& path) {
    std::optional<files::MappedFile> mapped;
    try {
        mapped.emplace(path);
    } catch (const std::exception& error) {
        throw ModelError(path.string(), std::string("cannot be read: ") + error.what());
    }
    return parse(mapped->bytes(), path.string(), &*mapped);
}

const Variable* ModelFile::find(std::string_view name) const {
    const auto found = variables_.find(name);
    return found == variables_.end() ? nullptr : &found->second;
}

} // namespace platform::ctranslate2
