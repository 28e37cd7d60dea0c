/*
 * Resolves each kind to a folder: the trimmed settings value if there is one, otherwise the
 * standard folder, created on the way out. choose() writes the same key that folder() reads, and
 * an empty value there brings the standard folder back. rows() and orphanCount() build on
 * folder(), so calling them can create the dictation folder. shortPath() only shapes text for
 * display.
 */
#include "ParlixShell/Services/Vault.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/ui/FileChooser.hpp"

#include <system_error>
#include <vector>

namespace parlix {
namespace {

// "~" and "~/..." name the home folder; a relative path is taken from the working folder.
std::filesystem::path expanded(const std::string& path) {
    std::filesystem::path result(path);
    // "~/a" loses two characters and leaves "a". Keeping the slash would make the right-hand path
    // absolute, and operator/ would then discard the home folder. A name such as "~x" is not
    // expanded.
    if (path == "~" || path.starts_with("~/"))
        result = platform::paths::homeDirectory() / path.substr(path.size() > 1 ? 2 : 1);
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(result, ignored);
    return ignored ? result : absolute;
}

// The path without "." and ".." steps and without a trailing slash.
std::filesystem::path standardized(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    // "/a/b/" has an empty file name after normalising, so its parent "/a/b" is taken.
    if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

} // namespace

std::string Vault::storedPath(Kind kind) const {
    return platform::unicode::trimmed(settings_.string(rawValue(kind), ""));
}

std::filesystem::path Vault::folder(Kind kind) const {
    auto chosen = storedPath(kind);
    return ensure(chosen.empty() ? standard(kind) : expanded(chosen));
}

std::filesystem::path Vault::standard(Kind kind) { return supportFolder() / standardFolderName(kind); }

// Returns its own argument, so a result obtained from a temporary must be copied within the same
// statement, as folder() does.
const std::filesystem::path& Vault::ensure(const std::filesystem::path& folder) {
    try {
        platform::files::createDirectories(folder);
    } catch (const std::exception&) {
        // The folder is returned all the same; whoever uses it meets the failure.
    }
    return folder;
}

bool Vault::choose(Kind kind, platform::ui::FileChooser& chooser) {
    auto title = i18n_.t(titleKey(kind));
    platform::ui::FolderRequest request;
    request.startFolder = folder(kind);
    request.message = title;
    request.prompt = i18n_.t("menu.tape_dir");
    request.cancelLabel = i18n_.t("dock.cancel");
    std::optional<std::filesystem::path> picked;
    try {
        picked = chooser.chooseFolder(request);
    } catch (const std::exception& error) {
        say("папка «" + title + "»: выбор не открылся — " + loggable(error.what()));
        return false;
    }
    if (!picked) return false;
    // The comparison is by text after normalising: a trailing slash makes no difference, but a
    // symbolic link to the standard folder counts as a chosen one.
    bool isStandard = standardized(*picked) == standardized(standard(kind));
    settings_.set(rawValue(kind), isStandard ? std::string() : picked->string());
    say("папка «" + title + "»: " + loggable(picked->string()));
    return true;
}

platform::Json Vault::rows() const {
    platform::Json dictation = {
        {"key", rawValue(Kind::dictation)},
        {"title", i18n_.t(titleKey(Kind::dictation))},
        {"action", true},
        {"valueLabel", shortPath(folder(Kind::dictation))},
    };
    return platform::Json::array({dictation});
}

std::size_t Vault::orphanCount() const {
    // A stored path stops the count even if it spells out the standard folder.
    if (!storedPath(Kind::dictation).empty()) return 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder(Kind::dictation), error);
    if (error) return 0;
    std::size_t count = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        auto extension = entries->path().extension().string();
        // extension() keeps the dot, so ".WAV" becomes "wav". The empty check must come first,
        // because substr(1) on an empty string throws.
        if (!extension.empty() && platform::unicode::lowercased(extension.substr(1)) == "wav") ++count;
    }
    // An error midway also ends the loop; 0 is returned rather than a partial count.
    return error ? 0 : count;
}

std::string Vault::shortPath(const std::filesystem::path& path) {
    auto text = path.string();
    auto home = platform::paths::homeDirectory().string();
    // Trailing slashes go first, so that the character after the home prefix can be tested for
    // "/".
    while (home.size() > 1 && home.ends_with('/'))
        home.pop_back();
    // Only a whole leading folder is the home folder: "/home/al" does not start "/home/alice".
    if (!home.empty() && home != "/" && text.starts_with(home) &&
        (text.size() == home.size() || text[home.size()] == '/')) {
        text = "~" + text.substr(home.size());
    }
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        auto slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        // After the last part `start` becomes size + 1, which ends the loop.
        start = slash + 1;
    }
    // "~" counts as a part: "~/a/b" is shown whole, "~/a/b/c" becomes "…/b/c".
    if (parts.size() <= 3) return text;
    return "…/" + parts[parts.size() - 2] + "/" + parts.back();
}

} // namespace parlix
