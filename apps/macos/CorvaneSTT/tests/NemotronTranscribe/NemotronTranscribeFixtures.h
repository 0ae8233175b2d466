#pragma once

// The tiny Nemotron Transcribe "config.json" the tests start from: Nemotron-H of width 64 with
// Mamba, experts, attention and MLP blocks, a two-layer speech encoder of width 32, a two-layer
// speaker encoder of width 24 with four speakers, windows of 10 encoder frames.

#include <nlohmann/json.hpp>

namespace corvane::testing {

inline nlohmann::json nemotronTranscribeTinyConfig() {
  return nlohmann::json::parse(R"({
  "prompt_format": "nemotron3p5",
  "audio_locator_tag": "<|audio|>",
  "eos_token_id": 2,
  "pad_token_id": 0,
  "llm_config": {
    "model_type": "nemotron_h", "hidden_size": 64, "vocab_size": 320, "intermediate_size": 48,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "mamba_num_heads": 4,
    "mamba_head_dim": 16, "ssm_state_size": 8, "conv_kernel": 4, "n_groups": 2,
    "layer_norm_epsilon": 1e-5, "n_routed_experts": 4, "num_experts_per_tok": 2,
    "moe_intermediate_size": 32, "moe_shared_expert_intermediate_size": 48, "n_group": 1,
    "topk_group": 1, "hybrid_override_pattern": ["M", "E", "*", "-"]
  },
  "perception": {
    "preprocessor": {"sample_rate": 16000, "features": 16, "n_fft": 512, "window_size": 0.025,
                     "window_stride": 0.01, "normalize": "NA", "window": "hann", "log": true,
                     "frame_splicing": 1, "exact_pad": false, "mag_power": 2.0,
                     "log_zero_guard_type": "add", "log_zero_guard_value": 5.960464477539063e-08},
    "output_dim": 64,
    "modality_adapter": {"_target_": "nemo.collections.speechlm2.modules.IdentityConnector"}
  },
  "pe_encoder_config": {
    "asr_encoder_type": "transformer", "speaker_feature_config_version": 1,
    "asr_normalize_type": "per_feature", "diar_normalize_type": "NA",
    "online_inference_length": 10, "chunk_left_context": 2, "chunk_right_context": 2,
    "speaker_feature_mode": "thresholded", "speaker_activity_threshold": 0.5,
    "spk_kernel_scale": 1.0, "diar_fifo_len": 4, "diar_spkcache_len": 12,
    "diar_spkcache_update_period": 6,
    "asr_encoder_cfg": {"feat_in": 16, "d_model": 32, "n_layers": 2, "n_heads": 2,
                        "subsampling_factor": 4, "ff_expansion": 2.0, "qk_norm": true,
                        "rotary_fraction": 0.5, "subsampling": "feature_stacking",
                        "self_attention_model": "rope", "attn_mode": "full", "feat_out": -1},
    "diarization_model_cfg": {
      "high_resolution": true,
      "encoder": {"feat_in": 16, "d_model": 24, "n_layers": 2, "n_heads": 2,
                  "subsampling_factor": 4, "ff_expansion": 2.0},
      "preprocessor": {"sample_rate": 16000, "features": 16, "n_fft": 512},
      "sortformer_modules": {"num_spks": 4, "fc_d_model": 24, "tf_d_model": 16,
                             "spkcache_sil_frames_per_spk": 1, "use_learnable_sil_emb": true}
    }
  },
  "ctc_timestamps": {
    "decoder_config": {"feat_in": 32, "d_model": 999, "n_layers": 1, "n_heads": 2,
                       "subsampling_factor": 8, "ff_expansion": 2.0, "num_classes": 40,
                       "upsampling_factor": 2, "residual_scale": 0.1}
  }
})");
}

}  // namespace corvane::testing

#include <filesystem>
#include <map>
#include <memory>

#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline const std::filesystem::path kNemotronTranscribeData =
    std::filesystem::path(KESTRO_TEST_DATA_DIR) / "nemotron_transcribe";

/// What make_nemotron_transcribe_fixtures.py computed.
inline const tensor::Array& nemotronTranscribeExpected(const std::string& name) {
  static const auto arrays =
      tensor::load_safetensors((kNemotronTranscribeData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

/// One loaded model per folder, shared by the tests of a binary.
inline std::shared_ptr<NemotronTranscribeModel> nemotronTranscribeModel(const std::string& folder = "source") {
  static std::map<std::string, std::shared_ptr<NemotronTranscribeModel>> models;
  auto& m = models[folder];
  if (!m) m = NemotronTranscribeModel::fromDirectory(kNemotronTranscribeData / folder);
  return m;
}

/// Largest |got - want| over the elements, after both are float32 of equal shape.
inline float nemotronMaxDifference(const tensor::Array& got, const tensor::Array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  if (got.shape() != want.shape()) return INFINITY;
  return tensor::max(tensor::abs(tensor::astype(got, tensor::float32) - tensor::astype(want, tensor::float32)))
      .item<float>();
}

inline std::vector<int64_t> nemotronInts(const tensor::Array& a) {
  return tensor::astype(tensor::flatten(a), tensor::int64).to_vector<int64_t>();
}

}  // namespace corvane::testing
