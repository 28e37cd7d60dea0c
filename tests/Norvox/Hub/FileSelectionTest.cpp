/*
 * Feeds paths to the inclusion rules that ModelHub builds and compares their answers with tables
 * of expected ones. A rule is a callable taking a path and a directory flag, so no server or disk
 * takes part. Directory rows matter as much as file rows: a tree listing does not descend into a
 * folder its predicate refuses, so the parents of a wanted file must be accepted too.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include <gtest/gtest.h>

using norvox::ModelHub;

namespace {

struct Entry {
    const char* path;
    bool isDirectory;
    bool kept;
};

// The failure text adds a slash to directory rows, which tells apart two rows with the same path.
void expectRule(const norvox::HFTreeLister::Include& rule, std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) {
        EXPECT_EQ(rule(entry.path, entry.isDirectory), entry.kept) << entry.path << (entry.isDirectory ? "/" : "");
    }
}

} // namespace

TEST(FileSelectionTest, TheModelRuleWithoutASubfolder) {
    expectRule(ModelHub::repoIncludeRule(std::nullopt, {"Encoder.mlmodelc/", "vocab.json/"}),
               {{"README.md", false, false},
                {"config.json", false, true},
                {"notes.txt", false, true},
                {"vocab.json", false, true},
                {"Encoder.mlmodelc/coremldata.bin", false, true},
                {"Encoder.mlmodelc", true, true},
                {"Other.mlmodelc", true, false},
                {"Other.mlmodelc/coremldata.bin", false, false}});
    // An empty list lifts the filter: README.md, refused above, now passes.
    expectRule(ModelHub::repoIncludeRule(std::nullopt, {}), {{"README.md", false, true}, {"any", true, true}});
    // The pattern lies two levels deep, so "encoder" has to pass as well, or the walk would never
    // reach the folder below it.
    expectRule(ModelHub::repoIncludeRule(std::nullopt, {"encoder/encoder_int8.mlmodelc/"}),
               {{"encoder", true, true}, {"encoder/encoder_int8.mlmodelc", true, true}, {"decoder", true, false}});
}

TEST(FileSelectionTest, TheModelRuleWithASubfolder) {
    // Patterns and paths both start at the repository root, hence the "ANE/" on each. The
    // subfolder itself must pass to be entered, while vocab.json beside it stays out.
    expectRule(ModelHub::repoIncludeRule(std::string("ANE"), {"ANE/Encoder.mlmodelc/"}),
               {{"ANE/Encoder.mlmodelc/weights/weight.bin", false, true},
                {"ANE/Other.mlmodelc/model.mil", false, false},
                {"ANE/vocab.json", false, true},
                {"ANE/tokenizer.model", false, true},
                {"ANE/extra.bin", false, true},
                {"ANE/readme.txt", false, false},
                {"vocab.json", false, false},
                {"ANE/sub", true, true},
                {"ANE/Encoder.mlmodelc", true, true},
                {"ANE/Other.mlmodelc", true, false},
                {"ANE", true, true}});
    expectRule(
        ModelHub::repoIncludeRule(std::string("ANE"), {}),
        {{"ANE/Other.mlmodelc/model.mil", false, true}, {"ANE/readme.txt", false, true}, {"root.txt", false, false}});
}

TEST(FileSelectionTest, TheSmallerRules) {
    expectRule(ModelHub::skipRule({}), {{"a", false, true}, {"b", true, true}});
    expectRule(ModelHub::skipRule([](const std::string& p) { return p.starts_with("voices/"); }),
               {{"voices/x.bin", false, false}, {"model.bin", false, true}});
    // The name is compared with the last path component, at whatever depth, and a directory of
    // that name does not count.
    expectRule(ModelHub::rootNameRule({"vocab.json"}),
               {{"vocab.json", false, true}, {"deep/vocab.json", false, true}, {"vocab.json", true, false}});
    // The names given are relative to S, the paths tested are not. S/d passes only because d/f.bin
    // lies below it; S/e leads to nothing wanted.
    expectRule(ModelHub::legacyRule(std::string("S"), {"A.mlmodelc"}, {"d/f.bin"}),
               {{"S/A.mlmodelc/coremldata.bin", false, true},
                {"S/A.mlmodelc", true, true},
                {"S/d", true, true},
                {"S/d/f.bin", false, true},
                {"S/d/g.bin", false, false},
                {"S/e", true, false}});
    expectRule(ModelHub::legacyRule(std::nullopt, {""}, {}), {{"anything/at/all", false, true}});
    expectRule(ModelHub::rootFileRule({"a.txt"}),
               {{"a.txt", false, true}, {"a.txt", true, false}, {"b.txt", false, false}});
    // A required entry may be a folder, which brings its whole content.
    expectRule(ModelHub::requiredFilesRule({"S/Encoder.mlmodelc", "S/vocab.json"}),
               {{"S", true, true},
                {"S/Encoder.mlmodelc", true, true},
                {"S/Encoder.mlmodelc/weights/w.bin", false, true},
                {"S/vocab.json", false, true},
                {"S/other.json", false, false},
                {"T", true, false}});
}
