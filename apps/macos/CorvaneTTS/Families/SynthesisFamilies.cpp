#include "CorvaneTTS/Families/SynthesisFamilies.h"

#include "CorvaneTTS/Registry/TTSModelError.h"

namespace corvane {

namespace {

template <class Model>
kestro::Async<std::shared_ptr<Model>> notBuilt(std::string type) {
  throw TTSModelError::unsupportedModelType(type);
  co_return nullptr;
}

}  // namespace

kestro::Async<std::shared_ptr<MingOmniModel>> MingOmniModel::fromPretrained(const std::string&,
                                                                            const HubCache&) {
  return notBuilt<MingOmniModel>("bailingmm");
}

kestro::Async<std::shared_ptr<MingOmniModel>> MingOmniModel::fromModelDirectory(
    const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
  return notBuilt<MingOmniModel>("bailingmm");
}

kestro::Async<std::shared_ptr<MingDenseModel>> MingDenseModel::fromPretrained(const std::string&,
                                                                              const HubCache&) {
  return notBuilt<MingDenseModel>("dense");
}

kestro::Async<std::shared_ptr<MingDenseModel>> MingDenseModel::fromModelDirectory(
    const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
  return notBuilt<MingDenseModel>("dense");
}

kestro::Async<std::shared_ptr<MingTinyModel>> MingTinyModel::fromPretrained(const std::string&,
                                                                            const HubCache&) {
  return notBuilt<MingTinyModel>("lingv3_tts");
}

kestro::Async<std::shared_ptr<MingTinyModel>> MingTinyModel::fromModelDirectory(
    const std::filesystem::path&) {
  return notBuilt<MingTinyModel>("lingv3_tts");
}

kestro::Async<std::shared_ptr<MeloTTSModel>> MeloTTSModel::fromPretrained(const std::string&,
                                                                          const HubCache&) {
  return notBuilt<MeloTTSModel>("melotts");
}

kestro::Async<std::shared_ptr<MeloTTSModel>> MeloTTSModel::fromModelDirectory(
    const std::filesystem::path&, const HubCache&, const std::optional<std::filesystem::path>&) {
  return notBuilt<MeloTTSModel>("melotts");
}

kestro::Async<std::shared_ptr<MossTTSNanoModel>> MossTTSNanoModel::fromPretrained(
    const std::string&, const std::optional<std::string>&, const HubCache&) {
  return notBuilt<MossTTSNanoModel>("moss_tts_nano");
}

kestro::Async<std::shared_ptr<MossTTSNanoModel>> MossTTSNanoModel::fromModelDirectory(
    const std::filesystem::path&, const std::optional<std::string>&, const HubCache&) {
  return notBuilt<MossTTSNanoModel>("moss_tts_nano");
}

kestro::Async<std::shared_ptr<RumikModel>> RumikModel::fromPretrained(const std::string&,
                                                                      const HubCache&) {
  return notBuilt<RumikModel>("rumik_oss");
}

kestro::Async<std::shared_ptr<RumikModel>> RumikModel::fromModelDirectory(
    const std::filesystem::path&, const HubCache&) {
  return notBuilt<RumikModel>("rumik_oss");
}

kestro::Async<std::shared_ptr<SopranoModel>> SopranoModel::fromPretrained(const std::string&,
                                                                          const HubCache&) {
  return notBuilt<SopranoModel>("soprano_tts");
}

kestro::Async<std::shared_ptr<SopranoModel>> SopranoModel::fromModelDirectory(
    const std::filesystem::path&, const std::string&) {
  return notBuilt<SopranoModel>("soprano_tts");
}

}  // namespace corvane
