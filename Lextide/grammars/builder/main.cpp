// lextide_grammar_builder <grammars folder> <output.cpp>: compiles the normaliser's grammar
// sources into OpenFst machines, checks them, gzips each with its stored name and writes the
// C++ arrays the library embeds. Exits non-zero, naming the grammar, when one breaks the contract.
// lextide_grammar_builder --check [--classify] <file.grm>: compiles and checks one rule file.
#include "Lextide/grammars/builder/GrammarChecks.hpp"
#include "Lextide/grammars/builder/RuleCompiler.hpp"
#include "Lextide/grammars/builder/SourceFiles.hpp"
#include "Lextide/src/fst/openfst/Gzip.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <sstream>

namespace {

struct Row {
    const char* storedName; // the file name in the gzip header
    const char* source;     // the rule file, below the grammars folder
    bool classify;          // must accept every sample text
};

// In the order of lextide::fst::GrammarId, one grammar a line.
// clang-format off
constexpr Row rows[] = {
    {"de_classify.fst", "de/classify.grm", true},
    {"de_verbalize.fst", "de/verbalize.grm", false},
    {"en_classify.fst", "en/classify.grm", true},
    {"en_verbalize.fst", "en/verbalize.grm", false},
    {"en_postprocess.fst", "en/post.grm", false},
    {"es_classify.fst", "es/classify.grm", true},
    {"es_verbalize.fst", "es/verbalize.grm", false},
    {"fr_classify.fst", "fr/classify.grm", true},
    {"fr_verbalize.fst", "fr/verbalize.grm", false},
    {"hi_classify.fst", "hi/classify.grm", true},
    {"hi_verbalize.fst", "hi/verbalize.grm", false},
    {"hi_postprocess.fst", "hi/post.grm", false},
    {"ja_classify.fst", "ja/classify.grm", true},
    {"ja_verbalize.fst", "ja/verbalize.grm", false},
    {"zh_classify.fst", "zh/classify.grm", true},
    {"zh_verbalize.fst", "zh/verbalize.grm", false},
};
// clang-format on

std::string arrayName(const std::string& storedName) { return storedName.substr(0, storedName.find('.')); }

// What is wrong with a compiled grammar, or "": the contract of every grammar, and for a classify
// grammar the samples it must accept and the chunks the cut into spans relies on.
std::string violationOf(const lextide::grammars::RuleCompiler& compiler, const fst::StdVectorFst& grammar,
                        bool classify) {
    if (!classify) return lextide::grammars::contractViolation(grammar, {});
    auto violation = lextide::grammars::contractViolation(grammar, lextide::grammars::classifySamples());
    if (!violation.empty()) return violation;
    const auto* chunk = compiler.rule("chunk");
    return chunk != nullptr ? lextide::grammars::spanCutViolation(*chunk) : "it has no rule chunk";
}

} // namespace

// Compiles one rule file and checks it; prints "ok" or what is wrong.
int check(const std::filesystem::path& file, bool classify) {
    try {
        lextide::grammars::RuleCompiler compiler;
        const auto violation = violationOf(compiler, compiler.compile(file), classify);
        if (!violation.empty()) {
            std::printf("%s: %s\n", file.string().c_str(), violation.c_str());
            return 1;
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--check") {
        const bool classify = argc == 4 && std::string(argv[2]) == "--classify";
        return check(argv[argc - 1], classify);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: lextide_grammar_builder <grammars folder> <output.cpp>\n"
                             "       lextide_grammar_builder --check [--classify] <file.grm>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::ostringstream arrays;
    std::ostringstream table;
    std::map<std::string, std::string> binaries; // source -> OpenFst binary, compiled once
    try {
        for (const auto& row : rows) {
            auto& binary = binaries[row.source];
            if (binary.empty()) {
                lextide::grammars::RuleCompiler compiler;
                const auto grammar = compiler.compile(folder / row.source);
                const auto violation = violationOf(compiler, grammar, row.classify);
                if (!violation.empty()) throw std::runtime_error(std::string(row.source) + ": " + violation);
                std::ostringstream out(std::ios::binary);
                grammar.Write(out, fst::FstWriteOptions(row.storedName));
                binary = out.str();
            }
            const auto member = lextide::fst::gzip(binary, row.storedName);
            const auto name = arrayName(row.storedName);
            arrays << "const unsigned char " << name << "[] = {";
            for (std::size_t i = 0; i < member.size(); ++i)
                arrays << (i % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(member[i]))
                       << ",";
            arrays << "\n};\n\n";
            table << "    {\"" << row.storedName << "\", " << name << ", sizeof " << name << "},\n";
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lextide_grammar_builder: %s\n", error.what());
        return 1;
    }
    std::ostringstream out;
    out << "// Generated by lextide_grammar_builder from Lextide/grammars; do not edit.\n"
        << "#include \"Lextide/src/fst/embedded.hpp\"\n\n"
        << "namespace lextide::fst::embedded {\nnamespace {\n\n"
        << arrays.str() << "} // namespace\n\nconst EmbeddedGrammar grammars[16] = {\n"
        << table.str() << "};\n\n} // namespace lextide::fst::embedded\n";
    const auto failure = lextide::grammars::writeOutput(argv[2], out.str());
    if (failure.empty()) return 0;
    std::fprintf(stderr, "lextide_grammar_builder: %s\n", failure.c_str());
    return 1;
}
