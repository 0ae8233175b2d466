#include "CorvaneCore/LanguageModel/NemotronHConfiguration.h"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"

namespace corvane {

namespace {

template <typename T>
void take(const nlohmann::json& json, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(json, key, path)) field = *v;
}

float timeStepLimit(const nlohmann::json& element, const std::string& path) {
  if (element.is_number()) {
    float v;
    decoding::decode(element, path, v);
    return v;
  }
  if (element.is_object()) {
    auto it = element.find("__float__");
    if (it != element.end() && it->is_string()) {
      const std::string text = it->get<std::string>();
      try {
        std::size_t used = 0;
        const float v = std::stof(text, &used);
        if (used == text.size()) return v;
      } catch (const std::exception&) {
      }
    }
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Invalid time-step limit");
}

}  // namespace

NemotronHConfiguration NemotronHConfiguration::decode(const nlohmann::json& json,
                                                      const std::string& path) {
  decoding::expectObject(json, path);
  NemotronHConfiguration c;
  take(json, "hidden_size", path, c.hiddenSize);
  take(json, "vocab_size", path, c.vocabularySize);
  take(json, "intermediate_size", path, c.intermediateSize);
  take(json, "num_attention_heads", path, c.attentionHeads);
  take(json, "num_key_value_heads", path, c.kvHeads);
  take(json, "head_dim", path, c.headDim);
  take(json, "mamba_num_heads", path, c.mambaHeads);
  take(json, "mamba_head_dim", path, c.mambaHeadDim);
  take(json, "ssm_state_size", path, c.stateSize);
  take(json, "conv_kernel", path, c.convolutionKernel);
  take(json, "n_groups", path, c.groups);
  take(json, "layer_norm_epsilon", path, c.epsilon);
  take(json, "attention_bias", path, c.attentionBias);
  take(json, "mamba_proj_bias", path, c.mambaBias);
  take(json, "use_conv_bias", path, c.convolutionBias);
  take(json, "mlp_bias", path, c.mlpBias);
  take(json, "n_routed_experts", path, c.experts);
  take(json, "num_experts_per_tok", path, c.selectedExperts);
  take(json, "n_group", path, c.expertGroups);
  take(json, "topk_group", path, c.selectedGroups);
  take(json, "n_shared_experts", path, c.sharedExperts);
  c.expertIntermediateSize = c.intermediateSize;
  take(json, "moe_intermediate_size", path, c.expertIntermediateSize);
  take(json, "moe_shared_expert_intermediate_size", path, c.sharedIntermediateSize);
  c.latentSize = decoding::optional<int>(json, "moe_latent_size", path);
  take(json, "norm_topk_prob", path, c.normalizeExpertWeights);
  take(json, "routed_scaling_factor", path, c.routedScale);

  auto pattern = decoding::optional<std::vector<std::string>>(json, "hybrid_override_pattern", path);
  if (!pattern || pattern->empty())
    pattern = decoding::optional<std::vector<std::string>>(json, "layers_block_type", path);
  static const std::map<std::string, std::string> aliases = {
      {"mamba", "M"}, {"linear_attention", "M"}, {"attention", "*"},
      {"full_attention", "*"}, {"moe", "E"}, {"mlp", "-"}};
  for (const auto& entry : pattern.value_or(std::vector<std::string>{})) {
    auto it = aliases.find(entry);
    c.blockTypes.push_back(it == aliases.end() ? entry : it->second);
  }

  if (const auto* limit = decoding::member(json, "time_step_limit", path)) {
    const std::string limitPath = decoding::childPath(path, "time_step_limit");
    if (!limit->is_array())
      throw DecodingError(DecodingError::Kind::typeMismatch, limitPath, "Expected an array");
    if (limit->size() < 2)
      throw DecodingError(DecodingError::Kind::dataCorrupted, limitPath, "Invalid time-step limit");
    c.minimumTimeStep = timeStepLimit((*limit)[0], decoding::childPath(limitPath, std::size_t{0}));
    c.maximumTimeStep = timeStepLimit((*limit)[1], decoding::childPath(limitPath, std::size_t{1}));
  }
  return c;
}

void NemotronHConfiguration::validate() const {
  const bool ok =
      hiddenSize > 0 && vocabularySize > 0 && intermediateSize > 0 &&                      //
      attentionHeads > 0 && kvHeads > 0 && attentionHeads % kvHeads == 0 && headDim > 0 &&  //
      mambaHeads > 0 && mambaHeadDim > 0 && groups > 0 && mambaHeads % groups == 0 &&       //
      stateSize > 0 && convolutionKernel > 0 &&                                             //
      epsilon > 0 &&                                                                        //
      experts > 0 && selectedExperts > 0 && experts >= selectedExperts &&                   //
      expertGroups > 0 && experts % expertGroups == 0 && selectedGroups > 0 &&              //
      expertGroups >= selectedGroups &&                                                     //
      selectedGroups * (experts / expertGroups) >= selectedExperts &&                       //
      (expertGroups == 1 || experts / expertGroups >= 2) &&                                 //
      sharedExperts >= 0 && expertIntermediateSize > 0 && sharedIntermediateSize > 0 &&     //
      (!latentSize || *latentSize > 0) &&                                                   //
      std::isfinite(routedScale) &&                                                         //
      minimumTimeStep >= 0 && minimumTimeStep < maximumTimeStep && !blockTypes.empty();
  if (!ok) throw NemotronHError();
  for (const auto& type : blockTypes)
    if (type != "M" && type != "*" && type != "E" && type != "-") throw NemotronHError();
}

NemotronHCache::NemotronHCache(const std::vector<std::string>& blockTypes)
    : convolution(blockTypes.size()), recurrent(blockTypes.size()), attention(blockTypes.size()) {
  for (std::size_t i = 0; i < blockTypes.size(); ++i)
    if (blockTypes[i] == "*") attention[i] = std::make_shared<KVCacheSimple>();
}

std::vector<tensor::Array> NemotronHCache::state() const {
  std::vector<tensor::Array> out;
  for (const auto& a : convolution)
    if (a) out.push_back(*a);
  for (const auto& a : recurrent)
    if (a) out.push_back(*a);
  for (const auto& c : attention)
    if (c)
      for (auto& a : c->state()) out.push_back(a);
  return out;
}

}  // namespace corvane
