#pragma once

#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NemotronMultilingualFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace nemomltest {

namespace nemoml = testsupport::nemoml;
using norvox::SharedNemotronMultilingualModels;
using norvox::StreamingNemotronMultilingualAsrManager;
using Manager = StreamingNemotronMultilingualAsrManager;

// Which bundles a fake variant holds besides the encoder.
struct Assets {
    bool stateful = false;            // the encoder declares states
    bool failingEncoder = false;      // every encoder prediction fails
    bool decoder = true;              // the bare decoder
    bool decoderStateOutputs = true;  // it returns "h_out" and "c_out"
    std::set<std::string> others{};   // "joint", "decoder_joint", "decoder_joint_argmax", ...
    nemoml::AssetOptions options{};   // how the assets are declared
    nemoml::EncoderOptions encoder{}; // how the encoder is declared (with the two flags above)
};

// A temporary HOME with a fake variant folder, model sets loaded from it, the log captured and
// the fake call log cleared.
class NemotronMultilingualTest : public ::testing::Test {
protected:
    NemotronMultilingualTest() {
        nemoml::registerFakeKinds();
        nemoml::CallLog::reset();
    }

    // Writes the variant's files and bundles into a new folder.
    std::filesystem::path writeVariant(const Assets& assets = {}) {
        auto folder = home.path() / ("variant" + std::to_string(++variants_));
        nemoml::writeVariantFiles(folder, spec);
        auto encoder = assets.encoder;
        encoder.stateful = encoder.stateful || assets.stateful;
        encoder.failing = encoder.failing || assets.failingEncoder;
        nemoml::encoderModel(spec, encoder).writeCompiled(folder, "encoder");
        if (assets.decoder) nemoml::decoderModel(spec, assets.decoderStateOutputs).writeCompiled(folder, "decoder");
        for (const auto& asset : assets.others)
            nemoml::assetModel(asset, spec, assets.options).writeCompiled(folder, asset);
        return folder;
    }

    // The set of a variant folder, each present bundle loaded as it is.
    SharedNemotronMultilingualModels modelSet(const Assets& assets = {}) {
        const auto folder = writeVariant(assets);
        SharedNemotronMultilingualModels set;
        const auto load = [&](const std::string& name) -> SharedNemotronMultilingualModels::Model {
            const auto bundle = folder / (name + ".mlmodelc");
            return std::filesystem::exists(bundle) ? platform::coreml::MLModel::load(bundle) : nullptr;
        };
        set.encoder = load("encoder");
        set.decoder = load("decoder");
        set.joint = load("joint");
        set.decoderJoint = load("decoder_joint");
        set.decoderJointArgmax = load("decoder_joint_argmax");
        set.decoderJointNoEncProj = load("decoder_joint_noencproj");
        set.jointNoEncProjBatched = load("joint_noencproj_batched");
        set.encoderIsStateful = assets.stateful;
        set.config = std::make_shared<const norvox::NemotronMultilingualStreamingConfig>(
            norvox::NemotronMultilingualStreamingConfig::fromMetadata(folder / "metadata.json",
                                                                      platform::files::FileSystem::standard()));
        set.tokenizer = std::make_shared<const norvox::NemotronMultilingualTokenizer>(
            folder / "tokenizer.json", set.config->langTagTokenIds, platform::files::FileSystem::standard());
        set.mlConfiguration = std::make_shared<platform::coreml::MLModelConfiguration>();
        return set;
    }

    std::unique_ptr<Manager> installed(const Assets& assets = {}) {
        auto manager = std::make_unique<Manager>();
        manager->loadFromShared(modelSet(assets));
        return manager;
    }

    testsupport::TempHome home;
    testsupport::LogCapture log;
    nemoml::VariantSpec spec;

private:
    int variants_ = 0;
};

} // namespace nemomltest
