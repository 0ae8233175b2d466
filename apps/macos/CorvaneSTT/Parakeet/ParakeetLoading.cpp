#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Parakeet/ParakeetRedux.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2PackedLinear.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

ParakeetModel::ParakeetModel(Variant variant_, ParakeetPreprocessConfig preprocess,
                             ParakeetConformerConfig encoderConfig_, std::vector<std::string> vocabulary_,
                             std::vector<int> durations_, std::optional<int64_t> maxSymbols_,
                             const Heads& heads)
    : variant(variant_),
      preprocessConfig(std::move(preprocess)),
      encoderConfig(std::move(encoderConfig_)),
      vocabulary(std::move(vocabulary_)),
      durations(std::move(durations_)),
      maxSymbols(maxSymbols_),
      encoder(encoderConfig) {
  if (heads.decoder) decoder = nn::make<NemoPredictNetwork>(*heads.decoder);
  if (heads.joint) joint = nn::make<NemoJointNetwork>(*heads.joint);
  if (heads.ctcDecoder) ctcDecoder = nn::make<ParakeetConvASRDecoder>(*heads.ctcDecoder, 1.0f);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("joint", joint);
  register_module("ctc_decoder", ctcDecoder);
}

namespace {

std::optional<int64_t> greedyLimit(const std::optional<ParakeetGreedyConfig>& greedy) {
  return greedy ? greedy->maxSymbols : std::nullopt;
}

// Packed planes and row magnitudes must arrive in the types the packed layers compute with.
void checkPackedWeightTypes(const std::map<std::string, Array>& weights) {
  for (const auto& [name, array] : weights) {
    if ((endsWith(name, ".base_q") || endsWith(name, ".residual_q")) && array.dtype() != Dtype::UInt32)
      throw Sonark2Error::invalidPackedWeight(name + " must remain uint32");
    if ((endsWith(name, ".row_lo") || endsWith(name, ".row_hi")) && array.dtype() != Dtype::Float16)
      throw Sonark2Error::invalidPackedWeight(name + " must remain float16");
  }
}

}  // namespace

std::shared_ptr<ParakeetModel> ParakeetModel::make(const ParakeetTDTConfig& c) {
  return nn::make<ParakeetModel>(Variant::tdt, c.preprocessor, c.encoder, c.joint.vocabulary,
                                 c.decoding.durations, greedyLimit(c.decoding.greedy),
                                 Heads{c.decoder, c.joint, std::nullopt});
}

std::shared_ptr<ParakeetModel> ParakeetModel::make(const ParakeetTDTCTCConfig& c) {
  return nn::make<ParakeetModel>(Variant::tdtCtc, c.preprocessor, c.encoder, c.joint.vocabulary,
                                 c.decoding.durations, greedyLimit(c.decoding.greedy),
                                 Heads{c.decoder, c.joint, c.auxCTC.decoder});
}

std::shared_ptr<ParakeetModel> ParakeetModel::make(const ParakeetRNNTConfig& c) {
  return nn::make<ParakeetModel>(Variant::rnnt, c.preprocessor, c.encoder, c.joint.vocabulary,
                                 std::vector<int>{1}, greedyLimit(c.decoding.greedy),
                                 Heads{c.decoder, c.joint, std::nullopt});
}

std::shared_ptr<ParakeetModel> ParakeetModel::make(const ParakeetCTCConfig& c) {
  return nn::make<ParakeetModel>(Variant::ctc, c.preprocessor, c.encoder, c.decoder.vocabulary,
                                 std::vector<int>{1}, std::nullopt,
                                 Heads{std::nullopt, std::nullopt, c.decoder});
}

std::optional<std::string> sanitizeParakeetKey(const std::string& key, ParakeetVariant variant) {
  std::string name = key;
  if (variant == ParakeetVariant::ctc && name.rfind("decoder.", 0) == 0)
    name = "ctc_decoder." + name.substr(8);
  replaceAll(name, ".decoder_layers.0.", ".decoder_layers.");
  replaceAll(name, "joint.joint_net.2.", "joint.joint_net.");
  replaceAll(name, ".pos_bias_u", ".posBiasU");
  replaceAll(name, ".pos_bias_v", ".posBiasV");
  if (isPreEncodeActivationKey(name)) return std::nullopt;
  if (auto remapped = renamePreEncodeConvKey(name)) return remapped;
  return name;
}

std::map<std::string, Array> sanitizeParakeetWeights(const std::map<std::string, Array>& weights,
                                                     ParakeetVariant variant) {
  std::map<std::string, Array> out;
  for (const auto& [name, array] : weights)
    if (auto key = sanitizeParakeetKey(name, variant)) out.insert_or_assign(*key, array);
  return out;
}

ParakeetQuantizationConfig ParakeetQuantizationConfig::decode(const nlohmann::json& object) {
  ParakeetQuantizationConfig config;
  try {
    config.perLayerQuantization = BaseConfiguration::decode(object).perLayerQuantization();
    return config;
  } catch (const DecodingError&) {
  }
  try {
    const nlohmann::json* section = decoding::member(object, "quantization", "");
    if (!section) return config;
    FlatQuantization flat{decoding::required<int>(*section, "group_size", "quantization"),
                          decoding::required<int>(*section, "bits", "quantization")};
    BaseConfiguration::PerLayerQuantization perLayer;
    perLayer.quantization = BaseConfiguration::Quantization(flat.groupSize, flat.bits);
    config.perLayerQuantization = perLayer;
  } catch (const DecodingError&) {
  }
  return config;
}

std::shared_ptr<ParakeetModel> ParakeetModel::fromDirectory(const fs::path& folder,
                                                            std::optional<Dtype> computeDType) {
  const std::string bytes = replaceNonFiniteJSONNumbers(readFileText(folder / "config.json"));
  const nlohmann::json json = nlohmann::json::parse(bytes);
  std::optional<ParakeetReduxConfig> redux;
  std::optional<ParakeetRawConfig> decoded;
  if (json.is_object() && json.contains("ternary_modules")) {
    redux = ParakeetReduxConfig::decode(bytes);
    decoded = redux->makeRawConfig(folder / "tokenizer.json");
    redux->validateTernaryManifest(folder);
  } else {
    decoded = ParakeetRawConfig::decode(json);
  }
  const ParakeetRawConfig& raw = *decoded;
  const bool sonark2 = json.is_object() && json.value("model_type", nlohmann::json()) == "sonark2";
  // Packed Sonark-2 and Redux weights are never quantized again.
  const ParakeetQuantizationConfig quantization = json.is_object() && !sonark2 && !redux
                                                      ? ParakeetQuantizationConfig::decode(json)
                                                      : ParakeetQuantizationConfig{};

  std::shared_ptr<ParakeetModel> model;
  std::vector<std::shared_ptr<Sonark2PackedLinear>> packed;
  if (sonark2) {
    // A converted Sonark-2 folder is always TDT: its configuration is checked, not resolved.
    const Sonark2Config config = Sonark2Config::decode(json);
    model = make(config.parakeet);
    packed = model->installPackedLinears(config);
    model->usesSonark2Frontend = true;
  } else {
    switch (ParakeetVariantResolver::resolve(raw)) {
      case Variant::tdt: model = make(ParakeetConfigParser::parseTDT(raw)); break;
      case Variant::tdtCtc: model = make(ParakeetConfigParser::parseTDTCTC(raw)); break;
      case Variant::rnnt: model = make(ParakeetConfigParser::parseRNNT(raw)); break;
      case Variant::ctc: model = make(ParakeetConfigParser::parseCTC(raw)); break;
    }
  }

  // Linux lists folders in no particular order: read the files by name, later ones winning.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(name, array);
  if (sonark2) checkPackedWeightTypes(weights);
  if (redux) {
    model->usesReduxDecoding = true;
    weights = redux->convertWeights(weights);
  }
  weights = sanitizeParakeetWeights(weights, model->variant);
  if (redux) model->installReduxProjections(weights, *redux);

  if (quantization.perLayerQuantization) {
    const auto& perLayer = *quantization.perLayerQuantization;
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      const auto q = perLayer.quantizationFor(path);
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  model->update(weights, nn::Verify::All);

  model->computeDType = computeDType.value_or(redux ? Dtype::Float32 : Dtype::BFloat16);
  std::map<std::string, Array> cast;
  for (const auto& [name, array] : model->parameters()) {
    // Row magnitudes and quantization scales keep their stored type.
    const bool keep = (sonark2 && (endsWith(name, ".row_lo") || endsWith(name, ".row_hi"))) ||
                      (redux && (endsWith(name, ".scales") || endsWith(name, ".biases")));
    const bool convert = !keep && isFloatingDtype(array.dtype()) && array.dtype() != model->computeDType;
    cast.insert_or_assign(name, convert ? tensor::astype(array, model->computeDType) : array);
  }
  model->update(cast, nn::Verify::NoUnusedKeys);
  for (const auto& layer : packed) layer->prepareScales();
  model->train(false);
  return model;
}

std::shared_ptr<ParakeetModel> ParakeetModel::fromPretrained(const std::string& repository,
                                                             std::optional<Dtype> computeDType,
                                                             const HubCache& cache) {
  const auto repo = RepoID::parse(repository);
  if (!repo) throw ParakeetModelError("Invalid repository ID: " + repository);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hubAccessToken(), cache);
  return fromDirectory(folder, computeDType);
}

}  // namespace corvane
