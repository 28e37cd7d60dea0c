#pragma once

#include <set>
#include <string>

// Words the English phonemizers always read letter by letter, whatever their lexicons say.
namespace norvox::EnglishInitialisms {

// Exactly "AI" and "US"; membership is case-sensitive. Made once; safe on any thread.
const std::set<std::string, std::less<>>& letterNameOverrides();

} // namespace norvox::EnglishInitialisms
