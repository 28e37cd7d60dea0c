/*
 * Checks a splitter that cuts a phoneme string into pieces of limited length. It cuts after the
 * last white space or punctuation mark in each window, or hard at the limit if there is none, then
 * trims the pieces and drops empty ones. Length counts whole characters unless the last argument
 * asks for code points.
 */
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace chunker = norvox::PhonemeChunker;
using Pieces = std::vector<std::string>;

TEST(PhonemeChunker, CutsAfterTheLastPauseOfEachWindow) {
    struct Case {
        std::string text;
        std::int64_t maxLength;
        Pieces pieces;
    };
    // In the first case the window is "abc def gh"; its last pause is the second space, so the
    // piece is "abc def" and the next window starts at "ghi".
    for (const auto& c : std::vector<Case>{
             {"abc def ghi jkl", 10, {"abc def", "ghi jkl"}},
             {"ab,cd ef", 5, {"ab,", "cd ef"}},
             {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
             {"a, bcd", 3, {"a,", "bcd"}},
             {"?abcd", 3, {"?ab", "cd"}}, // the unit at the window's start never ends a piece
             {" x", 1, {"x"}},
             {"  ab cd  ", 20, {"ab cd"}},
             {"ab\u2014cd\u2026ef", 3, {"ab\u2014", "cd\u2026", "ef"}},
             {"ab\tcd\nef", 3, {"ab", "cd", "ef"}},
             {"", 5, {}},
             {" \t\n ", 2, {}},
             {" \t\n ", 9, {}},
         }) {
        EXPECT_EQ(chunker::chunk(c.text, c.maxLength), c.pieces) << '"' << c.text << "\" / " << c.maxLength;
    }
}

TEST(PhonemeChunker, CountsCharactersOrCodePoints) {
    const std::string accented = "e\u0301";
    EXPECT_EQ(chunker::chunk(accented, 1), Pieces{accented});
    EXPECT_EQ(chunker::chunk(accented, 1, chunker::defaultBoundaryPunctuation(), true), (Pieces{"e", "\u0301"}));
    // A hard cut by code points may split a letter from its mark; by characters it never does.
    EXPECT_EQ(chunker::chunk("ae\u0301i", 2, chunker::defaultBoundaryPunctuation(), true), (Pieces{"ae", "\u0301i"}));
    EXPECT_EQ(chunker::chunk("ae\u0301i", 2), (Pieces{"ae\u0301", "i"}));
}

TEST(PhonemeChunker, TakesTheCallersBoundarySet) {
    // The caller's set replaces the default one: in the next call the comma no longer ends a
    // piece.
    EXPECT_EQ(chunker::chunk("ab|cdef", 4, {"|"}), (Pieces{"ab|", "cdef"}));
    EXPECT_EQ(chunker::chunk("ab,cdef", 4, {}), (Pieces{"ab,c", "def"})); // no boundaries: a hard cut
}

TEST(PhonemeChunker, RefusesALengthBelowOne) {
    for (std::int64_t maxLength : {0, -1}) {
        EXPECT_THROW(chunker::chunk("abc", maxLength), std::invalid_argument) << maxLength;
    }
}
