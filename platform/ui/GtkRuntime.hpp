#pragma once

// The GTK toolkit for the desktop backends of this folder. GTK headers stay in the sources.
namespace platform::ui {

// Initialises GTK on first use (later calls only repeat the first answer while it failed) and
// says whether a display opened. The process takes the user's locale from the environment for
// everything but numbers: LC_NUMERIC stays "C", so printf and strtod keep the decimal point that
// log lines and stored files use. Main thread only.
bool startGtk();

// startGtk(), throwing platform::PlatformError when there is no display to open. Main thread only.
void requireGtk();

// The error requireGtk() throws: this domain, code 1, and this description.
inline constexpr const char* uiErrorDomain = "ParlixUIErrorDomain";
inline constexpr const char* noDisplayDescription = "no graphical display to show a window on";

} // namespace platform::ui
