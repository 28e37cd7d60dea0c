#pragma once

// The GTK toolkit for the desktop backends of this folder. GTK headers stay in the sources.
namespace platform::ui {

// Initialises GTK on first use (later calls only repeat the first answer while it failed).
// Throws platform::PlatformError when there is no display to open. Main thread only.
void requireGtk();

// The error requireGtk() throws: this domain, code 1, and this description.
inline constexpr const char* uiErrorDomain = "ParlixUIErrorDomain";
inline constexpr const char* noDisplayDescription = "no graphical display to show a window on";

} // namespace platform::ui
