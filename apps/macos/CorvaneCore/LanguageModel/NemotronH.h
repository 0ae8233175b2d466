#pragma once

#include "CorvaneCore/LanguageModel/ExpertLinear.h"
#include "CorvaneCore/LanguageModel/NemotronHConfiguration.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Norm.h"

namespace corvane {

/// RMS norm of y gated by silu(z), per group of channels, then a per-channel weight.
class NemotronHGatedNorm : public tensor::nn::Module {
 public:
  NemotronHGatedNorm(const NemotronHConfiguration& configuration, int dimensions, int groupSize);
  tensor::Array operator()(const tensor::Array& y, const tensor::Array& gate);
  tensor::Array weight;
  int groupSize;
  float epsilon;
};

class NemotronHMambaMixer : public tensor::nn::Module {
 public:
  explicit NemotronHMambaMixer(const NemotronHConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x, NemotronHCache* cache, std::size_t layer);

  NemotronHConfiguration configuration;
  tensor::nn::Child<tensor::nn::Linear> in_proj;
  tensor::nn::Child<tensor::nn::Conv1d> conv1d;
  tensor::Array A_log, dt_bias, D;
  tensor::nn::Child<NemotronHGatedNorm> norm;
  tensor::nn::Child<tensor::nn::Linear> out_proj;
  int innerSize, convolutionSize;
};

/// Grouped-query attention without positional encoding.
class NemotronHAttention : public tensor::nn::Module {
 public:
  explicit NemotronHAttention(const NemotronHConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x, KVCache* cache);
  NemotronHConfiguration configuration;
  tensor::nn::Child<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
};

/// down_proj(relu(up_proj(x))²).
class NemotronHMLP : public tensor::nn::UnaryLayer {
 public:
  NemotronHMLP(const NemotronHConfiguration& configuration, int intermediateSize);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Linear> up_proj, down_proj;
};

/// Sigmoid scores steered by a correction bias (and optionally by expert groups) pick the top k.
class NemotronHRouter : public tensor::nn::Module {
 public:
  explicit NemotronHRouter(const NemotronHConfiguration& configuration);
  /// (expert indices [..., k], weights [..., k]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x);
  NemotronHConfiguration configuration;
  tensor::Array weight, e_score_correction_bias;
};

class NemotronHExperts : public tensor::nn::Module {
 public:
  NemotronHExperts(const NemotronHConfiguration& configuration, int latent);
  /// x [..., d] and indices [..., k] -> [..., k, d]; rows are sorted by expert from 64 entries on.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices);
  tensor::nn::Child<ExpertLinear> fc1, fc2;
};

class NemotronHMoE : public tensor::nn::UnaryLayer {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& configuration);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<NemotronHExperts> switch_mlp;
  tensor::nn::Child<NemotronHRouter> gate;
  tensor::nn::Child<NemotronHMLP> shared_experts;
  tensor::nn::Child<tensor::nn::Linear> fc1_latent_proj, fc2_latent_proj;
};

class NemotronHBlock : public tensor::nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& configuration, const std::string& type);
  tensor::Array operator()(const tensor::Array& x, NemotronHCache* cache, std::size_t layer);

  std::string type;
  tensor::nn::Child<tensor::nn::RMSNorm> norm;
  tensor::nn::Child<tensor::nn::Module> mixer;
};

class NemotronHBackbone : public tensor::nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& configuration);
  /// Embeddings when given, else the embedded token ids; one of them is required.
  tensor::Array operator()(const std::optional<tensor::Array>& tokens,
                           const std::optional<tensor::Array>& embeddings, NemotronHCache* cache);
  tensor::nn::Child<tensor::nn::Embedding> embeddings;
  tensor::nn::List<NemotronHBlock> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> norm_f;
};

/// The hybrid decoder: Mamba2, attention, experts and MLP blocks over a token embedding.
class NemotronHLanguageModel : public tensor::nn::Module {
 public:
  /// Not validated here; callers run validate() first.
  explicit NemotronHLanguageModel(const NemotronHConfiguration& configuration);
  NemotronHCache makeCache() const { return NemotronHCache(configuration.blockTypes); }
  /// Logits [B, L, vocabularySize].
  tensor::Array operator()(const std::optional<tensor::Array>& tokens,
                           const std::optional<tensor::Array>& embeddings = std::nullopt,
                           NemotronHCache* cache = nullptr);

  NemotronHConfiguration configuration;
  tensor::nn::Child<NemotronHBackbone> backbone;
  tensor::nn::Child<tensor::nn::Linear> lm_head;
};

}  // namespace corvane
