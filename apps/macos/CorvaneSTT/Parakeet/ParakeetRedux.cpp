#include "CorvaneSTT/Parakeet/ParakeetRedux.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Sonark2/Sonark2Container.h"
#include "Platform/Foundation/Regex.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using decoding::optional;
using decoding::required;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

namespace {

constexpr const char* kTernaryFormat = "tivrel-ternary-v2";

[[noreturn]] void invalid(const std::string& message) {
  throw STTError::invalidInput(message);
}

// The record's keys in field-name form; the values stay as they are (a vocabulary's token texts
// are keys of a nested object and must never be rewritten).
json fieldNamed(const json& value, const std::string& path) {
  decoding::expectObject(value, path);
  json out = json::object();
  for (const auto& [key, member] : value.items()) out[reduxFieldName(key)] = member;
  return out;
}

// A required nested value, as the decoders report a missing or mistyped one.
const json& requiredMember(const json& object, const char* key, const std::string& path, bool array = false) {
  const json* value = decoding::member(object, key, path);
  const std::string at = decoding::childPath(path, key);
  if (!value || value->is_null())
    throw DecodingError(DecodingError::Kind::keyNotFound, at, std::string("Missing key \"") + key + "\"");
  if (array && !value->is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected an array");
  return *value;
}

std::vector<std::int64_t> integers(const json& object, const char* key, const std::string& path) {
  const json& list = requiredMember(object, key, path, true);
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::int64_t v = 0;
    decoding::decode(list[i], decoding::childPath(decoding::childPath(path, key), i), v);
    out.push_back(v);
  }
  return out;
}

json readJSONFile(const fs::path& file) {
  return json::parse(readFileText(file));
}

}  // namespace

std::string reduxFieldName(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  const size_t first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  const size_t last = key.find_last_not_of('_');
  std::string out(key.substr(0, first));
  bool firstPart = true;
  size_t start = first;
  while (start <= last) {
    size_t end = key.find('_', start);
    if (end == std::string_view::npos || end > last) end = last + 1;
    std::string part(key.substr(start, end - start));
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!firstPart && !part.empty()) part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    if (!part.empty()) firstPart = false;
    out += part;
    start = end + 1;
  }
  out += key.substr(last + 1);
  return out;
}

ParakeetReduxConfig ParakeetReduxConfig::decode(const std::string& configData) {
  const json o = fieldNamed(json::parse(configData), "");
  ParakeetReduxConfig c;
  c.modelType = required<std::string>(o, "modelType", "");
  c.reduxWeightFormat = optional<std::string>(o, "reduxWeightFormat", "");
  const json e = fieldNamed(requiredMember(o, "encoderConfig", ""), "encoderConfig");
  const std::string ep = "encoderConfig";
  Encoder& x = c.encoderConfig;
  x.hiddenSize = required<std::int64_t>(e, "hiddenSize", ep);
  x.intermediateSize = required<std::int64_t>(e, "intermediateSize", ep);
  x.numHiddenLayers = required<std::int64_t>(e, "numHiddenLayers", ep);
  x.numAttentionHeads = required<std::int64_t>(e, "numAttentionHeads", ep);
  x.numKeyValueHeads = required<std::int64_t>(e, "numKeyValueHeads", ep);
  x.numMelBins = required<std::int64_t>(e, "numMelBins", ep);
  x.convKernelSize = required<std::int64_t>(e, "convKernelSize", ep);
  x.subsamplingFactor = required<std::int64_t>(e, "subsamplingFactor", ep);
  x.subsamplingConvChannels = required<std::int64_t>(e, "subsamplingConvChannels", ep);
  x.subsamplingConvKernelSize = required<std::int64_t>(e, "subsamplingConvKernelSize", ep);
  x.subsamplingConvStride = required<std::int64_t>(e, "subsamplingConvStride", ep);
  x.maxPositionEmbeddings = required<std::int64_t>(e, "maxPositionEmbeddings", ep);
  x.hiddenAct = required<std::string>(e, "hiddenAct", ep);
  x.attentionBias = optional<bool>(e, "attentionBias", ep);
  x.convolutionBias = optional<bool>(e, "convolutionBias", ep);
  x.scaleInput = optional<bool>(e, "scaleInput", ep);
  c.decoderHiddenSize = required<std::int64_t>(o, "decoderHiddenSize", "");
  c.numDecoderLayers = required<std::int64_t>(o, "numDecoderLayers", "");
  c.hiddenAct = required<std::string>(o, "hiddenAct", "");
  c.blankTokenId = required<std::int64_t>(o, "blankTokenId", "");
  c.vocabSize = required<std::int64_t>(o, "vocabSize", "");
  c.durations = integers(o, "durations", "");
  c.maxSymbolsPerStep = required<std::int64_t>(o, "maxSymbolsPerStep", "");
  c.ternaryGroupSize = required<std::int64_t>(o, "ternaryGroupSize", "");
  c.ternaryModules = required<std::vector<std::string>>(o, "ternaryModules", "");
  const std::string format = c.weightFormat();
  if (std::find(supportedReduxWeightFormats.begin(), supportedReduxWeightFormats.end(), format) ==
      supportedReduxWeightFormats.end())
    invalid("Unsupported Parakeet Redux weight format: " + format);
  return c;
}

std::string ParakeetReduxConfig::weightFormat() const {
  return reduxWeightFormat.value_or(kTernaryFormat);
}

ParakeetReduxConfig::Tokenizer ParakeetReduxConfig::Tokenizer::decode(const json& object) {
  const json o = fieldNamed(object, "");
  Tokenizer t;
  const json m = fieldNamed(requiredMember(o, "model", ""), "model");
  const json& vocab = requiredMember(m, "vocab", "model");
  decoding::expectObject(vocab, "model.vocab");
  for (const auto& [text, id] : vocab.items()) {
    std::int64_t value = 0;
    decoding::decode(id, "model.vocab." + text, value);
    t.vocab.emplace_back(text, value);
  }
  const json& added = requiredMember(o, "addedTokens", "", true);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const std::string path = decoding::childPath("addedTokens", i);
    const json a = fieldNamed(added[i], path);
    t.addedTokens.push_back({required<std::string>(a, "content", path), required<std::int64_t>(a, "id", path)});
  }
  return t;
}

ParakeetRawConfig ParakeetReduxConfig::makeRawConfig(const fs::path& tokenizerURL) const {
  const Encoder& e = encoderConfig;
  const auto positive = [](std::int64_t v) { return v >= 1; };
  const bool strictlyIncreasing =
      std::adjacent_find(durations.begin(), durations.end(), std::greater_equal<>()) == durations.end();
  const bool unique = std::set<std::string>(ternaryModules.begin(), ternaryModules.end()).size() ==
                      ternaryModules.size();
  const bool accepted =
      modelType == "parakeet_tdt" &&
      positive(e.hiddenSize) && positive(e.numHiddenLayers) && positive(e.numAttentionHeads) &&
      e.hiddenSize % e.numAttentionHeads == 0 && e.numKeyValueHeads == e.numAttentionHeads &&
      positive(e.intermediateSize) && e.intermediateSize % e.hiddenSize == 0 &&
      e.hiddenAct == "silu" && !e.attentionBias.value_or(false) && !e.convolutionBias.value_or(false) &&
      (e.subsamplingFactor == 2 || e.subsamplingFactor == 4 || e.subsamplingFactor == 8) &&
      positive(e.numMelBins) && e.numMelBins % e.subsamplingFactor == 0 &&
      positive(e.subsamplingConvChannels) && e.subsamplingConvKernelSize == 3 && e.subsamplingConvStride == 2 &&
      positive(e.convKernelSize) && e.convKernelSize % 2 == 1 && positive(e.maxPositionEmbeddings) &&
      hiddenAct == "relu" && positive(decoderHiddenSize) && positive(numDecoderLayers) &&
      blankTokenId >= 1 && blankTokenId < INT64_MAX && vocabSize == blankTokenId + 1 &&
      !durations.empty() && durations.front() == 0 && strictlyIncreasing &&
      positive(maxSymbolsPerStep) && ternaryGroupSize == 128 && unique;
  if (!accepted) invalid("Unsupported Parakeet Redux configuration");

  const Tokenizer tokenizer = Tokenizer::decode(readJSONFile(tokenizerURL));
  const auto B = blankTokenId;
  auto entries = tokenizer.vocab;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  bool contiguous = static_cast<std::int64_t>(entries.size()) == B;
  for (std::size_t i = 0; contiguous && i < entries.size(); ++i)
    contiguous = entries[i].second == static_cast<std::int64_t>(i);
  const auto blanks = std::count_if(tokenizer.addedTokens.begin(), tokenizer.addedTokens.end(),
                                    [](const Tokenizer::AddedToken& a) { return a.content == "<blank>"; });
  const auto blank = std::find_if(tokenizer.addedTokens.begin(), tokenizer.addedTokens.end(),
                                  [](const Tokenizer::AddedToken& a) { return a.content == "<blank>"; });
  if (!contiguous || blanks != 1 || blank->id != B)
    invalid("Parakeet Redux tokenizer must have a contiguous vocabulary followed by blank");
  std::vector<std::string> vocabulary;
  vocabulary.reserve(entries.size());
  for (const auto& [text, id] : entries) vocabulary.push_back(text);
  const auto V = static_cast<std::int64_t>(vocabulary.size());

  const json raw = {
      {"target", "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"},
      {"model_defaults", {{"tdt_durations", durations}}},
      {"preprocessor",
       {{"sample_rate", 16000}, {"normalize", "per_feature"}, {"window_size", 0.025}, {"window_stride", 0.01},
        {"window", "hann"}, {"features", e.numMelBins}, {"n_fft", 512}, {"dither", 0.0},
        {"normalize_valid_frames", true}}},
      {"encoder",
       {{"feat_in", e.numMelBins}, {"n_layers", e.numHiddenLayers}, {"d_model", e.hiddenSize},
        {"n_heads", e.numAttentionHeads}, {"ff_expansion_factor", e.intermediateSize / e.hiddenSize},
        {"subsampling_factor", e.subsamplingFactor}, {"self_attention_model", "rel_pos"},
        {"subsampling", "dw_striding"}, {"conv_kernel_size", e.convKernelSize},
        {"subsampling_conv_channels", e.subsamplingConvChannels}, {"pos_emb_max_len", e.maxPositionEmbeddings},
        {"use_bias", false}, {"xscaling", e.scaleInput.value_or(false)}, {"mask_padding", true}}},
      {"decoder",
       {{"blank_as_pad", true},
        {"vocab_size", V},
        {"prednet", {{"pred_hidden", decoderHiddenSize}, {"pred_rnn_layers", numDecoderLayers}}}}},
      {"joint",
       {{"num_classes", V},
        {"vocabulary", vocabulary},
        {"num_extra_outputs", durations.size()},
        {"jointnet",
         {{"joint_hidden", decoderHiddenSize}, {"activation", "relu"}, {"encoder_hidden", e.hiddenSize},
          {"pred_hidden", decoderHiddenSize}}}}},
      {"decoding",
       {{"model_type", "tdt"}, {"durations", durations}, {"greedy", {{"max_symbols", maxSymbolsPerStep}}}}},
  };
  return ParakeetRawConfig::decode(raw);
}

ParakeetReduxConfig::Manifest ParakeetReduxConfig::Manifest::decode(const json& object) {
  const json o = fieldNamed(object, "");
  Manifest m;
  m.format = required<std::string>(o, "format", "");
  m.names = required<std::string>(o, "names", "");
  const json q = fieldNamed(requiredMember(o, "quant", ""), "quant");
  m.quant = {required<std::string>(q, "mode", "quant"), required<std::int64_t>(q, "groupSize", "quant")};
  const json p = fieldNamed(requiredMember(o, "packing", ""), "packing");
  m.packing = {required<std::int64_t>(p, "base", "packing"), required<std::int64_t>(p, "elementsPerByte", "packing"),
               required<std::int64_t>(p, "codeOffset", "packing")};
  const json& modules = requiredMember(o, "quantizedModules", "", true);
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const std::string path = decoding::childPath("quantizedModules", i);
    const json e = fieldNamed(modules[i], path);
    m.quantizedModules.push_back({required<std::string>(e, "name", path), required<std::int64_t>(e, "inFeatures", path),
                                  required<std::int64_t>(e, "outFeatures", path),
                                  required<std::int64_t>(e, "groupSize", path), required<bool>(e, "hasBias", path),
                                  required<bool>(e, "asConv1D", path)});
  }
  return m;
}

std::map<std::string, std::array<std::int64_t, 2>> ParakeetReduxConfig::expectedProjectionShapes() const {
  const std::int64_t H = encoderConfig.hiddenSize, I = encoderConfig.intermediateSize;
  const std::pair<const char*, std::array<std::int64_t, 2>> suffixes[] = {
      {"feed_forward1.linear1", {I, H}}, {"feed_forward1.linear2", {H, I}}, {"feed_forward2.linear1", {I, H}},
      {"feed_forward2.linear2", {H, I}}, {"self_attn.linear_q", {H, H}},    {"self_attn.linear_k", {H, H}},
      {"self_attn.linear_v", {H, H}},    {"self_attn.linear_out", {H, H}},  {"self_attn.linear_pos", {H, H}},
      {"conv.pointwise_conv1", {2 * H, H}}, {"conv.pointwise_conv2", {H, H}},
  };
  std::map<std::string, std::array<std::int64_t, 2>> table;
  for (std::int64_t i = 0; i < encoderConfig.numHiddenLayers; ++i)
    for (const auto& [suffix, shape] : suffixes) table["encoder.layers." + std::to_string(i) + "." + suffix] = shape;
  return table;
}

void ParakeetReduxConfig::validateTernaryManifest(const fs::path& directory) const {
  if (weightFormat() != kTernaryFormat) return;
  const Manifest m = Manifest::decode(readJSONFile(directory / "ternary.json"));
  std::set<std::string> entryNames;
  for (const auto& e : m.quantizedModules) entryNames.insert(e.name);
  if (m.format != weightFormat() || m.names != "hf" || m.quant.mode != "ternary" || m.quant.groupSize != 128 ||
      m.packing.base != 3 || m.packing.elementsPerByte != 5 || m.packing.codeOffset != 1 ||
      m.quantizedModules.size() != ternaryModules.size() ||
      entryNames != std::set<std::string>(ternaryModules.begin(), ternaryModules.end()))
    invalid("Unsupported Redux ternary manifest");
  const auto table = expectedProjectionShapes();
  for (const auto& e : m.quantizedModules) {
    const auto found = table.find(reduxToNemoName(e.name));
    const bool conv = e.name.find(".conv.pointwise_conv") != std::string::npos;
    if (found == table.end() || found->second != std::array<std::int64_t, 2>{e.outFeatures, e.inFeatures} ||
        e.groupSize != 128 || e.hasBias || e.asConv1D != conv)
      invalid("Redux manifest shape/type mismatch: " + e.name);
  }
}

std::string reduxToNemoName(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> literals[] = {
      {"encoder.subsampling.layers.", "encoder.pre_encode.conv."},
      {"encoder.subsampling.linear", "encoder.pre_encode.out"},
      {".conv.norm.", ".conv.batch_norm."},
      {".self_attn.q_proj", ".self_attn.linear_q"},
      {".self_attn.k_proj", ".self_attn.linear_k"},
      {".self_attn.v_proj", ".self_attn.linear_v"},
      {".self_attn.o_proj", ".self_attn.linear_out"},
      {".self_attn.relative_k_proj", ".self_attn.linear_pos"},
      {".self_attn.bias_u", ".self_attn.pos_bias_u"},
      {".self_attn.bias_v", ".self_attn.pos_bias_v"},
      {"decoder.embedding.", "decoder.prediction.embed."},
      {"decoder.decoder_projector.", "joint.pred."},
      {"encoder_projector.", "joint.enc."},
      {"joint.head.", "joint.joint_net.2."},
  };
  std::string out = name;
  for (const auto& [from, to] : literals) replaceAll(out, from, to);
  static const std::regex ih(R"(^decoder\.lstm\.weight_ih_l(\d+)$)");
  static const std::regex hh(R"(^decoder\.lstm\.weight_hh_l(\d+)$)");
  out = std::regex_replace(out, ih, "decoder.prediction.dec_rnn.lstm.$1.Wx");
  out = std::regex_replace(out, hh, "decoder.prediction.dec_rnn.lstm.$1.Wh");
  return out;
}

Array unpackReduxTernaryRows(const Array& qweight, std::int64_t inFeatures) {
  const std::int64_t n = inFeatures;
  const bool shaped = qweight.dtype() == Dtype::UInt8 && qweight.ndim() == 2 && n >= 1 && n % 16 == 0 &&
                      n <= INT32_MAX && qweight.shape(1) == (n + 4) / 5;
  if (!shaped || (qweight.size() > 0 && tensor::max(qweight).item<std::uint8_t>() > 242))
    invalid("Expected valid uint8 Redux ternary rows of ceil(in_features / 5) bytes");
  const int rows = qweight.shape(0), bytes = qweight.shape(1);
  const Array powers({1u, 3u, 9u, 27u, 81u}, {5});
  const Array digits = tensor::remainder(
      tensor::floor_divide(tensor::expand_dims(tensor::astype(qweight, Dtype::UInt32), -1), powers),
      Array(3u, Dtype::UInt32));
  const Array flat = tensor::slice(tensor::reshape(digits, {rows, bytes * 5}), {0, 0}, {rows, static_cast<int>(n)});
  Array codes = Sonark2Container::packTwoBitCodes(flat);
  tensor::eval(codes);
  return codes;
}

std::map<std::string, Array> ParakeetReduxConfig::convertWeights(const std::map<std::string, Array>& weights) const {
  if (weightFormat() != kTernaryFormat) return weights;
  std::set<std::string> dropped;
  for (const char* part : {"proj", "ctx", "out"})
    for (const char* kind : {"weight", "bias"}) dropped.insert(std::string("vad_head.") + part + "." + kind);
  for (std::int64_t i = 0; i < encoderConfig.numHiddenLayers; ++i)
    dropped.insert("encoder.layers." + std::to_string(i) + ".conv.norm.num_batches_tracked");
  const std::set<std::string> ternary(ternaryModules.begin(), ternaryModules.end());
  const auto table = expectedProjectionShapes();
  static const std::regex lstmBias(R"(^decoder\.lstm\.bias_(ih|hh)_l\d+$)");

  std::map<std::string, Array> out;
  auto store = [&](const std::string& name, const Array& array) {
    if (!out.emplace(name, array).second) invalid("Duplicate Redux weight: " + name);
  };
  for (const auto& [name, array] : weights) {
    if (dropped.count(name) || std::regex_match(name, lstmBias)) continue;
    const std::string mapped = reduxToNemoName(name);
    if (endsWith(name, ".qweight")) {
      const std::string base = name.substr(0, name.size() - 8);
      const auto shape = table.find(reduxToNemoName(base));
      if (!ternary.count(base) || shape == table.end() || array.ndim() != 2 || array.shape(0) != shape->second[0])
        invalid("Unexpected Redux ternary weight: " + name);
      store(reduxToNemoName(base) + ".weight", unpackReduxTernaryRows(array, shape->second[1]));
    } else if (endsWith(name, ".scales")) {
      const std::string base = name.substr(0, name.size() - 7);
      const bool valid = ternary.count(base) && isFloatingDtype(array.dtype()) &&
                         (array.size() == 0 ||
                          tensor::all(tensor::logical_and(tensor::isfinite(array), tensor::greater_equal(array, Array(0.0f))))
                              .item<bool>());
      if (!valid) invalid("Invalid Redux ternary scales: " + name);
      const std::string biases = reduxToNemoName(base) + ".biases";
      if (out.count(biases)) invalid("Duplicate Redux affine biases: " + name);
      out.emplace(biases, tensor::negative(array));
      store(mapped, array);
    } else if (endsWith(name, ".weight") && array.ndim() == 3) {
      store(mapped, tensor::transpose(array, {0, 2, 1}));
    } else if (endsWith(name, ".weight") && array.ndim() == 4) {
      store(mapped, tensor::transpose(array, {0, 2, 3, 1}));
    } else {
      store(mapped, array);
    }
  }
  for (std::int64_t l = 0; l < numDecoderLayers; ++l) {
    const auto ih = weights.find("decoder.lstm.bias_ih_l" + std::to_string(l));
    const auto hh = weights.find("decoder.lstm.bias_hh_l" + std::to_string(l));
    if (ih == weights.end() || hh == weights.end()) invalid("Missing Redux LSTM biases for layer " + std::to_string(l));
    out.insert_or_assign("decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".bias", ih->second + hh->second);
  }
  return out;
}

void ParakeetModel::installReduxProjections(const std::map<std::string, Array>& weights,
                                            const ParakeetReduxConfig& config) {
  const auto table = config.expectedProjectionShapes();
  std::vector<std::string> paths;
  for (const auto& name : config.ternaryModules) paths.push_back(reduxToNemoName(name));
  std::set<std::string> mapped(paths.begin(), paths.end());
  bool covers = mapped.size() == table.size() && paths.size() == table.size();
  for (const auto& [path, shape] : table) covers = covers && mapped.count(path);
  if (!covers) invalid("Redux ternary_modules must cover every encoder projection exactly once");

  const std::int64_t g = config.ternaryGroupSize;
  std::map<std::string, std::shared_ptr<tensor::nn::Module>> tree;
  for (const auto& path : paths) {
    const auto [out, in] = table.at(path);
    const auto weight = weights.find(path + ".weight");
    const auto scales = weights.find(path + ".scales");
    const auto biases = weights.find(path + ".biases");
    const bool valid =
        g >= 1 && in % g == 0 && weight != weights.end() && weight->second.dtype() == Dtype::UInt32 &&
        weight->second.shape() == tensor::Shape{static_cast<int>(out), static_cast<int>(in / 16)} &&
        scales != weights.end() && isFloatingDtype(scales->second.dtype()) &&
        scales->second.shape() == tensor::Shape{static_cast<int>(out), static_cast<int>(in / g)} &&
        biases != weights.end() && biases->second.dtype() == scales->second.dtype() &&
        biases->second.shape() == scales->second.shape();
    if (!valid) invalid("Invalid prepared Redux projection: " + path);
    tree[path] = std::make_shared<tensor::nn::QuantizedLinear>(weight->second, scales->second, biases->second,
                                                               std::nullopt, static_cast<int>(g), 2);
  }
  update_modules(tree);  // a path that names no slot throws
}

}  // namespace corvane
