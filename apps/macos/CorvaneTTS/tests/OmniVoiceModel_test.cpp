#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::expectClose;

fs::path omniVoiceReference() {
  static const fs::path dir = testing::generatedFixtures("omnivoice_reference");
  return dir;
}

Array omniVoiceWant(const std::string& key) { return testing::expectedArray(omniVoiceReference(), key); }

template <class F>
std::string omniVoiceError(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One loopback Hub serving repositories copied from the reference folders, with edits.
struct OmniVoiceHub {
  kestro::testing::LoopbackServer server;
  HubCache cache;
  OmniVoiceHub() {
    static std::atomic<int> counter{0};
    cache.directory = fs::temp_directory_path() /
                      ("omnivoice-hub-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(cache.directory);
    cache.endpoint = server.url();
  }
  ~OmniVoiceHub() { fs::remove_all(cache.directory); }
  void serve(const std::string& repo, const std::string& folder,
             const std::map<std::string, std::string>& replaced = {}) {
    testing::FakeHub hub(server, repo);
    const fs::path root = omniVoiceReference() / folder;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).string();
      const auto r = replaced.find(rel);
      hub.addFile(rel, r != replaced.end() ? r->second : testing::readFile(entry.path()));
    }
    hub.publish();
  }
  std::shared_ptr<OmniVoiceModel> load(const std::string& repo) {
    return testing::runBlocking(OmniVoiceModel::fromPretrained(repo, cache));
  }
};

// The safetensors bytes of a reference file after `edit`.
std::string omniVoiceEdited(const std::string& file, const std::function<void(std::map<std::string, Array>&)>& edit) {
  auto arrays = tensor::load_safetensors((omniVoiceReference() / file).string()).arrays;
  edit(arrays);
  const fs::path out = fs::temp_directory_path() / ("omnivoice-edit-" + std::to_string(::getpid()) + ".safetensors");
  tensor::save_safetensors(out.string(), arrays);
  std::string bytes = testing::readFile(out);
  fs::remove(out);
  return bytes;
}

struct OmniVoiceLoaded {
  std::shared_ptr<OmniVoiceModel> model;
  std::string printed;
};

OmniVoiceLoaded omniVoiceLoadFlavour(const std::string& repo, const std::string& folder) {
  OmniVoiceHub hub;
  hub.serve(repo, folder);
  ::testing::internal::CaptureStdout();
  OmniVoiceLoaded loaded;
  try {
    loaded.model = hub.load(repo);
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  loaded.printed = ::testing::internal::GetCapturedStdout();
  return loaded;
}

const OmniVoiceLoaded& omniVoiceFull() {
  static const OmniVoiceLoaded loaded = omniVoiceLoadFlavour("acme/omnivoice-tiny", "full");
  return loaded;
}

OmniVoiceGenerateParameters omniVoiceKnobs(float positionTemperature) {
  OmniVoiceGenerateParameters p;
  p.numStep = 4;
  p.tShift = 0.5f;
  p.guidanceScale = 2.0f;
  p.layerPenaltyFactor = 5.0f;
  p.positionTemperature = positionTemperature;
  p.duration = 0.2f;
  return p;
}

TEST(OmniVoiceLoading, FlavoursMatchTheReference) {
  const Array ids = omniVoiceWant("gen_c_ids");
  const Array mask = tensor::astype(omniVoiceWant("gen_c_mask"), Dtype::Bool);
  struct Flavour {
    const char* repo;
    const char* folder;
    const char* logits;
    double tolerance;
  };
  for (const Flavour& f : {Flavour{"acme/omnivoice-tiny", "full", "fwd_logits", 1e-4},
                           Flavour{"acme/omnivoice-tiny-BF16", "bf16", "fwd_logits_bf16", 2e-2},
                           Flavour{"acme/OmniVoice-8bit-tiny", "int8", "fwd_logits_int8", 1e-4},
                           Flavour{"acme/omnivoice-tiny-q8", "q8", "fwd_logits_q8", 1e-4}}) {
    SCOPED_TRACE(f.repo);
    const auto loaded = std::string(f.folder) == "full" ? omniVoiceFull() : omniVoiceLoadFlavour(f.repo, f.folder);
    OmniVoiceModel& m = *loaded.model;
    EXPECT_EQ(m.config.numAudioCodebook, 3);
    EXPECT_EQ(m.audioHeads.size(), 3u);
    ASSERT_TRUE(m.tokenizer && m.audioTokenizer);
    EXPECT_FALSE(m.useTargetOnlyProjection);
    const Array want = omniVoiceWant(f.logits);
    expectClose(m.forward(ids, mask), want, "all positions", f.tolerance);
    const int l = want.shape(1);
    expectClose(m.forward(ids, mask, std::nullopt, nullptr, 7),
                tensor::slice(want, {0, 7, 0, 0}, {1, l, 3, 17}), "target only", f.tolerance);
    const bool rowWise = std::string(f.folder) == "int8";
    EXPECT_EQ(rowWise, loaded.printed.find("[OmniVoiceModel] packed 22 row-wise int8 tensors for MLX\n") != std::string::npos)
        << loaded.printed;
    EXPECT_EQ(rowWise, loaded.printed.find("[OmniVoiceModel] loaded row-wise int8 checkpoint into native MLX quantized "
                                           "layers (groupSize=64)\n") != std::string::npos);
    const bool configured = std::string(f.folder) == "q8";
    EXPECT_EQ(configured, loaded.printed.find("[OmniVoiceModel] applying quantization: bits=8 groupSize=64\n") !=
                              std::string::npos);
    const bool quantized = rowWise || configured;
    EXPECT_EQ(quantized, dynamic_cast<tensor::nn::QuantizedLinear*>(m.audioHeads.shared(0).get()) != nullptr);
    EXPECT_EQ(quantized, dynamic_cast<tensor::nn::QuantizedEmbedding*>(m.llm->model->embedTokens.get()) != nullptr);
    EXPECT_EQ(quantized, dynamic_cast<tensor::nn::QuantizedLinear*>(m.llm->lmHead.get()) != nullptr);
    EXPECT_EQ(m.audioEmbeddings[0].weight.dtype(),
              quantized ? Dtype::UInt32 : std::string(f.folder) == "bf16" ? Dtype::BFloat16 : Dtype::Float32);
    EXPECT_NE(loaded.printed.find("[OmniVoiceAudioTokenizer] INFO: overriding n_codebooks from 9 to 3 to match checkpoint\n"),
              std::string::npos);
    EXPECT_EQ(loaded.printed.find("WARNING"), std::string::npos) << loaded.printed;
  }
  // The full flavour configures four codebooks against a checkpoint of three.
  EXPECT_NE(omniVoiceFull().printed.find(
                "[OmniVoiceModel] INFO: overriding num_audio_codebook from 4 to 3 to match checkpoint\n"),
            std::string::npos);
  EXPECT_EQ(omniVoiceFull().model->config.audioCodebookWeights, (std::vector<std::int64_t>{8, 8, 6}));
}

TEST(OmniVoiceLoading, EmbeddingsFollowTheMask) {
  OmniVoiceModel& m = *omniVoiceFull().model;
  // Text position with token 5 in row 0 and noise in the other rows; an audio position of masks.
  const Array ids(std::vector<std::int32_t>{5, 16, 9, 16, 3, 16}, {1, 3, 2});
  const Array mask(std::vector<bool>{false, true}, {1, 2});
  const auto e = testing::values(m.embedInputs(ids, mask));
  const auto text = testing::values(omniVoiceWant("fwd_embed_text"));
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(e[static_cast<std::size_t>(i)], text[static_cast<std::size_t>(i)], 1e-6);
  std::vector<float> sum(64, 0.0f);
  for (int c = 0; c < 3; ++c) {
    const auto row = testing::values(tensor::slice(m.audioEmbeddings[static_cast<std::size_t>(c)].weight, {16, 0}, {17, 64}));
    for (int i = 0; i < 64; ++i) sum[static_cast<std::size_t>(i)] += row[static_cast<std::size_t>(i)];
  }
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(e[static_cast<std::size_t>(64 + i)], sum[static_cast<std::size_t>(i)], 1e-5);
  // A causal mask makes the first position blind to the second.
  const Array other(std::vector<std::int32_t>{5, 2, 9, 4, 3, 1}, {1, 3, 2});
  // Rows 1 and 2 of a text position are never read.
  const Array rowsChanged(std::vector<std::int32_t>{5, 16, 1, 16, 2, 16}, {1, 3, 2});
  EXPECT_EQ(testing::values(m.forward(ids, mask)), testing::values(m.forward(rowsChanged, mask)));
  const Array a = m.forward(ids, mask, AttentionMaskMode::causal());
  const Array b = m.forward(other, mask, AttentionMaskMode::causal());
  expectClose(tensor::slice(a, {0, 0, 0, 0}, {1, 1, 3, 17}), tensor::slice(b, {0, 0, 0, 0}, {1, 1, 3, 17}), "causal");
  EXPECT_GT(tensor::max(tensor::abs(m.forward(ids, mask) - m.forward(other, mask))).item<float>(), 1e-3f);
  // A freshly built model.
  OmniVoiceModel fresh(m.config);
  EXPECT_FALSE(fresh.useTargetOnlyProjection || fresh.tokenizer || fresh.audioTokenizer);
  EXPECT_EQ(fresh.sampleRate(), 24000);
  EXPECT_EQ(fresh.defaultGenerationParameters().maxTokens, 4096);
  EXPECT_FLOAT_EQ(fresh.defaultGenerationParameters().topP, 0.95f);
  EXPECT_FLOAT_EQ(*fresh.defaultGenerationParameters().repetitionPenalty, 1.05f);
}

TEST(OmniVoiceLoading, FaultsAreRefused) {
  struct Case {
    const char* name;
    const char* folder;
    std::string repo;
    std::map<std::string, std::string> files;
    const char* message;
  };
  const auto weights = [](const char* folder, std::function<void(std::map<std::string, Array>&)> edit) {
    return omniVoiceEdited(std::string(folder) + "/model.safetensors", std::move(edit));
  };
  const std::vector<Case> cases = {
      {"truncated checkpoint", "full", "acme/omnivoice-a",
       {{"model.safetensors", weights("full", [](auto& w) { w.erase("llm.layers.1.mlp.up_proj.weight"); })}},
       "llm.model.layers.1.mlp.up_proj.weight"},
      {"misshapen tensor", "full", "acme/omnivoice-b",
       {{"model.safetensors", weights("full", [](auto& w) { w["llm.norm.weight"] = tensor::ones({32}); })}},
       "llm.model.norm.weight"},
      {"stray codebook index", "full", "acme/omnivoice-c",
       {{"model.safetensors", weights("full", [](auto& w) { w["audio_embeddings.99999.weight"] = tensor::ones({17, 64}); })}},
       "OmniVoice checkpoint has audio embedding index 99999, beyond 63"},
      {"stacked rows not a multiple", "bf16", "acme/omnivoice-d-bf16",
       {{"model.safetensors", weights("bf16", [](auto& w) { w["audio_heads.weight"] = tensor::ones({50, 64}); })}},
       "OmniVoice checkpoint tensor audio_heads.weight has 50 rows, not a multiple of the 3 codebooks"},
      {"float weight in the int8 flavour", "int8", "acme/omnivoice-8bit-e",
       {{"model.safetensors", weights("int8", [](auto& w) { w["lm_head.weight"] = tensor::ones({400, 64}); })}},
       "Unsupported OmniVoice row-wise tensor lm_head.weight: weight=[400, 64], scales=[400, 1]"},
      {"mask id beyond the codes", "full", "acme/omnivoice-f",
       {{"config.json", R"({"llm_config": {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
          "num_key_value_heads": 2, "head_dim": 16, "intermediate_size": 128, "vocab_size": 400,
          "tie_word_embeddings": false}, "audio_vocab_size": 17, "audio_mask_id": 17})"}},
       "OmniVoice audio_mask_id 17 lies outside [0, 17)"},
      {"tokenizer widths that do not meet", "full", "acme/omnivoice-g",
       {{"audio_tokenizer/config.json", R"({"hop_length": 32, "downsampling_ratios": [2, 2, 2, 2, 2],
          "upsampling_ratios": [2, 2, 2, 2, 2], "encoder_hidden_size": 2, "decoder_hidden_size": 60,
          "hidden_size": 48, "codebook_size": 16, "codebook_dim": 4})"}},
       "OmniVoice decoder_hidden_size 60 must equal 4 x encoder_hidden_size + hidden_size = 56"},
      {"fewer quantizers than codebooks", "full", "acme/omnivoice-h",
       {{"audio_tokenizer/model.safetensors",
         omniVoiceEdited("full/audio_tokenizer/model.safetensors", [](auto& w) {
           for (auto it = w.begin(); it != w.end();)
             it = it->first.starts_with("quantizer.quantizers.2.") ? w.erase(it) : std::next(it);
         })}},
       "OmniVoice model has 3 codebooks but its audio tokenizer only 2 quantizers"},
      {"tokenizer truncated", "full", "acme/omnivoice-i",
       {{"audio_tokenizer/model.safetensors",
         omniVoiceEdited("full/audio_tokenizer/model.safetensors", [](auto& w) { w.erase("fc2.bias"); })}},
       "fc2.bias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OmniVoiceHub hub;
    hub.serve(c.repo, c.folder, c.files);
    ::testing::internal::CaptureStdout();
    const std::string error = omniVoiceError([&] { hub.load(c.repo); });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    if (std::string(c.name) == "truncated checkpoint") {
      EXPECT_NE(printed.find("[OmniVoiceModel] WARNING: 1 parameters missing from checkpoint: "
                             "[\"llm.model.layers.1.mlp.up_proj.weight\"]\n"),
                std::string::npos)
          << printed;
    }
  }
  OmniVoiceHub hub;
  EXPECT_EQ(omniVoiceError([&] { hub.load("not a valid id"); }), "Invalid repository ID: not a valid id");
  EXPECT_EQ(omniVoiceError([&] { testing::runBlocking(OmniVoiceAudioTokenizer::fromPretrained("not a valid id", hub.cache)); }),
            "Invalid repository ID: not a valid id");
}

TEST(OmniVoiceLoading, RegistryRowIsHubOnly) {
  OmniVoiceHub hub;
  hub.serve("acme/omnivoice-reg", "full");
  ::testing::internal::CaptureStdout();
  const auto voice = testing::runBlocking(TTS::loadModel(std::optional<std::string>("omnivoice"),
                                                         ModelSource::repository("acme/omnivoice-reg", hub.cache),
                                                         nullptr, std::nullopt));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::dynamic_pointer_cast<OmniVoiceModel>(voice));
  EXPECT_ANY_THROW(testing::runBlocking(
      TTS::loadModel(std::optional<std::string>("omnivoice"),
                     ModelSource::localDirectory(omniVoiceReference() / "full", "", hub.cache), nullptr, std::nullopt)));
}

TEST(OmniVoiceAudioTokenizer, CodesAndWaveformMatchTheReference) {
  OmniVoiceAudioTokenizer& tok = *omniVoiceFull().model->audioTokenizer;
  EXPECT_EQ(tok.semanticStride, 2);
  EXPECT_EQ(tok.config.hopLength, 32);
  const Array wave = omniVoiceWant("tok_wave");  // [2, 1, 640]
  const Array first = tensor::reshape(tensor::slice(wave, {0, 0, 0}, {1, 1, 640}), {640});
  const Array want = omniVoiceWant("tok_codes");
  for (const Array& input : {first, tensor::reshape(first, {1, 640}), wave, tensor::transpose(wave, {0, 2, 1})}) {
    SCOPED_TRACE(input.ndim());
    const Array codes = tok.encode(input);
    EXPECT_EQ(codes.dtype(), Dtype::Int32);
    ASSERT_EQ(codes.shape(), want.shape());
    EXPECT_EQ(codes.to_vector<std::int32_t>(), want.to_vector<std::int32_t>());
  }
  const Array decoded = tok.decode(want);
  EXPECT_EQ(decoded.ndim(), 1);
  expectClose(decoded, omniVoiceWant("tok_decoded"), "decoded");
  // Fewer stages than the quantizer has leave the later ones out.
  EXPECT_EQ(tok.decode(tensor::slice(want, {0, 0}, {2, 20})).shape(), (tensor::Shape{640}));
}

TEST(OmniVoiceAudioTokenizer, RefusedInputs) {
  OmniVoiceAudioTokenizer& tok = *omniVoiceFull().model->audioTokenizer;
  const Array codes = omniVoiceWant("tok_codes");
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { tok.decode(tensor::reshape(codes, {-1})); }, "OmniVoice codes must be [codebooks, frames], not [60]"},
      {[&] { tok.decode(tensor::concatenate({codes, codes})); }, "need 1 to 3 codebooks"},
      {[&] { tok.decode(tensor::full({3, 2}, Array(16), Dtype::Int32)); }, "OmniVoice code 16 of codebook 0, frame 0"},
      {[&] { tok.decode(tensor::full({3, 2}, Array(-1), Dtype::Int32)); }, "OmniVoice code -1"},
      {[&] { tok.decode(tensor::zeros({3, 0}, Dtype::Int32)); }, "at least one frame"},
      {[&] { tok.encode(tensor::zeros({1, 2, 640})); }, "must be mono, not 2 channels"},
      {[&] { tok.encode(tensor::zeros({0, 1, 640})); }, "empty batch"},
      {[&] { tok.encode(tensor::zeros({10})); }, "needs at least 32 samples"},
      {[&] { tok.encode(tensor::zeros({1, 1, 1, 64})); }, "1 to 3 dimensions"},
  };
  for (const auto& c : cases) {
    const std::string error = omniVoiceError(c.run);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.message << ": " << error;
  }
}

TEST(OmniVoiceAudioTokenizer, WithoutTheSemanticBranch) {
  const auto loaded = omniVoiceLoadFlavour("acme/omnivoice-plain", "nosemantic");
  OmniVoiceAudioTokenizer& tok = *loaded.model->audioTokenizer;
  EXPECT_FALSE(tok.hasSemanticBranch());
  const std::string message = omniVoiceError([&] { tok.encode(tensor::zeros({640})); });
  EXPECT_EQ(message,
            "audio tokenizer checkpoint lacks the semantic encode path (semantic_model.*) required for voice cloning; "
            "use the full mlx-community/OmniVoice checkpoint");
  expectClose(tok.decode(omniVoiceWant("tok_codes")), omniVoiceWant("tok_decoded"), "decoded");
}

TEST(OmniVoiceAudioTokenizer, ReleaseWaitsForEncodesInProgress) {
  const auto loaded = omniVoiceLoadFlavour("acme/omnivoice-release", "full");
  OmniVoiceAudioTokenizer& tok = *loaded.model->audioTokenizer;
  const Array wave = tensor::reshape(tensor::slice(omniVoiceWant("tok_wave"), {0, 0, 0}, {1, 1, 640}), {640});
  const auto want = omniVoiceWant("tok_codes").to_vector<std::int32_t>();
  std::atomic<bool> started{false};
  std::vector<std::string> outcomes;
  std::thread encoder([&] {
    for (int i = 0; i < 4; ++i) {
      try {
        started = true;
        const Array codes = tok.encode(wave);
        outcomes.push_back(codes.to_vector<std::int32_t>() == want ? "codes" : "wrong codes");
      } catch (const AudioGenerationError& e) {
        outcomes.push_back(e.message().find("lacks the semantic encode path") != std::string::npos ? "refused" : e.message());
      }
      // Room for the waiting release between two encodes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  while (!started) std::this_thread::yield();
  loaded.model->releaseVoicePromptEncoders();
  encoder.join();
  ASSERT_EQ(outcomes.size(), 4u);
  // Every encode either finished with the branch or was refused after the release.
  bool released = false;
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o == "codes" || o == "refused") << o;
    if (o == "refused") released = true;
    if (released) {
      EXPECT_EQ(o, "refused");
    }
  }
  EXPECT_EQ(outcomes.back(), "refused");
  EXPECT_FALSE(tok.hasSemanticBranch());
}

TEST(OmniVoiceGeneration, StepsMatchTheReference) {
  OmniVoiceModel& m = *omniVoiceFull().model;
  struct Case {
    const char* name;
    float positionTemperature;
    bool reference;
    bool targetOnly;
  };
  for (const Case& c : {Case{"a", 0.0f, false, false}, Case{"b", 5.0f, false, false}, Case{"c", 0.0f, true, false},
                        Case{"a", 0.0f, false, true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.targetOnly ? " target only" : ""));
    const std::string p = std::string("gen_") + c.name + "_";
    std::optional<Array> refCodes;
    if (c.reference) refCodes = omniVoiceWant("gen_ref_codes");
    const auto [ids, mask] = m.prepareInputs("Hi there.", 5, c.reference ? std::optional<std::string>("Ok.") : std::nullopt,
                                             refCodes, "en", c.reference ? std::optional<std::string>("calm") : std::nullopt,
                                             true);
    EXPECT_EQ(ids.to_vector<std::int32_t>(), omniVoiceWant(p + "ids").to_vector<std::int32_t>());
    EXPECT_EQ(tensor::astype(mask, Dtype::Int32).to_vector<std::int32_t>(), omniVoiceWant(p + "mask").to_vector<std::int32_t>());
    std::vector<Array> steps;
    m.useTargetOnlyProjection = c.targetOnly;
    m.onStep = [&](int, const Array& tokens) { steps.push_back(tokens); };
    m.positionUniforms = [](int step) -> std::optional<Array> { return omniVoiceWant("gen_uniforms" + std::to_string(step)); };
    std::vector<std::pair<int, int>> progress;
    const Array codes = m.generateCodes(ids, mask, 5, omniVoiceKnobs(c.positionTemperature),
                                        [&](int i, int n) { progress.emplace_back(i, n); });
    m.onStep = nullptr;
    m.positionUniforms = nullptr;
    m.useTargetOnlyProjection = false;
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    ASSERT_EQ(steps.size(), 4u);
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(steps[i].to_vector<std::int32_t>(), omniVoiceWant(p + "step" + std::to_string(i + 1)).to_vector<std::int32_t>())
          << "step " << i + 1;
    EXPECT_EQ(codes.to_vector<std::int32_t>(), omniVoiceWant(p + "codes").to_vector<std::int32_t>());
  }
}

TEST(OmniVoiceGeneration, PredictionExcludesTheMask) {
  OmniVoiceModel& m = *omniVoiceFull().model;
  std::vector<float> logits(17, 0.0f);
  logits[16] = 50.0f;
  logits[3] = 2.0f;
  const Array cond(logits, {1, 1, 1, 17});
  const Array uncond = tensor::zeros({1, 1, 1, 17});
  for (float g : {0.0f, 2.0f}) {
    const auto [codes, confidence] = m.predictTokens(cond, uncond, g, 0.0f);
    EXPECT_EQ(codes.item<std::int32_t>(), 3);
    EXPECT_TRUE(std::isfinite(confidence.item<float>()));
  }
  // Sampling draws among the codes, never the mask, with the drawn code's log-probability.
  tensor::random::seed(3);
  const auto [drawn, logp] = m.predictTokens(tensor::zeros({1, 2, 50, 17}), tensor::zeros({1, 2, 50, 17}), 1.0f, 1.0f);
  for (int v : drawn.to_vector<std::int32_t>()) EXPECT_LT(v, 16);
  for (float v : logp.to_vector<float>()) EXPECT_NEAR(v, -std::log(16.0f), 1e-5);
}

TEST(OmniVoiceGeneration, WaveformDiagnosticsAndVoicePrompts) {
  OmniVoiceModel& m = *omniVoiceFull().model;
  const OmniVoiceVoicePrompt prompt(omniVoiceWant("gen_ref_codes"), "Ok.");
  EXPECT_EQ(prompt.shape(), (tensor::Shape{3, 4}));
  ::testing::internal::CaptureStdout();
  const Array wave = testing::runBlocking(m.generate("Hi there.", std::string("calm"), tensor::zeros({640}), std::nullopt,
                                                     std::string("en"), omniVoiceKnobs(0.0f), prompt));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  expectClose(wave, omniVoiceWant("gen_c_wave"), "waveform");
  EXPECT_EQ(printed.rfind("[OmniVoiceDiag] generation start textChars=9 refSamples=640 peakMB=", 0), 0u) << printed;
  EXPECT_NE(printed.find("\n[OmniVoiceDiag] target tokens=5, refTokens=4, peakMB="), std::string::npos);
  EXPECT_NE(printed.find("\n[OmniVoiceDiag] inputs prepared shape=[1, 3, "), std::string::npos);
  EXPECT_EQ(printed.find("reference encode"), std::string::npos);

  // Encoded once and reused equals passing the audio; the prompt survives releasing the encoders.
  const auto own = omniVoiceLoadFlavour("acme/omnivoice-prompt", "full").model;
  const Array ref = tensor::reshape(tensor::slice(omniVoiceWant("tok_wave"), {0, 0, 0}, {1, 1, 640}), {640});
  OmniVoiceGenerateParameters p = omniVoiceKnobs(5.0f);
  p.seed = 11;
  ::testing::internal::CaptureStdout();
  const OmniVoiceVoicePrompt encoded = own->encodeVoicePrompt(ref, "Ok.");
  const Array fromAudio = testing::runBlocking(own->generate("Hi there.", std::nullopt, ref, std::string("Ok."), std::nullopt, p, std::nullopt));
  const Array fromPrompt1 = testing::runBlocking(own->generate("Hi there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, encoded));
  const Array fromPrompt2 = testing::runBlocking(own->generate("Hi there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, encoded));
  own->releaseVoicePromptEncoders();
  const std::string after = omniVoiceError([&] { own->encodeVoicePrompt(ref, "Ok."); });
  const Array released = testing::runBlocking(own->generate("Hi there.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, encoded));
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(encoded.codes.to_vector<std::int32_t>(), omniVoiceWant("tok_codes").to_vector<std::int32_t>());
  EXPECT_EQ(testing::values(fromAudio), testing::values(fromPrompt1));
  EXPECT_EQ(testing::values(fromPrompt1), testing::values(fromPrompt2));
  EXPECT_EQ(testing::values(fromPrompt1), testing::values(released));
  EXPECT_NE(after.find("lacks the semantic encode path"), std::string::npos) << after;
  EXPECT_NE(lines.find("[OmniVoiceDiag] reference encode done tokens=[3, 20] peakMB="), std::string::npos);

  // Missing pieces.
  auto owned = std::make_shared<OmniVoiceModel>(m.config);
  OmniVoiceModel& bare = *owned;
  EXPECT_EQ(omniVoiceError([&] { bare.encodeVoicePrompt(ref, ""); }), "Audio tokenizer not loaded");
  EXPECT_NE(omniVoiceError([&] { bare.encodeVoicePrompt(fs::path("/nonexistent/omnivoice.wav"), ""); }),
            "Audio tokenizer not loaded");
  EXPECT_EQ(omniVoiceError([&] { bare.prepareInputs("x", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true); }),
            "Tokenizer not loaded");
  EXPECT_EQ(omniVoiceError([&] { testing::runBlocking(bare.generate("x")); }), "Tokenizer not loaded");
  bare.tokenizer = m.tokenizer;
  EXPECT_EQ(omniVoiceError([&] { testing::runBlocking(bare.generate("x")); }), "Audio tokenizer not loaded");
}

TEST(OmniVoiceGeneration, RequestsAreChecked) {
  OmniVoiceModel& m = *omniVoiceFull().model;
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  const auto with = [&m](std::function<void(OmniVoiceGenerateParameters&)> edit) {
    OmniVoiceGenerateParameters p = omniVoiceKnobs(0.0f);
    edit(p);
    ::testing::internal::CaptureStdout();
    try {
      testing::runBlocking(m.generate("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, std::nullopt));
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    ::testing::internal::GetCapturedStdout();
  };
  const std::vector<Case> cases = {
      {[&] { with([](auto& p) { p.tShift = -1.0f; }); }, "tShift must be finite and positive"},
      {[&] { with([](auto& p) { p.duration = 2000.0f; }); }, "exceeds the backbone's 32768"},
      {[&] { with([](auto& p) { p.duration = std::nullopt; p.speed = 1e-9f; }); }, "exceeds the backbone's 32768"},
      {[&] { m.prepareInputs("x", 1, std::nullopt, Array(std::vector<std::int32_t>{1, 2}, {2}), std::nullopt, std::nullopt, true); },
       "OmniVoice reference codes must be [codebooks, frames], not [2]"},
      {[&] { m.prepareInputs("x", 1, std::nullopt, tensor::full({3, 2}, Array(17), Dtype::Int32), std::nullopt, std::nullopt, true); },
       "OmniVoice reference code 17 lies outside [0, 17)"},
  };
  for (const auto& c : cases) {
    const std::string error = omniVoiceError(c.run);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.message << ": " << error;
  }
  // Reference rows are padded with the mask or cut to the codebooks.
  const Array two = tensor::full({2, 4}, Array(1), Dtype::Int32);
  const auto [ids, mask] = m.prepareInputs("x", 3, std::nullopt, two, std::nullopt, std::nullopt, false);
  const int l = ids.shape(2);
  EXPECT_EQ(tensor::slice(ids, {0, 2, l - 7}, {1, 3, l - 3}).to_vector<std::int32_t>(), std::vector<std::int32_t>(4, 16));
  EXPECT_EQ(tensor::sum(tensor::astype(mask, Dtype::Int32)).item<std::int32_t>(), 7);
  const auto [ids4, mask4] = m.prepareInputs("x", 3, std::nullopt, tensor::full({4, 4}, Array(2), Dtype::Int32),
                                             std::nullopt, std::nullopt, false);
  EXPECT_EQ(ids4.shape(1), 3);
  (void)mask4;
}

TEST(OmniVoiceStreams, EventsMatchGenerate) {
  auto model = omniVoiceFull().model;
  ::testing::internal::CaptureStdout();
  tensor::random::seed(21);
  auto events = testing::drainEvents(model->generateStream("Hi.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                           model->defaultGenerationParameters()));
  tensor::random::seed(21);
  const Array direct = testing::runBlocking(model->generate("Hi.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                            GenerateParameters{}));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(events.error, "");
  ASSERT_EQ(events.kinds.size(), 34u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(events.kinds[static_cast<std::size_t>(i)], AudioGeneration::Kind::progress);
  EXPECT_EQ(events.kinds[32], AudioGeneration::Kind::info);
  EXPECT_EQ(events.kinds[33], AudioGeneration::Kind::audio);
  ASSERT_EQ(events.audio.size(), 1u);
  EXPECT_EQ(testing::values(events.audio[0]), testing::values(direct));
  EXPECT_EQ(events.info[0].promptTokenCount, 0);
  EXPECT_GT(events.info[0].peakMemoryUsage, 0.0);

  // Without a text tokenizer the stream ends with the error alone.
  auto bare = std::make_shared<OmniVoiceModel>(model->config);
  const auto none = testing::drainEvents(bare->generateStream("Hi.", std::nullopt, std::nullopt, std::nullopt,
                                                              std::nullopt, GenerateParameters{}));
  EXPECT_TRUE(none.kinds.empty());
  EXPECT_NE(none.error.find("Tokenizer not loaded"), std::string::npos) << none.error;

  // A model released before the task starts ends the stream with no event and no error.
  static kestro::VirtualScheduler executor;
  auto temporary = std::make_shared<OmniVoiceModel>(model->config);
  temporary->tokenizer = model->tokenizer;
  temporary->streamExecutor = &executor;
  auto orphan = temporary->generateStream("Hi.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          GenerateParameters{});
  temporary.reset();
  executor.runUntilIdle();
  const auto gone = testing::drainEvents(orphan);
  EXPECT_TRUE(gone.kinds.empty());
  EXPECT_EQ(gone.error, "");
}

TEST(OmniVoiceStreams, CancellingStopsBeforeTheNextStep) {
  auto model = omniVoiceLoadFlavour("acme/omnivoice-cancel", "full").model;
  std::atomic<int> steps{0};
  std::atomic<bool> cancelled{false};
  // Step 2 waits until the consumer has cancelled after the first progress event.
  model->onStep = [&](int step, const Array&) {
    ++steps;
    while (step >= 2 && !cancelled) std::this_thread::yield();
  };
  ::testing::internal::CaptureStdout();
  {
    auto stream = model->generateStream("Hi.", std::nullopt, std::nullopt, std::nullopt, std::nullopt, GenerateParameters{});
    const auto first = stream.next().get();
    ASSERT_TRUE(first);
    stream.cancel();
    cancelled = true;
    try {
      while (stream.next().get()) {
      }
    } catch (...) {
    }
  }
  // The task notices at the next step's check: at most the step running when the consumer
  // cancelled has completed after the first.
  for (int i = 0; i < 200 && model.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(steps.load(), 1);
  EXPECT_LE(steps.load(), 2);
}

}  // namespace
}  // namespace corvane
