#pragma once

#include <array>
#include <optional>
#include <string>

namespace norvox {

// The speech package's logging handle: one per component, named by a category. Entries go to
// the system log under (subsystem, category); warning, error and fault are also mirrored to
// standard error as one time-stamped line. One process-wide configuration governs every handle.
// Handles are immutable values; any thread may log through any handle at any time.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static constexpr std::array<Level, 6> allLevels{Level::debug,   Level::info,  Level::notice,
                                                    Level::warning, Level::error, Level::fault};
    // The level for raw values 0...5, none otherwise.
    static std::optional<Level> levelFromRawValue(int rawValue);
    static const char* consoleWord(Level level);

    struct Configuration {
        Level minimumLevel = Level::debug; // entries below it are dropped everywhere
        bool mirrorsToConsole = true;      // whether warning and above go to standard error
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    AppLogger(std::string subsystem, std::string category);
    // Uses defaultSubsystem() as it is when the handle is made.
    explicit AppLogger(std::string category);

    void debug(const std::string& message) const;
    void info(const std::string& message) const;
    void notice(const std::string& message) const;
    void warning(const std::string& message) const;
    void error(const std::string& message) const;
    void fault(const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Process-wide settings, each guarded by the configuration lock.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);
    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool mirrors);

private:
    void log(Level level, const std::string& message) const;

    std::string subsystem_;
    std::string category_;
};

inline bool operator<(AppLogger::Level a, AppLogger::Level b) { return static_cast<int>(a) < static_cast<int>(b); }

} // namespace norvox
