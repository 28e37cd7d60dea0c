#pragma once

#include "ParlixShell/Services/InterfaceLanguage.hpp"
#include "ParlixShell/Services/StringTable.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class Settings;

// Every text shown to the user, looked up by a dotted key in the current interface language,
// with "{name}" placeholders filled. The built-in tables are parsed once per process, on first
// use, and never change. The current language is chosen at its first use (the stored choice,
// else the choice of another installation of the application, else the system's preferred
// languages) and afterwards changes only through set(), which stores the choice.
//
// Thread safety: every operation may be called from any thread; the current language is
// guarded by a lock held only while it is read or replaced.
class I18n {
public:
    using Values = std::map<std::string, std::string, std::less<>>;

    explicit I18n(Settings& settings);
    I18n(const I18n&) = delete;
    I18n& operator=(const I18n&) = delete;

    // The text for the key in the current language, else English, else Russian; the key itself
    // when no table has it. Each "{name}" with a value is replaced; others stay as written.
    std::string t(std::string_view key, const Values& values = {}) const;
    // Switches the interface language and stores the choice; false (and nothing changes)
    // when the code is no interface language or is already the current one.
    bool set(std::string_view code);
    std::string currentCode() const;

    // The built-in tables.
    // The own name of the interface language with that code; the code itself when unknown.
    static std::string name(std::string_view code);
    static const std::vector<InterfaceLanguage>& languages();
    static const StringTable& table();

    // The steps of the first choice, each usable on its own.
    // The interface language stored by another installation of the application.
    static std::optional<std::string> languageOfWorkingCopy();
    // The first preferred language ("ru-RU", "zh-Hans-CN") that is an interface language;
    // Belarusian, Kazakh and Kyrgyz read Russian; "en" when none fits.
    static std::string systemLanguage(const std::vector<std::string>& preferred);
    // The user's preferred languages, most preferred first, from LANGUAGE and the messages
    // locale (LC_ALL, LC_MESSAGES, LANG), as language tags ("pt_BR.UTF-8" gives "pt-BR").
    static std::vector<std::string> preferredLanguages();
    // The application names whose settings languageOfWorkingCopy() consults, in order.
    static const std::vector<std::string>& workingCopyNames();

private:
    std::string chooseLanguage() const;

    Settings& settings_;
    mutable std::mutex lock_;
    mutable std::optional<std::string> code_; // guarded by lock_; chosen at first use
};

} // namespace parlix
