#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;
using decoding::childPath;
using decoding::optional;
using decoding::required;
using Int = std::int64_t;

template <class T>
T orDefault(const json& o, const char* key, const std::string& path, T fallback) {
  return optional<T>(o, key, path).value_or(std::move(fallback));
}

PocketTTSFlowLMConfig decodeFlowLM(const json& o, const std::string& p) {
  PocketTTSFlowLMConfig c;
  c.dtype = optional<std::string>(o, "dtype", p);
  c.weightsPath = optional<std::string>(o, "weights_path", p);
  c.ldim = optional<Int>(o, "ldim", p);
  c.timeRmsNorm = orDefault<std::string>(o, "time_rms_norm", p, "rms_var");
  if (o.contains("d_model")) {
    const Int dModel = required<Int>(o, "d_model", p);
    c.flow.dim = required<Int>(o, "flow_dim", p);
    c.flow.depth = required<Int>(o, "flow_depth", p);
    const Int ff = required<Int>(o, "dim_feedforward", p);
    c.transformer.maxPeriod = required<double>(o, "max_period", p);
    c.transformer.numHeads = required<Int>(o, "num_heads", p);
    c.transformer.numLayers = required<Int>(o, "num_layers", p);
    c.transformer.gelu = orDefault<std::string>(o, "gelu", p, "erf");
    c.lookupTable.dim = required<Int>(o, "lut_dim", p);
    c.lookupTable.nBins = required<Int>(o, "n_bins", p);
    c.transformer.dModel = dModel;
    c.transformer.hiddenScale = static_cast<double>(ff) / static_cast<double>(dModel);
    c.lookupTable.tokenizer = "huggingface";
    c.lookupTable.tokenizerPath = "tokenizer.json";
    return c;
  }
  const json& flow = decoding::requiredObject(o, "flow", p);
  const std::string fp = childPath(p, "flow");
  c.flow.dim = required<Int>(flow, "dim", fp);
  c.flow.depth = required<Int>(flow, "depth", fp);
  const json& tr = decoding::requiredObject(o, "transformer", p);
  const std::string tp = childPath(p, "transformer");
  c.transformer.hiddenScale = required<double>(tr, "hidden_scale", tp);
  c.transformer.maxPeriod = required<double>(tr, "max_period", tp);
  c.transformer.dModel = required<Int>(tr, "d_model", tp);
  c.transformer.numHeads = required<Int>(tr, "num_heads", tp);
  c.transformer.numLayers = required<Int>(tr, "num_layers", tp);
  c.transformer.gelu = orDefault<std::string>(tr, "gelu", tp, "erf");
  const json& lut = decoding::requiredObject(o, "lookup_table", p);
  const std::string lp = childPath(p, "lookup_table");
  c.lookupTable.dim = required<Int>(lut, "dim", lp);
  c.lookupTable.nBins = required<Int>(lut, "n_bins", lp);
  c.lookupTable.tokenizer = required<std::string>(lut, "tokenizer", lp);
  c.lookupTable.tokenizerPath = required<std::string>(lut, "tokenizer_path", lp);
  return c;
}

PocketTTSMimiConfig decodeMimi(const json& o, const std::string& p) {
  PocketTTSMimiConfig c;
  c.dtype = optional<std::string>(o, "dtype", p);
  c.sampleRate = required<Int>(o, "sample_rate", p);
  c.channels = required<Int>(o, "channels", p);
  c.frameRate = required<double>(o, "frame_rate", p);
  c.weightsPath = optional<std::string>(o, "weights_path", p);
  c.encoderEnabled = orDefault<bool>(o, "encoder_enabled", p, true);
  c.gelu = orDefault<std::string>(o, "gelu", p, "tanh");
  auto& s = c.seanet;
  auto& t = c.transformer;
  auto& q = c.quantizer;
  if (o.contains("dimension")) {
    s.dimension = required<Int>(o, "dimension", p);
    s.nFilters = required<Int>(o, "n_filters", p);
    s.nResidualLayers = required<Int>(o, "n_residual_layers", p);
    s.ratios = required<std::vector<int>>(o, "ratios", p);
    s.kernelSize = required<Int>(o, "kernel_size", p);
    s.residualKernelSize = required<Int>(o, "residual_kernel_size", p);
    s.lastKernelSize = required<Int>(o, "last_kernel_size", p);
    s.dilationBase = required<Int>(o, "dilation_base", p);
    s.padMode = orDefault<std::string>(o, "pad_mode", p, "constant");
    s.compress = required<Int>(o, "compress", p);
    t.dModel = required<Int>(o, "transformer_d_model", p);
    t.numHeads = required<Int>(o, "transformer_num_heads", p);
    t.numLayers = required<Int>(o, "transformer_num_layers", p);
    t.layerScale = required<double>(o, "transformer_layer_scale", p);
    t.context = required<Int>(o, "transformer_context", p);
    t.dimFeedforward = required<Int>(o, "transformer_dim_feedforward", p);
    t.maxPeriod = orDefault<double>(o, "transformer_max_period", p, 10000.0);
    q.dimension = required<Int>(o, "quantizer_dimension", p);
    q.outputDimension = required<Int>(o, "quantizer_output_dimension", p);
    s.channels = c.channels;
    t.inputDimension = s.dimension;
    t.outputDimensions = {static_cast<int>(s.dimension)};
    return c;
  }
  const json& so = decoding::requiredObject(o, "seanet", p);
  const std::string sp = childPath(p, "seanet");
  s.dimension = required<Int>(so, "dimension", sp);
  s.channels = required<Int>(so, "channels", sp);
  s.nFilters = required<Int>(so, "n_filters", sp);
  s.nResidualLayers = required<Int>(so, "n_residual_layers", sp);
  s.ratios = required<std::vector<int>>(so, "ratios", sp);
  s.kernelSize = required<Int>(so, "kernel_size", sp);
  s.residualKernelSize = required<Int>(so, "residual_kernel_size", sp);
  s.lastKernelSize = required<Int>(so, "last_kernel_size", sp);
  s.dilationBase = required<Int>(so, "dilation_base", sp);
  s.padMode = required<std::string>(so, "pad_mode", sp);
  s.compress = required<Int>(so, "compress", sp);
  const json& to = decoding::requiredObject(o, "transformer", p);
  const std::string tp = childPath(p, "transformer");
  t.dModel = required<Int>(to, "d_model", tp);
  t.inputDimension = required<Int>(to, "input_dimension", tp);
  t.outputDimensions = required<std::vector<int>>(to, "output_dimensions", tp);
  t.numHeads = required<Int>(to, "num_heads", tp);
  t.numLayers = required<Int>(to, "num_layers", tp);
  t.layerScale = required<double>(to, "layer_scale", tp);
  t.context = required<Int>(to, "context", tp);
  t.dimFeedforward = required<Int>(to, "dim_feedforward", tp);
  t.maxPeriod = required<double>(to, "max_period", tp);
  const json& qo = decoding::requiredObject(o, "quantizer", p);
  const std::string qp = childPath(p, "quantizer");
  q.dimension = required<Int>(qo, "dimension", qp);
  q.outputDimension = required<Int>(qo, "output_dimension", qp);
  return c;
}

PocketTTSConditionerConfig decodeConditioner(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  PocketTTSConditionerConfig c;
  c.name = required<std::string>(o, "name", p);
  c.type = required<std::string>(o, "type", p);
  if (decoding::member(o, "lut", p)) {
    const json& l = decoding::requiredObject(o, "lut", p);
    const std::string lp = childPath(p, "lut");
    c.lut = PocketTTSConditionerConfig::LookupTable{required<Int>(l, "n_bins", lp),
                                                    required<Int>(l, "dim", lp)};
  }
  if (decoding::member(o, "continuous", p)) {
    const json& k = decoding::requiredObject(o, "continuous", p);
    const std::string kp = childPath(p, "continuous");
    PocketTTSConditionerConfig::Continuous cc;
    cc.dim = required<Int>(k, "dim", kp);
    cc.scaleFactor = required<float>(k, "scale_factor", kp);
    cc.maxPeriod = orDefault<float>(k, "max_period", kp, 10000.0f);
    c.continuous = cc;
  }
  return c;
}

template <class T>
void putIf(nlohmann::ordered_json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

PocketTTSModelConfig PocketTTSModelConfig::decode(const json& root) {
  decoding::expectObject(root, "");
  PocketTTSModelConfig c;
  c.modelType = orDefault<std::string>(root, "model_type", "", "pocket_tts");
  c.flowLM = decodeFlowLM(decoding::requiredObject(root, "flow_lm", ""), "flow_lm");
  c.mimi = decodeMimi(decoding::requiredObject(root, "mimi", ""), "mimi");
  c.weightsPath = optional<std::string>(root, "weights_path", "");
  c.weightsPathWithoutVoiceCloning =
      optional<std::string>(root, "weights_path_without_voice_cloning", "");
  c.modelPath = optional<std::string>(root, "model_path", "");
  c.temp = orDefault<float>(root, "temp", "", 0.7f);
  c.lsdDecodeSteps = orDefault<Int>(root, "lsd_decode_steps", "", 1);
  c.eosThreshold = orDefault<float>(root, "eos_threshold", "", -4.0f);
  c.noiseClamp = optional<float>(root, "noise_clamp", "");
  c.audioPromptMinDuration = orDefault<double>(root, "audio_prompt_min_duration", "", 0.0);
  c.audioPromptMaxDuration = optional<double>(root, "audio_prompt_max_duration", "");
  if (const json* list = decoding::member(root, "conditioners", "")) {
    if (!list->is_array())
      throw DecodingError(DecodingError::Kind::typeMismatch, "conditioners",
                          "expected an array, found " + std::string(list->type_name()));
    for (std::size_t i = 0; i < list->size(); ++i)
      c.conditioners.push_back(decodeConditioner((*list)[i], childPath("conditioners", i)));
  }
  if (decoding::member(root, "fuser", "")) {
    const json& f = decoding::requiredObject(root, "fuser", "");
    c.fuser.sum = orDefault<std::vector<std::string>>(f, "sum", "fuser", {});
    c.fuser.cross = orDefault<std::vector<std::string>>(f, "cross", "fuser", {});
    c.fuser.streamingSum = orDefault<std::vector<std::string>>(f, "streaming_sum", "fuser", {});
  }
  c.weightsName = optional<std::string>(root, "weights_name", "");
  c.tokenizerName = optional<std::string>(root, "tokenizer_name", "");
  const double lo = c.audioPromptMinDuration;
  const bool valid = std::isfinite(lo) && !(lo < 0) &&
                     (!c.audioPromptMaxDuration || (std::isfinite(*c.audioPromptMaxDuration) &&
                                                    *c.audioPromptMaxDuration >= lo));
  if (!valid)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "audio_prompt_min_duration",
                        "Invalid audio prompt duration limits");
  return c;
}

PocketTTSModelConfig PocketTTSModelConfig::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error("Cannot read", file,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  return decode(json::parse(text.str()));
}

nlohmann::ordered_json PocketTTSModelConfig::encode() const {
  using OJ = nlohmann::ordered_json;
  OJ f;
  putIf(f, "dtype", flowLM.dtype);
  f["flow"] = OJ{{"dim", flowLM.flow.dim}, {"depth", flowLM.flow.depth}};
  const auto& ft = flowLM.transformer;
  f["transformer"] = OJ{{"hidden_scale", ft.hiddenScale}, {"max_period", ft.maxPeriod},
                        {"d_model", ft.dModel},          {"num_heads", ft.numHeads},
                        {"num_layers", ft.numLayers},    {"gelu", ft.gelu}};
  const auto& lt = flowLM.lookupTable;
  f["lookup_table"] = OJ{{"dim", lt.dim}, {"n_bins", lt.nBins}, {"tokenizer", lt.tokenizer},
                         {"tokenizer_path", lt.tokenizerPath}};
  putIf(f, "weights_path", flowLM.weightsPath);
  putIf(f, "ldim", flowLM.ldim);
  f["time_rms_norm"] = flowLM.timeRmsNorm;

  OJ m;
  putIf(m, "dtype", mimi.dtype);
  m["sample_rate"] = mimi.sampleRate;
  m["channels"] = mimi.channels;
  m["frame_rate"] = mimi.frameRate;
  const auto& s = mimi.seanet;
  m["seanet"] = OJ{{"dimension", s.dimension},
                   {"channels", s.channels},
                   {"n_filters", s.nFilters},
                   {"n_residual_layers", s.nResidualLayers},
                   {"ratios", s.ratios},
                   {"kernel_size", s.kernelSize},
                   {"residual_kernel_size", s.residualKernelSize},
                   {"last_kernel_size", s.lastKernelSize},
                   {"dilation_base", s.dilationBase},
                   {"pad_mode", s.padMode},
                   {"compress", s.compress}};
  const auto& t = mimi.transformer;
  m["transformer"] = OJ{{"d_model", t.dModel},
                        {"input_dimension", t.inputDimension},
                        {"output_dimensions", t.outputDimensions},
                        {"num_heads", t.numHeads},
                        {"num_layers", t.numLayers},
                        {"layer_scale", t.layerScale},
                        {"context", t.context},
                        {"dim_feedforward", t.dimFeedforward},
                        {"max_period", t.maxPeriod}};
  m["quantizer"] =
      OJ{{"dimension", mimi.quantizer.dimension}, {"output_dimension", mimi.quantizer.outputDimension}};
  putIf(m, "weights_path", mimi.weightsPath);
  m["encoder_enabled"] = mimi.encoderEnabled;
  m["gelu"] = mimi.gelu;

  OJ root;
  root["model_type"] = modelType;
  root["flow_lm"] = std::move(f);
  root["mimi"] = std::move(m);
  putIf(root, "weights_path", weightsPath);
  putIf(root, "weights_path_without_voice_cloning", weightsPathWithoutVoiceCloning);
  putIf(root, "model_path", modelPath);
  root["temp"] = temp;
  root["lsd_decode_steps"] = lsdDecodeSteps;
  root["eos_threshold"] = eosThreshold;
  putIf(root, "noise_clamp", noiseClamp);
  root["audio_prompt_min_duration"] = audioPromptMinDuration;
  putIf(root, "audio_prompt_max_duration", audioPromptMaxDuration);
  OJ list = OJ::array();
  for (const auto& c : conditioners) {
    OJ e{{"name", c.name}, {"type", c.type}};
    if (c.lut) e["lut"] = OJ{{"n_bins", c.lut->nBins}, {"dim", c.lut->dim}};
    if (c.continuous)
      e["continuous"] = OJ{{"dim", c.continuous->dim},
                           {"scale_factor", c.continuous->scaleFactor},
                           {"max_period", c.continuous->maxPeriod}};
    list.push_back(std::move(e));
  }
  root["conditioners"] = std::move(list);
  root["fuser"] = OJ{{"sum", fuser.sum}, {"cross", fuser.cross}, {"streaming_sum", fuser.streamingSum}};
  putIf(root, "weights_name", weightsName);
  putIf(root, "tokenizer_name", tokenizerName);
  return root;
}

}  // namespace corvane
