// Cohere Transcribe's conformer encoder and transformer decoder against the torch reference of
// tests/data/make_cohere_fixtures.py, on small random weights in the modules' layout.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeDecoder.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribeEncoder.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

const fs::path kNetworkData = fs::path(KESTRO_TEST_DATA_DIR) / "cohere";

const std::map<std::string, Array>& stored(const std::string& file) {
  static std::map<std::string, std::map<std::string, Array>> files;
  auto& f = files[file];
  if (f.empty()) f = tensor::load_safetensors((kNetworkData / file).string()).arrays;
  return f;
}

const Array& expectedNetworkOutput(const std::string& name) {
  return stored("expected.safetensors").at(name);
}

std::map<std::string, Array> under(const std::string& prefix) {
  std::map<std::string, Array> out;
  for (const auto& [key, value] : stored("networks.safetensors"))
    if (key.rfind(prefix, 0) == 0) out.emplace(key.substr(prefix.size()), value);
  return out;
}

CohereTranscribeConfig config() {
  return CohereTranscribeConfig::decode(nlohmann::json::parse(R"({
    "model_type": "cohere_asr", "vocab_size": 96, "sample_rate": 16000, "max_audio_clip_s": 35,
    "encoder": {"d_model": 48, "ff_expansion_factor": 4, "n_heads": 2, "conv_kernel_size": 5, "n_layers": 2,
                "pos_emb_max_len": 32, "subsampling_conv_channels": 16, "subsampling_factor": 8, "feat_in": 64},
    "transf_decoder": {"config_dict": {"hidden_size": 64, "inner_size": 128, "num_attention_heads": 4,
                                       "num_layers": 2, "max_sequence_length": 64}}})"));
}

double networkMaxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(
             tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

std::shared_ptr<cohere::ConformerEncoder> encoder() {
  auto e = tensor::nn::make<cohere::ConformerEncoder>(config().encoder);
  applyWeightsStrictly(*e, under("encoder."));
  return e;
}

TEST(CohereEncoder, SubsamplingKeepsFractionalLengthsAndTheLayersMaskPadding) {
  auto e = encoder();
  const Array features = expectedNetworkOutput("batch.features");
  const Array lengths = Array(std::vector<int32_t>{100, 120}, {2});
  const auto [sub, L] = (*e->subsampling)(features, lengths);
  EXPECT_LT(networkMaxAbsDiff(sub, expectedNetworkOutput("batch.subsampled")), 1e-4);
  EXPECT_EQ(L.to_vector<int32_t>(), (std::vector<int32_t>{13, 15}));
  EXPECT_EQ(expectedNetworkOutput("batch.lengths").to_vector<int32_t>(), L.to_vector<int32_t>());

  const Array positions = e->positionalEncoding(sub);
  EXPECT_EQ(positions.shape(), (tensor::Shape{1, 2 * 15 - 1, 48}));
  const Array layer0 = e->layers[0](sub, positions, cohere::frameMask(15, L));
  EXPECT_LT(networkMaxAbsDiff(layer0, expectedNetworkOutput("batch.layer0")), 2e-4);

  const auto [encoded, outLengths] = (*e)(features, lengths);
  EXPECT_LT(networkMaxAbsDiff(encoded, expectedNetworkOutput("batch.encoded")), 2e-4);
  EXPECT_EQ(outLengths.dtype(), Dtype::Int32);
}

TEST(CohereEncoder, WithoutLengthsEveryFrameCountsAndTheTableGrows) {
  auto e = encoder();
  const auto [shortStates, shortLengths] = (*e)(tensor::expand_dims(expectedNetworkOutput("short.features"), 0));
  EXPECT_LT(networkMaxAbsDiff(tensor::squeeze(shortStates, 0), expectedNetworkOutput("short.encoded")), 2e-4);
  EXPECT_EQ(shortLengths.item<int>(), 19);
  ASSERT_TRUE(e->positionalEncoding.pe);
  EXPECT_EQ(e->positionalEncoding.pe->shape(1), 2 * 32 - 1);
  const auto [wide, wideLengths] = (*e)(tensor::expand_dims(expectedNetworkOutput("wide.features"), 0));
  EXPECT_LT(networkMaxAbsDiff(tensor::squeeze(wide, 0), expectedNetworkOutput("wide.encoded")), 2e-4);
  EXPECT_EQ(e->positionalEncoding.pe->shape(1), 2 * 50 - 1);
  // One frame gives one frame, whose positions are the single centre row.
  const auto [one, oneLength] = (*e)(tensor::zeros({1, 64, 1}));
  EXPECT_EQ(one.shape(), (tensor::Shape{1, 1, 48}));
  EXPECT_EQ(oneLength.item<int>(), 1);
  EXPECT_EQ(e->positionalEncoding(one).shape(), (tensor::Shape{1, 1, 48}));
}

TEST(CohereDecoder, CachedStepsEqualOneCausalPass) {
  const CohereTranscribeConfig c = config();
  auto d = tensor::nn::make<cohere::TransformerDecoderWrapper>(c);
  applyWeightsStrictly(*d, under("decoder."));
  const auto tokens = expectedNetworkOutput("decoder.tokens").to_vector<int32_t>();
  const Array states = expectedNetworkOutput("decoder.states");
  const Array want = expectedNetworkOutput("decoder.hidden");
  const int P = 9, n = static_cast<int>(tokens.size());

  std::vector<int32_t> positions(P);
  for (int i = 0; i < P; ++i) positions[i] = i;
  const Array mask = tensor::nn::create_additive_causal_mask(P, 0, Dtype::Float32);
  auto [primed, cache] =
      (*d)(Array(std::vector<int32_t>(tokens.begin(), tokens.begin() + P), {1, P}),
           Array(positions, {1, P}), states, mask, CohereTranscribeDecoderKVCache{});
  EXPECT_LT(networkMaxAbsDiff(tensor::squeeze(primed, 0), tensor::slice(want, {0, 0}, {P, 64})), 1e-4);
  EXPECT_EQ(cache.sequenceLength, P);
  for (const auto& entry : cache.layers) EXPECT_TRUE(entry.isCrossUpdated);
  for (int i = P; i < n; ++i) {
    // Cross-attention reuses its keys: another encoder output changes nothing.
    auto [h, next] =
        (*d)(Array(std::vector<int32_t>{tokens[i]}, {1, 1}), Array(std::vector<int32_t>{i}, {1, 1}),
             tensor::zeros_like(states), std::nullopt, cache);
    EXPECT_LT(networkMaxAbsDiff(tensor::reshape(h, {1, 64}), tensor::slice(want, {i, 0}, {i + 1, 64})),
              1e-4)
        << i;
    cache = next;
    EXPECT_EQ(cache.sequenceLength, i + 1);
  }
}

TEST(CohereDecoder, PositionsActivationsAndTheTable) {
  const cohere::FixedPositionalEncoding table(8, 4);
  const auto row0 = tensor::slice(table.posEnc, {0, 0}, {1, 8}).to_vector<float>();
  const float r = 1.0f / std::sqrt(8.0f);
  EXPECT_EQ(row0, (std::vector<float>{0, r, 0, r, 0, r, 0, r}));
  EXPECT_EQ(table(Array(std::vector<int32_t>{0, 2}, {1, 2})).shape(), (tensor::Shape{1, 2, 8}));
  EXPECT_EQ(cohere::DecoderFeedForward(8, 16, "Swish").hiddenAct, "silu");
  EXPECT_EQ(cohere::DecoderFeedForward(8, 16, "GELU").hiddenAct, "gelu");
  // A name outside the three computes as ReLU.
  cohere::DecoderFeedForward relu(8, 16, "relu"), other(8, 16, "tanh");
  other.update(relu.parameters(), tensor::nn::Verify::All);
  const Array x = tensor::random::normal({1, 3, 8});
  EXPECT_EQ(networkMaxAbsDiff(other(x), relu(x)), 0.0);
}

}  // namespace
}  // namespace corvane
