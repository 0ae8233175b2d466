#include "CorvaneTTS/Confucius4/Confucius4Validation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw AudioGenerationError::invalidInput(message);
}

void addWB(std::set<std::string>& s, const std::string& prefix) {
  s.insert(prefix + ".weight");
  s.insert(prefix + ".bias");
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void expectShape(const Confucius4Tensors& w, const std::string& key, const Shape& shape,
                 const std::string& message) {
  const auto it = w.find(key);
  if (it == w.end() || it->second.shape() != shape) refuse(message);
}

// The layer norms of each W2V-BERT encoder layer.
constexpr const char* kConfucius4EncoderNorms[] = {
    "ffn1_layer_norm",  "self_attn_layer_norm",   "ffn2_layer_norm",
    "final_layer_norm", "conv_module.layer_norm", "conv_module.depthwise_layer_norm"};

// The rank and widths each network reads, so a malformed file stops at load naming the tensor.
class Confucius4ShapeCheck {
 public:
  Confucius4ShapeCheck(const Confucius4Tensors& w, int bits) : w_(w), bits_(bits) {}

  const Array& get(const std::string& name) const {
    const auto it = w_.find(name);
    if (it == w_.end()) refuse("Missing Confucius4 tensor " + name);
    return it->second;
  }

  [[noreturn]] void bad(const std::string& name) const {
    refuse("Unsupported Confucius4 tensor shape for " + name);
  }

  // Widths given as −1 are free; the logical [out, in] of the layer is returned.
  std::pair<int, int> linear(const std::string& p, int out, int in, bool bias,
                             bool transposed = false) const {
    const Array& weight = get(p + ".weight");
    if (weight.ndim() != 2) bad(p + ".weight");
    int o = weight.shape(0), i = weight.shape(1);
    if (w_.count(p + ".scales")) {
      i = i * (32 / bits_);
    } else {
      if (!tensor::is_floating(weight.dtype())) bad(p + ".weight");
      if (transposed) std::swap(o, i);
    }
    if ((out >= 0 && o != out) || (in >= 0 && i != in) || o < 1 || i < 1) bad(p + ".weight");
    if (bias) vector(p + ".bias", o);
    return {o, i};
  }

  void vector(const std::string& name, int width) const {
    const Array& a = get(name);
    if (a.ndim() != 1 || a.shape(0) != width || !tensor::is_floating(a.dtype())) bad(name);
  }

  void norm(const std::string& p, int width, bool bias = true) const {
    vector(p + ".weight", width);
    if (bias) vector(p + ".bias", width);
  }

  // [out, in, k], dense; kernel −1 takes any odd kernel. Returns out.
  int conv(const std::string& p, int out, int in, int kernel, bool bias = true) const {
    const Array& weight = get(p + ".weight");
    if (weight.ndim() != 3 || !tensor::is_floating(weight.dtype()) ||
        (out >= 0 && weight.shape(0) != out) || (in >= 0 && weight.shape(1) != in) ||
        weight.shape(0) < 1 || (kernel >= 0 && weight.shape(2) != kernel) ||
        (kernel < 0 && weight.shape(2) % 2 == 0)) {
      bad(p + ".weight");
    }
    if (bias) vector(p + ".bias", weight.shape(0));
    return weight.shape(0);
  }

  // [rows ≥ minRows, width], dense.
  int table(const std::string& name, int minRows, int width) const {
    const Array& a = get(name);
    if (a.ndim() != 2 || a.shape(0) < minRows || (width >= 0 && a.shape(1) != width) ||
        a.shape(1) < 1 || !tensor::is_floating(a.dtype())) {
      bad(name);
    }
    return a.shape(1);
  }

 private:
  const Confucius4Tensors& w_;
  int bits_;
};

void checkSemantic(const Confucius4Tensors& w, int bits, const Confucius4Dimensions& d) {
  const Confucius4ShapeCheck c(w, bits);
  const int D = d.semanticWidth;
  c.norm("feature_projection.layer_norm", d.semanticInput);
  c.linear("feature_projection.projection", D, d.semanticInput, true);
  for (int i = 0; i < d.semanticLayers; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    for (const char* n : kConfucius4EncoderNorms) {
      c.norm(l + n, D);
    }
    for (const char* f : {"ffn1", "ffn2"}) {
      const int inner = c.linear(l + f + ".intermediate_dense", -1, D, true).first;
      c.linear(l + f + ".output_dense", D, inner, true);
    }
    for (const char* p : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      c.linear(l + "self_attn." + p, D, D, true);
    }
    const Array& e = c.get(l + "self_attn.distance_embedding.weight");
    if (e.shape() != Shape{d.distanceCount(), D / d.semanticHeads}) {
      c.bad(l + "self_attn.distance_embedding.weight");
    }
    c.conv(l + "conv_module.pointwise_conv1", 2 * D, D, 1, false);
    const Array& dw = c.get(l + "conv_module.depthwise_conv.weight");
    if (dw.ndim() != 3 || dw.shape(0) != D || dw.shape(1) != 1 || dw.shape(2) < 1 ||
        !tensor::is_floating(dw.dtype())) {
      c.bad(l + "conv_module.depthwise_conv.weight");
    }
    c.conv(l + "conv_module.pointwise_conv2", D, D, 1, false);
  }
}

void checkTextToSemantic(const Confucius4Tensors& w, int bits, const Confucius4Dimensions& d) {
  const Confucius4ShapeCheck c(w, bits);
  const int D = d.gptWidth;
  const int vocabulary = d.codeCount + 2;
  c.table("semantic_position_embedding.embedding.weight", 2, D);
  c.table("text_position_embedding.embedding.weight", 2, D);
  const int hidden = c.linear("text_projector.text_projection_fc1", -1, d.textWidth, true).first;
  c.linear("text_projector.text_projection_fc2", D, hidden, true);
  for (int i = 0; i < d.gptLayers; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    c.norm(p + "ln_1", D);
    c.norm(p + "ln_2", D);
    c.linear(p + "attn.c_attn", 3 * D, D, true, true);
    c.linear(p + "attn.c_proj", D, D, true, true);
    const int inner = c.linear(p + "mlp.c_fc", -1, D, true, true).first;
    c.linear(p + "mlp.c_proj", D, inner, true, true);
  }
  c.norm("transformer.ln_f", D);
  c.norm("final_norm", D);
  c.linear("semantic_head", vocabulary, D, true);
  if (D % d.gptHeads != 0) c.bad("semantic_embedding.weight");

  // Speaker encoder: channels last, reflect-padded odd kernels.
  const int channels = c.conv("speaker_encoder.blocks.0.conv", -1, d.semanticWidth, -1);
  if (channels % 8 != 0) c.bad("speaker_encoder.blocks.0.conv.weight");
  for (int b = 1; b <= 3; ++b) {
    const std::string q = "speaker_encoder.blocks." + std::to_string(b) + ".";
    c.conv(q + "tdnn1.conv", channels, channels, -1);
    for (int j = 0; j < 7; ++j) {
      c.conv(q + "res2net_block.blocks." + std::to_string(j) + ".conv", channels / 8,
             channels / 8, -1);
    }
    c.conv(q + "tdnn2.conv", channels, channels, -1);
    const int squeeze = c.conv(q + "se_block.conv1", -1, channels, 1);
    c.conv(q + "se_block.conv2", channels, squeeze, 1);
  }
  const int mfa = c.conv("speaker_encoder.mfa.conv", -1, 3 * channels, -1);
  const int attention = c.conv("speaker_encoder.asp.tdnn.conv", -1, 3 * mfa, -1);
  c.conv("speaker_encoder.asp.conv", mfa, attention, -1);
  c.conv("speaker_encoder.fc", D, 2 * mfa, 1);
}

void checkAcoustic(const Confucius4Tensors& w, int bits, const Confucius4Dimensions& d) {
  const Confucius4ShapeCheck c(w, bits);
  const std::string e = "decoder.estimator.";
  const int W = d.estimatorWidth;
  if (W % d.estimatorHeads != 0 || (W / d.estimatorHeads) % 2 != 0) c.bad(e + "freqs_cis");
  const int embedding = c.table("input_embedding.embedding.weight", d.codeCount, -1);
  const int projected = c.conv("input_embedding.out_project", -1, embedding, 1);
  const int encoded = c.linear("encoder_proj", -1, d.gptWidth + projected, true).first;
  const int C = c.linear("length_regulator.content_in_proj", -1, encoded, true).first;
  for (int n : {0, 3, 6, 9}) c.conv("length_regulator.model." + std::to_string(n), C, C, 3);
  for (int n : {1, 4, 7, 10}) c.norm("length_regulator.model." + std::to_string(n), C);
  const int condition = c.conv("length_regulator.model.12", -1, C, 1);
  const Array& prompt = c.get("prompt_cond");
  if (prompt.ndim() < 1 || prompt.ndim() > 3 || prompt.shape(-1) != condition ||
      prompt.size() != condition || !tensor::is_floating(prompt.dtype())) {
    c.bad("prompt_cond");
  }
  const Array& freqs = c.get(e + "freqs_cis");
  if (freqs.ndim() != 3 || freqs.shape(0) < 2 || freqs.shape(1) != W / d.estimatorHeads / 2 ||
      freqs.shape(2) != 2 || !tensor::is_floating(freqs.dtype())) {
    c.bad(e + "freqs_cis");
  }
  auto timeMlp = [&](const std::string& name, int out) {
    const auto [hidden, in] = c.linear(e + name + ".time_mlp.0", -1, -1, true);
    if (in % 2 != 0) c.bad(e + name + ".time_mlp.0.weight");
    return c.linear(e + name + ".time_mlp.2", out, hidden, true).first;
  };
  timeMlp("t_embedder", W);
  const int mu = c.linear(e + "input_embed.mu_projection", -1, condition, true).first;
  c.linear(e + "input_embed.proj", W, 2 * d.melBins + mu + 192, true);
  auto adaptive = [&](const std::string& p) {
    c.linear(p + ".modulation", 2 * W, W, true);
    c.vector(p + ".norm.weight", W);
  };
  const int half = d.estimatorDepth / 2;
  for (int i = 0; i < d.estimatorDepth; ++i) {
    const std::string t = e + "transformer_blocks." + std::to_string(i) + ".";
    adaptive(t + "attention_norm");
    adaptive(t + "ffn_norm");
    c.linear(t + "attention.wqkv", 3 * W, W, false);
    c.linear(t + "attention.wo", W, W, false);
    const int inner = c.linear(t + "feed_forward.w1", -1, W, false).first;
    c.linear(t + "feed_forward.w3", inner, W, false);
    c.linear(t + "feed_forward.w2", W, inner, false);
    if (i > half) c.linear(t + "skip_in_linear", W, 2 * W, true);
  }
  adaptive(e + "transformer_norm");
  const int skip = c.linear(e + "skip_linear", -1, W + d.melBins, true).first;
  const int H = c.linear(e + "conv1", -1, skip, true).first;
  c.linear(e + "res_projection", H, skip, true);
  const int g = timeMlp("t_embedder2", -1);
  c.conv(e + "wavenet.cond_layer.conv", 2 * H * d.waveLayers, g, 1);
  for (int i = 0; i < d.waveLayers; ++i) {
    c.conv(e + "wavenet.in_layers." + std::to_string(i) + ".conv", 2 * H, H, 5);
    c.conv(e + "wavenet.res_skip_layers." + std::to_string(i) + ".conv",
           i + 1 < d.waveLayers ? 2 * H : H, H, 1);
  }
  c.linear(e + "final_layer.adaLN_modulation.1", 2 * H, W, true);
  const int out = c.linear(e + "final_layer.linear", -1, H, true).first;
  c.conv(e + "conv2", d.melBins, out, 1);
}

}  // namespace

std::set<std::string> confucius4SemanticNames(const Confucius4Dimensions& dims) {
  std::set<std::string> s;
  addWB(s, "feature_projection.layer_norm");
  addWB(s, "feature_projection.projection");
  for (int i = 0; i < dims.semanticLayers; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    for (const char* n : {"ffn1_layer_norm", "self_attn_layer_norm", "ffn2_layer_norm",
                          "final_layer_norm", "ffn1.intermediate_dense", "ffn1.output_dense",
                          "ffn2.intermediate_dense", "ffn2.output_dense", "self_attn.linear_q",
                          "self_attn.linear_k", "self_attn.linear_v", "self_attn.linear_out",
                          "conv_module.layer_norm", "conv_module.depthwise_layer_norm"}) {
      addWB(s, l + n);
    }
    s.insert(l + "self_attn.distance_embedding.weight");
    s.insert(l + "conv_module.pointwise_conv1.weight");
    s.insert(l + "conv_module.pointwise_conv2.weight");
    s.insert(l + "conv_module.depthwise_conv.weight");
  }
  return s;
}

std::set<std::string> confucius4TextToSemanticNames(const Confucius4Dimensions& dims) {
  std::set<std::string> s;
  for (const char* n : {"semantic_embedding", "semantic_position_embedding.embedding",
                        "text_projector.embed", "text_position_embedding.embedding"}) {
    s.insert(std::string(n) + ".weight");
  }
  for (const char* n : {"final_norm", "semantic_head", "transformer.ln_f",
                        "text_projector.text_projection_fc1", "text_projector.text_projection_fc2"}) {
    addWB(s, n);
  }
  for (int i = 0; i < dims.gptLayers; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    for (const char* n : {"ln_1", "ln_2", "attn.c_attn", "attn.c_proj", "mlp.c_fc", "mlp.c_proj"}) {
      addWB(s, p + n);
    }
  }
  addWB(s, "speaker_encoder.blocks.0.conv");
  for (int b = 1; b <= 3; ++b) {
    const std::string q = "speaker_encoder.blocks." + std::to_string(b) + ".";
    for (const char* n : {"tdnn1.conv", "tdnn2.conv", "se_block.conv1", "se_block.conv2"}) {
      addWB(s, q + n);
    }
    for (int k = 0; k < 7; ++k) addWB(s, q + "res2net_block.blocks." + std::to_string(k) + ".conv");
  }
  for (const char* n : {"mfa.conv", "asp.tdnn.conv", "asp.conv", "fc"}) {
    addWB(s, std::string("speaker_encoder.") + n);
  }
  return s;
}

std::set<std::string> confucius4AcousticNames(const Confucius4Dimensions& dims) {
  const std::string e = "decoder.estimator.";
  std::set<std::string> s = {"input_embedding.embedding.weight",
                             "input_embedding.out_project.weight",
                             "input_embedding.out_project.bias",
                             "encoder_proj.weight",
                             "encoder_proj.bias",
                             "length_regulator.content_in_proj.weight",
                             "length_regulator.content_in_proj.bias",
                             "prompt_cond",
                             e + "freqs_cis",
                             e + "transformer_norm.norm.weight"};
  for (int n : {0, 1, 3, 4, 6, 7, 9, 10, 12}) addWB(s, "length_regulator.model." + std::to_string(n));
  for (const char* n : {"t_embedder.time_mlp.0", "t_embedder.time_mlp.2", "t_embedder2.time_mlp.0",
                        "t_embedder2.time_mlp.2", "input_embed.mu_projection", "input_embed.proj",
                        "skip_linear", "conv1", "conv2", "res_projection",
                        "final_layer.adaLN_modulation.1", "final_layer.linear",
                        "wavenet.cond_layer.conv", "transformer_norm.modulation"}) {
    addWB(s, e + n);
  }
  const int half = dims.estimatorDepth / 2;
  for (int i = 0; i < dims.estimatorDepth; ++i) {
    const std::string t = e + "transformer_blocks." + std::to_string(i) + ".";
    s.insert(t + "attention_norm.norm.weight");
    addWB(s, t + "attention_norm.modulation");
    s.insert(t + "ffn_norm.norm.weight");
    addWB(s, t + "ffn_norm.modulation");
    for (const char* n : {"attention.wqkv", "attention.wo", "feed_forward.w1", "feed_forward.w2",
                          "feed_forward.w3"}) {
      s.insert(t + n + ".weight");
    }
    if (i > half) addWB(s, t + "skip_in_linear");
  }
  for (int i = 0; i < dims.waveLayers; ++i) {
    addWB(s, e + "wavenet.in_layers." + std::to_string(i) + ".conv");
    addWB(s, e + "wavenet.res_skip_layers." + std::to_string(i) + ".conv");
  }
  return s;
}

void validateComponent(const Confucius4Tensors& weights, const std::string& name,
                       std::set<std::string>& required, int bits, int groupSize) {
  std::vector<std::string> missing;
  for (const auto& key : required) {  // a std::set iterates in ascending order
    if (!weights.count(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < std::min<size_t>(5, missing.size()); ++i) {
      if (i) list += ", ";
      list += missing[i];
    }
    refuse("Incomplete Confucius4 " + name + ": missing " + list);
  }
  for (const auto& [key, scales] : weights) {  // sorted, so the first problem is stable
    if (!endsWith(key, ".scales")) continue;
    const std::string p = key.substr(0, key.size() - 7);
    const auto weight = weights.find(p + ".weight");
    const auto biases = weights.find(p + ".biases");
    const std::string message = "Invalid Confucius4 quantized tensor " + p;
    if (weight == weights.end() || biases == weights.end()) refuse(message);
    const Array& w = weight->second;
    if (w.ndim() != 2 || w.dtype() != Dtype::UInt32 || scales.ndim() != 2 ||
        scales.shape() != biases->second.shape() || scales.shape(0) != w.shape(0) ||
        static_cast<int64_t>(w.shape(1)) * (32 / bits) !=
            static_cast<int64_t>(scales.shape(1)) * groupSize) {
      refuse(message);
    }
    try {
      tensor::check_quantized(w, scales, biases->second, groupSize, bits,
                              tensor::QuantizationMode::Affine, "Confucius4");
    } catch (const std::invalid_argument&) {
      refuse(message);
    }
  }
  required.clear();
}

namespace {

class Confucius4LayoutBuilder {
 public:
  Confucius4LayoutBuilder(std::vector<Confucius4LayoutEntry>& out, int groupSize)
      : out_(out), groupSize_(groupSize) {}

  void dense(const std::string& name, Shape shape) {
    out_.push_back({Confucius4LayoutEntry::Kind::dense, name, std::move(shape)});
  }
  void linear(const std::string& p, int out, int in, bool bias = true, bool quantize = true) {
    out_.push_back({Confucius4LayoutEntry::Kind::linear, p, {out, in}, bias,
                    quantize && in % groupSize_ == 0});
  }
  void norm(const std::string& p, int width, bool bias = true) {
    out_.push_back({Confucius4LayoutEntry::Kind::norm, p, {width}, bias});
  }
  void conv(const std::string& p, int out, int in, int k, bool bias = true) {
    out_.push_back({Confucius4LayoutEntry::Kind::conv, p, {out, in, k}, bias});
  }

 private:
  std::vector<Confucius4LayoutEntry>& out_;
  int groupSize_;
};

}  // namespace

Confucius4Layout confucius4ReleaseLayout(int bits, int groupSize) {
  Confucius4Layout layout;
  layout.bits = bits;
  layout.groupSize = groupSize;
  Confucius4LayoutBuilder s(layout.semantic, groupSize), t(layout.textToSemantic, groupSize),
      a(layout.acoustic, groupSize);

  const int D = 1024;
  s.norm("feature_projection.layer_norm", 160);
  s.linear("feature_projection.projection", D, 160, true, false);
  for (int i = 0; i < 17; ++i) {
    const std::string l = "encoder.layers." + std::to_string(i) + ".";
    for (const char* n : kConfucius4EncoderNorms) {
      s.norm(l + n, D);
    }
    for (const char* f : {"ffn1", "ffn2"}) {
      s.linear(l + f + ".intermediate_dense", 4096, D);
      s.linear(l + f + ".output_dense", D, 4096);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      s.linear(l + "self_attn." + n, D, D);
    }
    s.dense(l + "self_attn.distance_embedding.weight", {73, 64});
    s.conv(l + "conv_module.pointwise_conv1", 2 * D, D, 1, false);
    s.conv(l + "conv_module.depthwise_conv", D, 1, 31, false);
    s.conv(l + "conv_module.pointwise_conv2", D, D, 1, false);
  }

  const int G = 1280;
  t.dense("semantic_embedding.weight", {8194, G});
  t.dense("semantic_position_embedding.embedding.weight", {1024, G});
  t.dense("text_projector.embed.weight", {32000, 4096});
  t.dense("text_position_embedding.embedding.weight", {512, G});
  t.linear("text_projector.text_projection_fc1", G, 4096);
  t.linear("text_projector.text_projection_fc2", G, G);
  for (int i = 0; i < 24; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    t.norm(p + "ln_1", G);
    t.norm(p + "ln_2", G);
    t.linear(p + "attn.c_attn", 3 * G, G);
    t.linear(p + "attn.c_proj", G, G);
    t.linear(p + "mlp.c_fc", 5120, G);
    t.linear(p + "mlp.c_proj", G, 5120);
  }
  t.norm("transformer.ln_f", G);
  t.norm("final_norm", G);
  t.linear("semantic_head", 8194, G);
  t.conv("speaker_encoder.blocks.0.conv", 512, D, 5);
  for (int b = 1; b <= 3; ++b) {
    const std::string q = "speaker_encoder.blocks." + std::to_string(b) + ".";
    t.conv(q + "tdnn1.conv", 512, 512, 1);
    for (int j = 0; j < 7; ++j) {
      t.conv(q + "res2net_block.blocks." + std::to_string(j) + ".conv", 64, 64, 3);
    }
    t.conv(q + "tdnn2.conv", 512, 512, 1);
    t.conv(q + "se_block.conv1", 128, 512, 1);
    t.conv(q + "se_block.conv2", 512, 128, 1);
  }
  t.conv("speaker_encoder.mfa.conv", 1536, 1536, 1);
  t.conv("speaker_encoder.asp.tdnn.conv", 128, 4608, 1);
  t.conv("speaker_encoder.asp.conv", 1536, 128, 1);
  t.conv("speaker_encoder.fc", G, 3072, 1);

  const std::string e = "decoder.estimator.";
  const int W = 512;
  a.dense("input_embedding.embedding.weight", {8192, 1024});
  a.conv("input_embedding.out_project", 1024, 1024, 1);
  a.linear("encoder_proj", 1024, G + 1024);
  a.linear("length_regulator.content_in_proj", 512, 1024);
  for (int n : {0, 3, 6, 9}) a.conv("length_regulator.model." + std::to_string(n), 512, 512, 3);
  for (int n : {1, 4, 7, 10}) a.norm("length_regulator.model." + std::to_string(n), 512);
  a.conv("length_regulator.model.12", 512, 512, 1);
  a.dense("prompt_cond", {1, 1, 512});
  a.dense(e + "freqs_cis", {4096, 32, 2});
  for (const char* n : {"t_embedder", "t_embedder2"}) {
    a.linear(e + n + ".time_mlp.0", W, 256);
    a.linear(e + n + ".time_mlp.2", W, W);
  }
  a.linear(e + "input_embed.mu_projection", W, 512);
  a.linear(e + "input_embed.proj", W, 80 + 80 + W + 192);
  for (int i = 0; i < 13; ++i) {
    const std::string b = e + "transformer_blocks." + std::to_string(i) + ".";
    for (const char* n : {"attention_norm", "ffn_norm"}) {
      a.linear(b + n + ".modulation", 2 * W, W);
      a.norm(b + n + ".norm", W, false);
    }
    a.linear(b + "attention.wqkv", 3 * W, W, false);
    a.linear(b + "attention.wo", W, W, false);
    a.linear(b + "feed_forward.w1", 2048, W, false);
    a.linear(b + "feed_forward.w3", 2048, W, false);
    a.linear(b + "feed_forward.w2", W, 2048, false);
    if (i >= 7) a.linear(b + "skip_in_linear", W, 2 * W);
  }
  a.linear(e + "transformer_norm.modulation", 2 * W, W);
  a.norm(e + "transformer_norm.norm", W, false);
  a.linear(e + "skip_linear", W, W + 80);
  a.linear(e + "conv1", W, W);
  a.linear(e + "res_projection", W, W);
  a.conv(e + "wavenet.cond_layer.conv", 2 * W * 8, W, 1);
  for (int i = 0; i < 8; ++i) {
    a.conv(e + "wavenet.in_layers." + std::to_string(i) + ".conv", 2 * W, W, 5);
    a.conv(e + "wavenet.res_skip_layers." + std::to_string(i) + ".conv", i < 7 ? 2 * W : W, W, 1);
  }
  a.linear(e + "final_layer.adaLN_modulation.1", 2 * W, W);
  a.linear(e + "final_layer.linear", W, W);
  a.conv(e + "conv2", 80, W, 1);
  return layout;
}

void validateCheckpoint(const Confucius4Tensors& semantic, const Confucius4Tensors& textToSemantic,
                        const Confucius4Tensors& acoustic, int bits, int groupSize,
                        const Confucius4Dimensions& d) {
  auto names = confucius4SemanticNames(d);
  validateComponent(semantic, "W2V-BERT", names, bits, groupSize);
  expectShape(semantic, "feature_projection.projection.weight", {d.semanticWidth, d.semanticInput},
              "Unsupported Confucius4 W2V-BERT dimensions");

  names = confucius4TextToSemanticNames(d);
  validateComponent(textToSemantic, "T2S", names, bits, groupSize);
  expectShape(textToSemantic, "semantic_embedding.weight", {d.codeCount + 2, d.gptWidth},
              "Unsupported Confucius4 semantic/text dimensions");
  expectShape(textToSemantic, "text_projector.embed.weight", {d.textVocabulary, d.textWidth},
              "Unsupported Confucius4 semantic/text dimensions");

  names = confucius4AcousticNames(d);
  validateComponent(acoustic, "S2A", names, bits, groupSize);
  const int headWidth = d.estimatorWidth / d.estimatorHeads;
  expectShape(acoustic, "decoder.estimator.freqs_cis", {d.rotaryRows, headWidth / 2, 2},
              "Unsupported Confucius4 acoustic dimensions");
  expectShape(acoustic, "decoder.estimator.conv2.weight", {d.melBins, d.estimatorWidth, 1},
              "Unsupported Confucius4 acoustic dimensions");

  checkSemantic(semantic, bits, d);
  checkTextToSemantic(textToSemantic, bits, d);
  checkAcoustic(acoustic, bits, d);
}

}  // namespace corvane
