// The folder loader's texts and variants on edited copies of the reference folder, the key
// conversion rules, the repository loader's refusal and mirroring, and row 22 of the recogniser
// registry.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/NemotronTranscribe/NemotronTranscribeFixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using Weights = NemotronTranscribeModel::Weights;

// A fresh copy of the reference folder, removed with the object.
class NemotronFolderCopy {
 public:
  NemotronFolderCopy() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("nemotron-transcribe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::copy(testing::kNemotronTranscribeData / "source", path_, fs::copy_options::recursive);
  }
  ~NemotronFolderCopy() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path shard(int i) const { return path_ / ("model-0000" + std::to_string(i) + "-of-00002.safetensors"); }
  Weights read(int i) const { return tensor::load_safetensors(shard(i).string()).arrays; }
  void write(int i, const Weights& w) const { tensor::save_safetensors(shard(i).string(), w); }
  void editConfig(const std::function<void(nlohmann::json&)>& edit) const {
    nlohmann::json j = nlohmann::json::parse(std::ifstream(path_ / "config.json"));
    edit(j);
    std::ofstream(path_ / "config.json") << j.dump();
  }

 private:
  fs::path path_;
};

std::string nemotronLoadError(const fs::path& folder) {
  try {
    NemotronTranscribeModel::fromDirectory(folder);
  } catch (const STTError& e) {
    return e.payload();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

TEST(NemotronTranscribeLoading, FolderRefusals) {
  {
    NemotronFolderCopy f;
    fs::rename(f.shard(1), f.path() / "a.SAFETENSORS");
    fs::rename(f.shard(2), f.path() / "b.SafeTensors");
    EXPECT_EQ(nemotronLoadError(f.path()), "No Nemotron Transcribe safetensors found");
  }
  {
    // Equal tensors under one key in two shards still clash.
    NemotronFolderCopy f;
    fs::copy_file(f.shard(1), f.path() / "model-00003-of-00002.safetensors");
    EXPECT_EQ(nemotronLoadError(f.path()), "Duplicate Nemotron checkpoint tensors");
  }
  {
    // Two keys that name one parameter after conversion: refused rather than one silently lost.
    NemotronFolderCopy f;
    Weights w = f.read(2);
    w.emplace("llm.backbone.norm_f.weight", w.at("llm.model.norm.weight"));
    f.write(2, w);
    EXPECT_EQ(nemotronLoadError(f.path()), "Duplicate Nemotron checkpoint tensors: llm.backbone.norm_f.weight");
  }
  {
    NemotronFolderCopy f;
    Weights w = f.read(1);
    w.emplace("perception.extra.weight", tensor::zeros({2}));
    f.write(1, w);
    EXPECT_NE(nemotronLoadError(f.path()).find("other: "), std::string::npos);
  }
  {
    NemotronFolderCopy f;
    f.editConfig([](nlohmann::json& j) { j["audio_locator_tag"] = "<|audio|>x"; });
    EXPECT_EQ(nemotronLoadError(f.path()), "Nemotron tokenizer must encode the audio placeholder as one token");
  }
  {
    NemotronFolderCopy f;
    f.editConfig([](nlohmann::json& j) { j["pe_encoder_config"]["speaker_feature_config_version"] = 2; });
    EXPECT_EQ(nemotronLoadError(f.path()), "Unsupported Nemotron parallel expert configuration");
  }
}

TEST(NemotronTranscribeLoading, FolderVariants) {
  {
    // No decoder weights: the head goes, every "ctc_timestamp." key is dropped.
    NemotronFolderCopy f;
    Weights w = f.read(1);
    std::erase_if(w, [](const auto& e) { return e.first.starts_with("ctc_timestamp.decoder."); });
    f.write(1, w);
    const auto m = NemotronTranscribeModel::fromDirectory(f.path());
    EXPECT_FALSE(m->ctcTimestamp);
    EXPECT_FALSE(m->supportsWordTimestamps());
  }
  {
    // No alignment folder: the SentencePiece model stored in the checkpoint.
    NemotronFolderCopy f;
    fs::remove_all(f.path() / "alignment_tokenizer");
    const auto m = NemotronTranscribeModel::fromDirectory(f.path());
    ASSERT_TRUE(m->supportsWordTimestamps());
    EXPECT_TRUE(m->alignmentTokenizer->isSentencePiece());
  }
  {
    // An empty special text would match everywhere; it is left out.
    NemotronFolderCopy f;
    nlohmann::json tc = nlohmann::json::parse(std::ifstream(f.path() / "tokenizer_config.json"));
    tc["pad_token"] = "";
    tc["additional_special_tokens"].push_back("");
    std::ofstream(f.path() / "tokenizer_config.json") << tc.dump();
    const auto m = NemotronTranscribeModel::fromDirectory(f.path());
    EXPECT_EQ(std::count(m->alignmentSpecialTokens.begin(), m->alignmentSpecialTokens.end(), ""), 0);
    EXPECT_FALSE(m->alignmentSpecialTokens.empty());
  }
  const nlohmann::json tc = nlohmann::json::parse(R"({"added_tokens_decoder": {"1": {"content": "<a>", "special": true},
      "2": {"content": "<bb>", "special": false}, "3": {"content": "", "special": true}},
      "eos_token": "<eos-long>", "pad_token": {"content": "<p>"}, "unk_token": {"content": 3},
      "additional_special_tokens": ["<x>", ""]})");
  const auto texts = nemotronSpecialTokenTexts(tc);
  EXPECT_EQ(texts.front(), "<eos-long>");
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), (std::set<std::string>{"<a>", "<eos-long>", "<p>", "<x>"}));
}

TEST(NemotronTranscribeLoading, RepositoryAndRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "nemotron-transcribe-hub";
  try {
    NemotronTranscribeModel::fromPretrained("not a repository", std::nullopt, cache);
    FAIL() << "no error";
  } catch (const STTModelError& e) {
    EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID);
    EXPECT_EQ(e.payload(), "not a repository");
  }
  // Row 22 reads "nemotron_transcribe" from the folder's configuration.
  const auto model = STT::loadModel((testing::kNemotronTranscribeData / "source").string(), std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<NemotronTranscribeModel>(model));
}

TEST(NemotronTranscribeLoading, APretrainedRepositoryIsMirroredWithItsAlignmentTokenizer) {
  const fs::path source = testing::kNemotronTranscribeData / "source";
  const auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server);
  for (const char* f : {"config.json", "tokenizer.json", "tokenizer_config.json", "model-00001-of-00002.safetensors",
                        "model-00002-of-00002.safetensors", "alignment_tokenizer/tokenizer.model"})
    hub.addFile(f, bytes(source / f));
  hub.addFile("README.md", "not fetched");
  hub.publish();
  const fs::path cacheDir = fs::temp_directory_path() / ("nemotron-transcribe-pretrained-" + std::to_string(::getpid()));
  fs::remove_all(cacheDir);
  const auto model = NemotronTranscribeModel::fromPretrained("acme/voice", std::nullopt,
                                                             HubCache{cacheDir, {}, server.url()});
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->alignmentTokenizer.has_value());
  EXPECT_GE(hub.count("alignment_tokenizer/tokenizer.model"), 1);
  EXPECT_EQ(hub.count("README.md"), 0);
  fs::remove_all(cacheDir);
}

Array nemotronArange(tensor::Shape shape) {
  int n = 1;
  for (int d : shape) n *= d;
  return tensor::reshape(tensor::arange(0, n, 1, tensor::float32), shape);
}

TEST(NemotronTranscribeLoading, KeyConversion) {
  Weights w;
  w["backbone.layers.0.norm.weight"] = tensor::zeros({2});
  w["lm_head.weight"] = tensor::zeros({2});
  w["llm.model.layers.3.mixer.conv1d.weight"] = nemotronArange({4, 1, 3});
  w["llm.model.embed_tokens.weight"] = tensor::zeros({2});
  w["perception.encoder.asr_encoder.layers.0.ffn.net.3.weight"] = tensor::zeros({2});
  w["perception.preprocessor.featurizer.window"] = tensor::zeros({2});
  w["perception.encoder.diarization_model.sortformer_modules.subpixel_upsample.weight"] = nemotronArange({6, 2, 3});
  w["llm.model.layers.0.mixer._extra_state"] = tensor::zeros({2});
  w["llm.mtp.layers.0.weight"] = tensor::zeros({2});
  w["llm.model.layers.1.mixer.gate.weight"] = tensor::astype(tensor::ones({4, 2}), tensor::bfloat16);
  w["llm.model.layers.1.mixer.experts.gate_and_up_projs"] = nemotronArange({4, 2, 3});
  for (int e = 0; e < 4; ++e) {
    w["llm.model.layers.5.mixer.experts." + std::to_string(e) + ".down_proj.weight"] = tensor::full({2, 3}, float(e));
    w["llm.model.layers.5.mixer.experts." + std::to_string(e) + ".down_proj.scales"] = tensor::zeros({2, 1});
    w["llm.model.layers.7.mixer.experts." + std::to_string(e) + ".up_proj.weight"] = tensor::zeros({3, 2});
  }
  w["ctc_timestamp.decoder.upsample.weight"] = nemotronArange({5, 6, 2});
  w["ctc_timestamp.decoder.decoder_layers.0.weight"] = nemotronArange({7, 5, 1});
  w["ctc_timestamp.tokenizer.model_proto"] = tensor::zeros({3}, tensor::uint8);
  w["ctc_timestamp.decoder.upsample_factor"] = tensor::zeros({1});

  const Weights out = NemotronTranscribeModel::sanitize(w, true, 2, std::nullopt);
  auto has = [&](const std::string& k) { return out.count(k) > 0; };
  EXPECT_TRUE(has("llm.backbone.layers.0.norm.weight"));
  EXPECT_TRUE(has("llm.lm_head.weight"));
  EXPECT_TRUE(has("llm.backbone.embeddings.weight"));
  EXPECT_TRUE(has("perception.encoder.asr_encoder.layers.0.ffn.linear2.weight"));
  EXPECT_TRUE(has("perception.preprocessor.window"));
  EXPECT_FALSE(has("llm.backbone.layers.0.mixer._extra_state") || has("llm.mtp.layers.0.weight"));
  EXPECT_FALSE(has("ctc_timestamp.tokenizer.model_proto") || has("ctc_timestamp.decoder.upsample_factor"));
  EXPECT_EQ(out.at("llm.backbone.layers.3.mixer.conv1d.weight").shape(), (tensor::Shape{4, 3, 1}));
  EXPECT_EQ(out.at("perception.encoder.diarization_model.sortformer_modules.subpixel_upsample.weight").shape(),
            (tensor::Shape{6, 3, 2}));
  EXPECT_EQ(out.at("llm.backbone.layers.1.mixer.gate.weight").dtype(), tensor::float32);
  EXPECT_EQ(out.at("llm.backbone.layers.1.mixer.switch_mlp.fc1.weight").shape(), (tensor::Shape{4, 3, 2}));
  EXPECT_EQ(out.at("llm.backbone.layers.5.mixer.switch_mlp.fc2.weight").shape(), (tensor::Shape{4, 2, 3}));
  EXPECT_EQ(out.at("llm.backbone.layers.5.mixer.switch_mlp.fc2.scales").shape(), (tensor::Shape{4, 2, 1}));
  EXPECT_EQ(out.at("llm.backbone.layers.5.mixer.switch_mlp.fc2.weight").to_vector<float>()[6], 1.0f);
  EXPECT_EQ(out.at("llm.backbone.layers.7.mixer.switch_mlp.fc1.weight").shape(), (tensor::Shape{4, 3, 2}));
  EXPECT_EQ(out.at("ctc_timestamp.decoder.upsample.weight").shape(), (tensor::Shape{6, 2, 5}));
  EXPECT_EQ(out.at("ctc_timestamp.decoder.decoder_layers.0.weight").shape(), (tensor::Shape{7, 5}));

  // Eight experts asked for, four present: left unstacked.
  const Weights eight = NemotronTranscribeModel::sanitize(w, false, 2, 8);
  EXPECT_TRUE(eight.count("llm.backbone.layers.7.mixer.experts.3.up_proj.weight"));
  for (const auto& [k, v] : eight) EXPECT_FALSE(k.starts_with("ctc_timestamp.")) << k;

  // Already in the model's layout: kernels stay as they are.
  Weights model;
  model["llm.backbone.layers.3.mixer.conv1d.weight"] = nemotronArange({4, 1, 3});
  EXPECT_EQ(NemotronTranscribeModel::sanitize(model, true, 2, std::nullopt)
                .at("llm.backbone.layers.3.mixer.conv1d.weight")
                .shape(),
            (tensor::Shape{4, 1, 3}));
  // Two keys with one final key: the later in sorted order stays.
  Weights both;
  both["backbone.norm_f.weight"] = tensor::full({1}, 1.0f);
  both["llm.backbone.norm_f.weight"] = tensor::full({1}, 2.0f);
  EXPECT_EQ(NemotronTranscribeModel::sanitize(both, true, 1, std::nullopt).at("llm.backbone.norm_f.weight").item<float>(),
            2.0f);
  EXPECT_THROW(NemotronTranscribeModel::renameCheckpointKeys(both, true, 1, NemotronTranscribeModel::DuplicateKeys::refuse),
               STTError);
}

}  // namespace
}  // namespace corvane
