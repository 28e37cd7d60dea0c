#pragma once

#include <fst/vector-fst.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lextide::grammars {

// Compiles rule files into weighted transducers over UTF-8 bytes (label 0 is epsilon).
//
// A rule file holds lines `name = expression ;`, comments from '#' to the end of the line and
// `include "other.grm"` (a file beside it, read once). Expressions, loosest first:
//   a @ b        composition: the output of a read as the input of b
//   a | b        union
//   a b          concatenation
//   a* a+ a?     closures and option; a<2.5> adds a weight (smaller totals win)
//   "text"       the bytes of the text, read and written; "in":"out" reads in and writes out
//   [a-z_]       one byte of a class ([^...] for the bytes 1-255 not in it); any: any byte
//   name         a rule defined before
//   table("f.tsv")  a union of the file's rows: "in<TAB>out", or one column read and written
//   delete(a)    reads what a reads and writes nothing; insert("text") writes text, reads nothing
// Strings and classes take the escapes \" \\ \] \- \t \n \r and \xHH.
//
// Not thread-safe: one compiler per build of a grammar set.
class RuleCompiler {
public:
    // Compiles the file (relative to its folder) and returns its rule `main`.
    fst::StdVectorFst compile(const std::filesystem::path& file);
    // A rule the files compiled so far define, as written (not optimized); null when none does.
    const fst::StdVectorFst* rule(const std::string& name) const;

private:
    struct Token {
        enum Kind { End, Name, Text, Class, Number, Symbol } kind = End;
        std::string value;
        int line = 0;
    };

    void readFile(const std::filesystem::path& file);
    std::vector<Token> tokenize(const std::string& source) const;

    fst::StdVectorFst parseExpression();
    fst::StdVectorFst parseUnion();
    fst::StdVectorFst parseConcatenation();
    fst::StdVectorFst parsePostfix();
    fst::StdVectorFst parseAtom();
    fst::StdVectorFst table(const std::string& file) const;

    const Token& peek() const { return tokens_[position_]; }
    Token take() { return tokens_[position_++]; }
    bool takeSymbol(const std::string& symbol);
    void expectSymbol(const std::string& symbol);
    [[noreturn]] void fail(const std::string& message) const;

    std::map<std::string, fst::StdVectorFst> rules_;
    std::vector<std::filesystem::path> read_;
    std::filesystem::path file_; // the file being read
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

} // namespace lextide::grammars
