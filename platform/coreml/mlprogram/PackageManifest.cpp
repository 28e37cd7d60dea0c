/*
 * Reads a model package's JSON manifest and turns it into the paths of the root model and the
 * weights folder. ManifestReader does the work in order: it parses, checks the version, walks the
 * items, then checks that the chosen paths exist with the right type. PackageManifest::read
 * reports what is wrong by throwing, while describesPackage uses only the parse step and answers
 * false instead.
 */
#include "platform/coreml/mlprogram/PackageManifest.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/BundleFiles.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <array>
#include <charconv>

namespace platform::coreml::mlprogram {
namespace {

// 1 << 20 is 1,048,576, the limit handed to readLimited so that an oversized manifest is not
// parsed.
constexpr std::uint64_t largestManifest = 1u << 20;
constexpr std::array<int, 3> newestFileFormat{1, 0, 0};
constexpr const char* weightsName = "weights";
constexpr const char* weightsAuthor = "com.apple.CoreML";

// Holds the package path by reference, so the path must outlive the reader; both uses below are
// temporaries that end within one expression.
class ManifestReader {
public:
    explicit ManifestReader(const std::filesystem::path& package)
        : package_(package), shown_((package / PackageManifest::fileName).string()) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw makeMLModelError(MLModelErrorCode::io, "The package manifest " + shown_ + " " + what + ".");
    }

    // Only JSON errors are translated here; whatever else readLimited throws passes through
    // unchanged.
    Json parse() const {
        try {
            return Json::parse(bundlefiles::readLimited(package_ / PackageManifest::fileName, largestManifest));
        } catch (const Json::exception&) {
            fail("is not valid JSON");
        }
    }

    PackageManifest read() const {
        const auto manifest = parse();
        if (!manifest.is_object()) fail("is not a JSON object");
        checkVersion(text(manifest, "fileFormatVersion", "the manifest"));
        const auto items = manifest.find("itemInfoEntries");
        if (items == manifest.end() || !items->is_object()) fail("lacks the object \"itemInfoEntries\"");
        const auto root = text(manifest, "rootModelIdentifier", "the manifest");
        PackageManifest result;
        bool rootSeen = false;
        // Each item is checked in full, even one that is neither root nor weights, so a bad path
        // or a missing author anywhere fails the read.
        for (const auto& [id, item] : items->items()) {
            if (!item.is_object()) fail("lists the item " + id + ", which is not an object");
            const auto path = bundlefiles::resolveInside(package_ / "Data", text(item, "path", id));
            const auto name = text(item, "name", id);
            const auto author = text(item, "author", id);
            if (id == root) {
                rootSeen = true;
                result.rootModel = path;
            }
            // Both name and author must match; when several items do, the last one visited wins.
            if (name == weightsName && author == weightsAuthor) result.weights = path;
        }
        if (!rootSeen) fail("names the root model " + root + ", which it does not list");
        // With an error code the file checks return false rather than throw, so an unreadable path
        // ends in the same failure as a missing one.
        std::error_code error;
        if (!std::filesystem::is_regular_file(result.rootModel, error))
            fail("names the root model " + result.rootModel.string() + ", which is not a file");
        if (!result.weights.empty() && !std::filesystem::is_directory(result.weights, error))
            fail("names the weights folder " + result.weights.string() + ", which is not a folder");
        return result;
    }

private:
    std::string text(const Json& object, const char* key, const std::string& where) const {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) fail("lacks the text \"" + std::string(key) + "\" in " + where);
        return it->get<std::string>();
    }

    // Three non-negative whole numbers, no newer than the newest format read here.
    void checkVersion(const std::string& version) const {
        // "1.0.0" gives {1, 0, 0}. "1.0" fails at its second number, which must be followed by a
        // dot, and "1.0.0b" fails because the third must end the text.
        std::array<int, 3> parts{};
        const char* at = version.data();
        const char* end = version.data() + version.size();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const auto [next, error] = std::from_chars(at, end, parts[i]);
            const bool separated = i + 1 == parts.size() ? next == end : next != end && *next == '.';
            if (error != std::errc() || next == at || parts[i] < 0 || !separated)
                fail("has the file format version \"" + version + "\", not three whole numbers");
            at = next + (i + 1 < parts.size() ? 1 : 0);
        }
        // Arrays compare from the first number on, so 0.9.9 is accepted while 1.0.1 and 2.0.0 are
        // refused.
        if (parts > newestFileFormat)
            fail("has the file format version " + version + ", newer than 1.0.0, the newest read here");
    }

    const std::filesystem::path& package_;
    std::string shown_;
};

} // namespace

bool PackageManifest::describesPackage(const std::filesystem::path& package) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(package / fileName, error)) return false;
    // A manifest that cannot be parsed means "not this layout" here. One that has a "format" key
    // is also declined, even if it names a root model.
    try {
        const auto manifest = ManifestReader(package).parse();
        return manifest.is_object() && manifest.contains("rootModelIdentifier") && !manifest.contains("format");
    } catch (const PlatformError&) {
        return false;
    }
}

PackageManifest PackageManifest::read(const std::filesystem::path& package) { return ManifestReader(package).read(); }

} // namespace platform::coreml::mlprogram
