/*
 * Hands TestProgram a fixed command line for the tray host: a strip 120 pixels wide and 26 high,
 * at the right of the bottom edge.
 */
#include "tests/support/XEmbedTray.hpp"

#include <string>
#include <vector>

namespace testsupport {

XEmbedTray::XEmbedTray()
    : host_(std::make_unique<TestProgram>(program, std::vector<std::string>{"--edge", "bottom", "--align", "right",
                                                                            "--widthtype", "pixel", "--width", "120",
                                                                            "--height", "26"})) {}

} // namespace testsupport
