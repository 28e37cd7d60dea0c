#pragma once

#include <filesystem>

// Where this checkout and its build keep what the tests read and start. Only BuildLocations.cpp
// holds these absolute paths, so no other unit's text names the checkout's folder and a build in
// another folder takes those units from the shared compiler cache.
namespace testsupport {

std::filesystem::path sourceTree();         // the checkout's root
std::filesystem::path buildTree();          // the build's top folder
std::filesystem::path parlixProgram();      // the application's executable
std::filesystem::path nowPlayingHelper();   // the now-playing helper program
std::filesystem::path entryWindowProgram(); // the text-entry window the paste tests type into

} // namespace testsupport
