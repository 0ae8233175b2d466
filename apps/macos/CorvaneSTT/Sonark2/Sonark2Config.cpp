#include "CorvaneSTT/Sonark2/Sonark2Config.h"

#include <algorithm>
#include <map>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

const char* prefixOf(Sonark2Error::Kind kind) {
  switch (kind) {
    case Sonark2Error::Kind::invalidCheckpoint: return "Invalid Sonark checkpoint: ";
    case Sonark2Error::Kind::invalidConfiguration: return "Invalid Sonark-2 configuration: ";
    case Sonark2Error::Kind::invalidPackedWeight: return "Invalid Sonark-2 packed weight: ";
  }
  return "";
}

constexpr const char* kModelCheck =
    "Expected relative-position Parakeet TDT, nonnegative durations and positive max_symbols";
constexpr const char* kCoverageCheck =
    "sonark2_modules must cover every encoder projection exactly once with matching shapes";

}  // namespace

Sonark2Error::Sonark2Error(Kind kind, std::string text)
    : std::runtime_error(prefixOf(kind) + text), kind_(kind), text_(std::move(text)) {}

Sonark2Config::PackedModule Sonark2Config::PackedModule::decode(const nlohmann::json& o,
                                                                const std::string& path) {
  decoding::expectObject(o, path);
  PackedModule m;
  m.name = decoding::required<std::string>(o, "name", path);
  const nlohmann::json* shape = decoding::member(o, "shape", path);
  if (!shape) decoding::required<std::vector<int>>(o, "shape", path);  // throws the missing key
  const std::string shapePath = decoding::childPath(path, "shape");
  if (!shape->is_array()) decoding::required<std::vector<int>>(o, "shape", path);
  for (size_t i = 0; i < shape->size(); ++i) {
    int64_t v = 0;
    decoding::decode((*shape)[i], decoding::childPath(shapePath, i), v);
    m.shape.push_back(v);
  }
  return m;
}

nlohmann::ordered_json Sonark2Config::PackedModule::encode() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["shape"] = shape;
  return j;
}

std::vector<Sonark2Config::PackedModule> Sonark2Config::expectedProjections(
    const ParakeetConformerConfig& encoder) {
  const int64_t D = encoder.dModel;
  const int64_t H = D * encoder.ffExpansionFactor;
  const std::pair<const char*, std::vector<int64_t>> table[] = {
      {"feed_forward1.linear1", {H, D}}, {"feed_forward1.linear2", {D, H}},
      {"feed_forward2.linear1", {H, D}}, {"feed_forward2.linear2", {D, H}},
      {"self_attn.linear_q", {D, D}},    {"self_attn.linear_k", {D, D}},
      {"self_attn.linear_v", {D, D}},    {"self_attn.linear_out", {D, D}},
      {"self_attn.linear_pos", {D, D}},  {"conv.pointwise_conv1", {2 * D, D}},
      {"conv.pointwise_conv2", {D, D}},
  };
  std::vector<PackedModule> out;
  for (int64_t layer = 0; layer < encoder.nLayers; ++layer)
    for (const auto& [suffix, shape] : table)
      out.push_back({"encoder.layers." + std::to_string(layer) + "." + suffix, shape});
  return out;
}

Sonark2Config Sonark2Config::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  Sonark2Config c;
  const nlohmann::json* languages = decoding::member(o, "languages", "");
  if (languages && !languages->is_null())
    c.languages = decoding::required<std::vector<std::string>>(o, "languages", "");
  else
    c.languages = {"en"};
  c.modelType = decoding::required<std::string>(o, "model_type", "");
  const nlohmann::json* modules = decoding::member(o, "sonark2_modules", "");
  if (!modules || !modules->is_array())
    decoding::required<std::vector<std::string>>(o, "sonark2_modules", "");  // throws
  for (size_t i = 0; i < modules->size(); ++i)
    c.modules.push_back(PackedModule::decode((*modules)[i], decoding::childPath("sonark2_modules", i)));

  c.parakeet = ParakeetConfigParser::parseTDT(ParakeetRawConfig::decode(o));

  const auto& p = c.parakeet;
  const auto& durations = p.decoding.durations;
  const bool modelOk =
      c.modelType == "sonark2" && p.decoding.modelType == "tdt" && !durations.empty() &&
      std::none_of(durations.begin(), durations.end(), [](int d) { return d < 0; }) &&
      static_cast<int64_t>(durations.size()) == p.joint.numExtraOutputs && p.decoding.greedy &&
      p.decoding.greedy->maxSymbols && *p.decoding.greedy->maxSymbols >= 1 &&
      p.encoder.selfAttentionModel == "rel_pos" && p.encoder.nLayers >= 1 &&
      p.encoder.dModel >= 1 && p.encoder.ffExpansionFactor >= 1;
  if (!modelOk) throw Sonark2Error::invalidConfiguration(kModelCheck);

  std::map<std::string, std::vector<int64_t>> expected;
  for (auto& m : expectedProjections(p.encoder)) expected.emplace(m.name, m.shape);
  if (c.modules.size() != expected.size()) throw Sonark2Error::invalidConfiguration(kCoverageCheck);
  std::map<std::string, bool> seen;
  for (const auto& m : c.modules) {
    const auto it = expected.find(m.name);
    if (it == expected.end() || seen[m.name] || it->second != m.shape || m.shape.size() != 2 ||
        m.shape[1] < 1 || m.shape[1] % 128 != 0)
      throw Sonark2Error::invalidConfiguration(kCoverageCheck);
    seen[m.name] = true;
  }
  return c;
}

}  // namespace corvane
