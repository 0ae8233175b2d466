#include "CorvaneTTS/VoxAudioVAE/VoxAudioVAE.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "Platform/Foundation/Text.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

std::vector<std::string> voxVAESplit(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string voxVAEJoin(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

// A decimal index without sign; absent for anything else.
std::optional<long long> voxVAEIndex(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

bool voxVAEHas(const std::vector<std::string>& parts, std::string_view what) {
  for (const auto& p : parts)
    if (p == what) return true;
  return false;
}

std::string voxVAEReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

int voxVAECeilHalf(int s) {
  return (s + 1) / 2;
}

}  // namespace

VoxCausalConv1d::VoxCausalConv1d(int in, int out, int kernel, int stride, int dilation, int groups,
                                 int pad, bool bias)
    : conv(in, out, kernel, stride, 0, dilation, groups,
           bias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No),
      padVal(pad) {
  register_module("conv", conv);
}

Array VoxCausalConv1d::operator()(const Array& x) {
  if (padVal <= 0) return conv(x);
  return conv(tensor::pad(x, {{0, 0}, {2 * padVal, 0}, {0, 0}}));
}

VoxCausalTransposeConv1d::VoxCausalTransposeConv1d(int in, int out, int kernel, int stride, int pad,
                                                   int outPad, int builtOutPad)
    : conv(in, out, kernel, stride, 0, builtOutPad), padVal(pad), outputPadding(outPad) {
  register_module("conv", conv);
}

Array VoxCausalTransposeConv1d::operator()(const Array& x) {
  const Array y = conv(x);
  const int drop = 2 * padVal - outputPadding;
  if (drop <= 0) return y;
  return tensor::slice(y, {0, 0, 0}, {y.shape(0), y.shape(1) - drop, y.shape(2)});
}

VoxSnake1d::VoxSnake1d(int channels) : alpha(tensor::ones({1, 1, channels})) {
  register_parameter("alpha", alpha);
}

Array VoxSnake1d::operator()(const Array& x) {
  const Array s = tensor::sin(alpha * x);
  return x + tensor::reciprocal(alpha + 1e-9f) * (s * s);
}

VoxCausalResidualUnit::VoxCausalResidualUnit(int dim, int dilation, int groups)
    : snake1(dim),
      snake2(dim),
      conv1(dim, dim, 7, 1, dilation, groups, 3 * dilation),
      conv2(dim, dim, 1, 1, 1, 1, 0) {
  register_module("snake1", snake1);
  register_module("conv1", conv1);
  register_module("snake2", snake2);
  register_module("conv2", conv2);
}

Array VoxCausalResidualUnit::operator()(const Array& x) {
  return x + conv2(snake2(conv1(snake1(x))));
}

VoxCausalEncoderBlock::VoxCausalEncoderBlock(int w, int in, int s, int groups)
    : res1(in, 1, groups),
      res2(in, 3, groups),
      res3(in, 9, groups),
      snake(in),
      conv(in, w, 2 * s, s, 1, 1, voxVAECeilHalf(s)) {
  register_module("res1", res1);
  register_module("res2", res2);
  register_module("res3", res3);
  register_module("snake", snake);
  register_module("conv", conv);
}

Array VoxCausalEncoderBlock::operator()(const Array& x) {
  return conv(snake(res3(res2(res1(x)))));
}

VoxCausalEncoder::VoxCausalEncoder(const VoxCPM2AudioVAEConfig& c)
    : convIn(1, c.encoderDim, 7, 1, 1, 1, 3),
      fcMu(c.encoderDim << c.encoderRates.size(), c.latentDim, 3, 1, 1, 1, 1) {
  int width = c.encoderDim;
  for (int s : c.encoderRates) {
    blocks.emplace_back(2 * width, width, s, c.depthwise ? width : 1);
    width *= 2;
  }
  register_module("conv_in", convIn);
  register_module("blocks", blocks);
  register_module("fc_mu", fcMu);
}

Array VoxCausalEncoder::operator()(const Array& x) {
  Array h = convIn(x);
  for (auto& b : blocks) h = (*b)(h);
  return fcMu(h);
}

VoxNoiseBlock::VoxNoiseBlock(int dim) : linear(dim, dim, 1, 1, 1, 1, 0, false) {
  register_module("linear", linear);
}

Array VoxNoiseBlock::operator()(const Array& x) {
  const Array n = tensor::astype(tensor::random::normal({x.shape(0), x.shape(1), 1}), x.dtype());
  return x + n * linear(x);
}

VoxCausalDecoderBlock::VoxCausalDecoderBlock(int a, int b, int s, int groups, bool withNoise,
                                             bool transposeOutputPadding)
    : inputChannels(a),
      snake(a),
      convT(a, b, 2 * s, s, voxVAECeilHalf(s), s % 2, transposeOutputPadding ? s % 2 : 0),
      res1(b, 1, groups),
      res2(b, 3, groups),
      res3(b, 9, groups) {
  if (withNoise) noise = nn::make<VoxNoiseBlock>(b);
  register_module("snake", snake);
  register_module("conv_t", convT);
  register_module("noise", noise);
  register_module("res1", res1);
  register_module("res2", res2);
  register_module("res3", res3);
}

Array VoxCausalDecoderBlock::operator()(const Array& x) {
  Array h = convT(snake(x));
  if (noise) h = (*noise)(h);
  return res3(res2(res1(h)));
}

VoxSRCondLayer::VoxSRCondLayer(int C, int bins, const std::string& type, int condDim, bool outLayer)
    : condType(type), hasOutLayer(outLayer) {
  if (type == "scale_bias" || type == "scale_bias_init") {
    scaleEmbed = nn::make<nn::Embedding>(bins, C);
    biasEmbed = nn::make<nn::Embedding>(bins, C);
  } else if (type == "add") {
    condEmbed = nn::make<nn::Embedding>(bins, C);
  } else if (type == "concat") {
    condEmbed = nn::make<nn::Embedding>(bins, condDim);
  }
  if (outLayer) {
    const int f = type == "concat" ? C + condDim : C;
    outSnake = nn::make<VoxSnake1d>(f);
    outConv = nn::make<VoxCausalConv1d>(f, C, 1, 1, 1, 1, 0);
  }
  register_module("scale_embed", scaleEmbed);
  register_module("bias_embed", biasEmbed);
  register_module("cond_embed", condEmbed);
  register_module("out_snake", outSnake);
  register_module("out_conv", outConv);
}

Array VoxSRCondLayer::operator()(const Array& x, const Array& k) {
  Array h = x;
  if ((condType == "scale_bias" || condType == "scale_bias_init") && scaleEmbed && biasEmbed) {
    h = h * tensor::expand_dims((*scaleEmbed)(k), 0) + tensor::expand_dims((*biasEmbed)(k), 0);
  } else if (condType == "add" && condEmbed) {
    h = h + tensor::expand_dims((*condEmbed)(k), 0);
  } else if (condType == "concat" && condEmbed) {
    const Array e = tensor::expand_dims((*condEmbed)(k), 0);
    h = tensor::concatenate({h, tensor::broadcast_to(tensor::astype(e, h.dtype()),
                                                     {h.shape(0), h.shape(1), e.shape(2)})},
                            2);
  }
  if (hasOutLayer && outSnake && outConv) h = (*outConv)((*outSnake)(h));
  return h;
}

VoxSequential::VoxSequential() {
  register_module("layers", layers);
}

Array VoxSequential::operator()(const Array& x) {
  Array h = x;
  for (const auto& layer : layers)
    if (auto* conv = dynamic_cast<VoxCausalConv1d*>(layer.get())) h = (*conv)(h);
  return h;
}

VoxCausalDecoder::VoxCausalDecoder(const VoxCPM2AudioVAEConfig& c, bool transposeOutputPadding) {
  const int d = c.decoderDim;
  if (c.depthwise) {
    auto seq = nn::make<VoxSequential>();
    seq->layers.push_back(
        nn::make<VoxCausalConv1d>(c.latentDim, c.latentDim, 7, 1, 1, c.latentDim, 3));
    seq->layers.push_back(nn::make<VoxCausalConv1d>(c.latentDim, d, 1, 1, 1, 1, 0));
    convIn = seq;
  } else {
    convIn = nn::make<VoxCausalConv1d>(c.latentDim, d, 7, 1, 1, 1, 3);
  }
  const std::size_t n = c.decoderRates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int a = d >> i, b = d >> (i + 1);
    blocks.emplace_back(a, b, c.decoderRates[i], c.depthwise ? b : 1, c.useNoiseBlock,
                        transposeOutputPadding);
    if (c.srBinBoundaries)
      srCondLayers.emplace_back(a, static_cast<int>(c.srBinBoundaries->size()) + 1, c.condType,
                                c.condDim, c.condOutLayer);
  }
  const int last = d >> n;
  snakeOut = nn::make<VoxSnake1d>(last);
  convOut = nn::make<VoxCausalConv1d>(last, 1, 7, 1, 1, 1, 3);
  if (c.srBinBoundaries)
    srBoundaries =
        Array(*c.srBinBoundaries, {static_cast<int>(c.srBinBoundaries->size())}, tensor::int32);
  register_module("conv_in", convIn);
  register_module("blocks", blocks);
  register_module("snake_out", snakeOut);
  register_module("conv_out", convOut);
  register_module("srCondLayers", srCondLayers);
  register_parameter("srBoundaries", srBoundaries);
}

Array VoxCausalDecoder::binIndex(const Array& r) const {
  const Array rates = tensor::reshape(tensor::astype(r, tensor::int32), {-1, 1});
  const Array b = tensor::reshape(tensor::astype(*srBoundaries, tensor::int32), {1, -1});
  return tensor::reshape(
      tensor::astype(tensor::sum(tensor::greater_equal(rates, b)), tensor::int32), {1});
}

Array VoxCausalDecoder::operator()(const Array& z, const std::optional<Array>& r) {
  Array x = (*convIn)(z);
  if (r && srBoundaries && srBoundaries->size() > 0) {
    const Array k = binIndex(*r);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i < srCondLayers.size()) x = srCondLayers[i](x, k);
      x = blocks[i](x);
    }
  } else {
    for (auto& b : blocks) x = (*b)(x);
  }
  return tensor::tanh(convOut(snakeOut(x)));
}

VoxAudioVAE::VoxAudioVAE(const VoxCPM2AudioVAEConfig& c, bool transposeOutputPadding)
    : config(c), encoder(c), decoder(c, transposeOutputPadding) {
  hopLength = 1;
  for (int r : c.encoderRates) hopLength *= r;
  chunkSize = hopLength;
  decodeChunkSize = 1;
  for (int r : c.decoderRates) decodeChunkSize *= r;
  latentDim = c.latentDim;
  encodeSampleRate = c.sampleRate;
  outSampleRate = c.outSampleRate;
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

Array VoxAudioVAE::padToHopLength(const Array& audio) const {
  const int T = audio.shape(1);
  const int pad = (hopLength - T % hopLength) % hopLength;
  if (pad == 0) return audio;
  std::vector<std::pair<int, int>> widths(static_cast<std::size_t>(audio.ndim()), {0, 0});
  widths[1] = {0, pad};
  return tensor::pad(audio, widths);
}

Array VoxAudioVAE::encode(const Array& audio) {
  Array x = audio;
  if (x.ndim() == 2)
    x = tensor::expand_dims(x, 2);
  else if (x.ndim() == 3 && x.shape(1) < x.shape(2))
    x = tensor::swapaxes(x, 1, 2);
  return (*encoder)(padToHopLength(x));
}

Array VoxAudioVAE::decode(const Array& latents, const std::optional<Array>& sampleRate) {
  const Array r =
      sampleRate ? *sampleRate : Array(std::vector<int>{outSampleRate}, {1}, tensor::int32);
  const Array y = (*decoder)(latents, r);
  return tensor::squeeze(y, 2);
}

std::string VoxAudioVAE::renameSequentialKeys(const std::string& name) const {
  if (name == "decoder.sr_bin_boundaries") return "decoder.srBoundaries";
  std::vector<std::string> parts = voxVAESplit(name);
  const long long K = static_cast<long long>(config.decoderRates.size());
  const long long o = config.depthwise ? 2 : 1;
  std::vector<std::string> head;
  std::size_t rest = 0;
  if (parts.size() >= 3 && parts[0] == "encoder" && parts[1] == "block") {
    const auto i = voxVAEIndex(parts[2]);
    if (!i) return name;
    head = *i == 0 ? std::vector<std::string>{"encoder", "conv_in"}
                   : std::vector<std::string>{"encoder", "blocks", std::to_string(*i - 1)};
    rest = 3;
  } else if (parts.size() >= 3 && parts[0] == "decoder" && parts[1] == "model") {
    const auto j = voxVAEIndex(parts[2]);
    if (!j) return name;
    if (*j == 0)
      head = {"decoder", "conv_in", "layers", "0"};
    else if (*j == 1)
      head = {"decoder", "conv_in", "layers", "1"};
    else if (*j < K + 2)
      head = {"decoder", "blocks", std::to_string(*j - 2)};
    else if (*j == K + 2)
      head = {"decoder", "snake_out"};
    else if (*j == K + 3)
      head = {"decoder", "conv_out"};
    else
      head = {"decoder", "model", parts[2]};
    rest = 3;
  } else if (parts.size() >= 3 && parts[0] == "decoder" && parts[1] == "sr_cond_model") {
    const auto x = voxVAEIndex(parts[2]);
    if (!x || *x < o) return name;
    head = {"decoder", "sr_cond_layers", std::to_string(*x - o)};
    rest = 3;
  } else if ((parts[0] == "encoder" || parts[0] == "decoder") && parts.size() >= 2 &&
             (parts[1] == "block" || parts[1] == "model" || parts[1] == "sr_cond_model")) {
    return name;  // no index part: cannot be converted
  }
  std::vector<std::string> out = head;
  for (std::size_t i = rest; i < parts.size(); ++i) {
    if (parts[i] == "block" && i + 1 < parts.size()) {
      if (const auto n = voxVAEIndex(parts[i + 1])) {
        const bool three = out.size() == 3;
        std::string member;
        if (voxVAEHas(out, "encoder") && voxVAEHas(out, "blocks") && three) {
          static const char* names[] = {"res1", "res2", "res3", "snake", "conv"};
          member = *n < 5 ? names[*n] : "unknown_" + std::to_string(*n);
        } else if (voxVAEHas(out, "decoder") && voxVAEHas(out, "blocks") && three) {
          static const char* names[] = {"snake", "conv_t", "res1", "res2", "res3"};
          member = *n < 5 ? names[*n] : "unknown_" + std::to_string(*n);
        } else {
          static const char* names[] = {"snake1", "conv1", "snake2", "conv2"};
          if (*n < 4) member = names[*n];
        }
        if (!member.empty()) {
          out.push_back(member);
          ++i;
          continue;
        }
      }
    }
    out.push_back(parts[i]);
  }
  return voxVAEJoin(out);
}

std::map<std::string, Array> VoxAudioVAE::sanitize(const std::map<std::string, Array>& weights) {
  // 1-2: logvar heads dropped, weight-norm pairs fused. Tensors of the reference naming are in
  // torch's layouts; the set follows them through the renaming below.
  std::map<std::string, Array> w;
  std::set<std::string> torchLayout;
  for (const auto& [name, value] : weights) {
    if (name.find("fc_logvar") != std::string::npos) continue;
    if (name.ends_with(".weight_g")) {
      const std::string stem = name.substr(0, name.size() - 9);
      const auto v = weights.find(stem + ".weight_v");
      if (v != weights.end()) {
        const Array vv = tensor::astype(v->second, tensor::float32);
        const Array flat = tensor::reshape(vv, {vv.shape(0), -1});
        const Array norm =
            tensor::reshape(tensor::sqrt(tensor::sum(flat * flat, 1)), value.shape());
        const Array fused = tensor::astype(value, tensor::float32) * vv / (norm + 1e-9f);
        w.insert_or_assign(stem + ".weight", tensor::astype(fused, v->second.dtype()));
        torchLayout.insert(stem + ".weight");
        continue;
      }
      w.insert_or_assign(name, value);
      continue;
    }
    if (name.ends_with(".weight_v")) continue;
    w.insert_or_assign(name, value);
  }
  // 3: sequential names of reference checkpoints.
  bool sequential = false;
  for (const auto& [name, value] : w)
    if (name.starts_with("encoder.block.") || name.starts_with("decoder.model.")) sequential = true;
  if (sequential) {
    std::map<std::string, Array> renamed;
    std::set<std::string> marked;
    for (const auto& [name, value] : w) {
      const std::string n = renameSequentialKeys(name);
      renamed.insert_or_assign(n, value);
      marked.insert(n);
    }
    w = std::move(renamed);
    torchLayout = std::move(marked);
  }
  // 4-5
  static const auto blocksLayers = kestro::Regex::create(R"(\bblocks\.layers\.(\d+))");
  {
    std::map<std::string, Array> renamed;
    std::set<std::string> marked;
    for (const auto& [name, value] : w) {
      std::string n = name;
      if (blocksLayers) {
        if (auto r = blocksLayers->replaceAll(n, "blocks.$1")) n = *r;
      }
      n = voxVAEReplaceAll(n, "sr_cond_layers", "srCondLayers");
      if (torchLayout.erase(name)) marked.insert(n);
      renamed.insert_or_assign(n, value);
    }
    w = std::move(renamed);
    torchLayout.merge(marked);
  }
  // 6: the later name wins.
  for (const char* from : {"decoder._sr_boundaries", "decoder.sr_boundaries"}) {
    const auto it = w.find(from);
    if (it == w.end()) continue;
    const Array value = it->second;
    w.erase(it);
    w.insert_or_assign("decoder.srBoundaries", value);
  }
  // 7: the inner convolution of the causal wrappers.
  static const auto convInLayer = kestro::Regex::create(R"(\.conv_in\.layers\.\d+$)");
  static const char* wrappers[] = {".conv_t", ".conv_in", ".conv_out", ".fc_mu",   ".conv1",
                                   ".conv2",  ".conv",    ".linear",   ".out_conv"};
  {
    std::map<std::string, Array> renamed;
    std::set<std::string> marked;
    for (const auto& [name, value] : w) {
      std::string n = name;
      for (const char* suffix : {".weight", ".bias"}) {
        if (!n.ends_with(suffix)) continue;
        const std::string stem = n.substr(0, n.size() - std::string_view(suffix).size());
        bool wrap = false;
        for (const char* wr : wrappers) wrap = wrap || stem.ends_with(wr);
        if (!wrap && convInLayer) wrap = convInLayer->firstMatch(stem).has_value();
        if (wrap) {
          n = stem + ".conv" + suffix;
          break;
        }
      }
      if (torchLayout.erase(name)) marked.insert(n);
      renamed.insert_or_assign(n, value);
    }
    w = std::move(renamed);
    torchLayout.merge(marked);
  }
  // 8: layouts by the parameters' shapes.
  std::map<std::string, Array> current;
  for (const auto& [name, value] : parameters()) current.insert_or_assign(name, value);
  for (auto& [name, value] : w) {
    const auto p = current.find(name);
    if (p == current.end() || value.ndim() != 3 || p->second.ndim() != 3) continue;
    // Equal shapes say nothing about a kernel as long as its input is wide: a tensor known to
    // be in torch's layout is moved all the same.
    if (value.shape() == p->second.shape() && !torchLayout.count(name)) continue;
    const Array a = tensor::transpose(value, {0, 2, 1});
    if (a.shape() == p->second.shape()) {
      value = a;
      continue;
    }
    const Array b = tensor::transpose(value, {1, 2, 0});
    if (b.shape() == p->second.shape()) value = b;
  }
  return w;
}

}  // namespace corvane
