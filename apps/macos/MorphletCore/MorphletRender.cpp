#include "MorphletCore/MorphletRender.h"

namespace morphlet {

using kestro::json::DecodeError;
using kestro::json::optional;
using kestro::json::required;

namespace {

constexpr std::string_view kIdentityCases[] = {"backdrop", "body", "petal", "extra", "eye"};

}  // namespace

void MorphletLayerIdentity::hash(Hasher& h) const {
  h.add(std::int64_t(case_));
  if (case_ != Case::backdrop && case_ != Case::body) h.add(index_);
}

Json MorphletLayerIdentity::toJson() const {
  Json inner = Json::object();
  if (case_ != Case::backdrop && case_ != Case::body) inner["_0"] = index_;
  Json out = Json::object();
  out[std::string(kIdentityCases[int(case_)])] = std::move(inner);
  return out;
}

MorphletLayerIdentity MorphletLayerIdentity::decode(const Json& v) {
  std::string_view name = singleCase(v, {"backdrop", "body", "petal", "extra", "eye"});
  const Json& in = caseValue(v, name);
  if (name == "backdrop") return backdrop();
  if (name == "body") return body();
  std::int64_t i;
  try {
    i = required<std::int64_t>(in, "_0");
  } catch (const DecodeError& e) {
    throw e.within(name);
  }
  if (name == "petal") return petal(i);
  if (name == "extra") return extra(i);
  return eye(i);
}

void MorphletRenderPrimitive::hash(Hasher& h) const {
  h.add(std::int64_t(value_.index()));
  if (const auto* p = path()) p->hash(h);
  else circle()->hash(h);
}

Json MorphletRenderPrimitive::toJson() const {
  if (const auto* p = path()) return Json{{"path", Json{{"_0", p->toJson()}}}};
  return Json{{"circle", Json{{"_0", circle()->toJson()}}}};
}

MorphletRenderPrimitive MorphletRenderPrimitive::decode(const Json& v) {
  std::string_view name = singleCase(v, {"path", "circle"});
  const Json& in = caseValue(v, name);
  try {
    if (name == "path") return required<MorphletPath>(in, "_0");
    return required<MorphletCircle>(in, "_0");
  } catch (const DecodeError& e) {
    throw e.within(name);
  }
}

void MorphletRenderLayer::hash(Hasher& h) const {
  identity.hash(h);
  h.add(fill);
  hashAll(h, primitives);
  h.add(transformOrigin.has_value());
  if (transformOrigin) transformOrigin->hash(h);
}

Json MorphletRenderLayer::toJson() const {
  Json o{{"identity", identity.toJson()}, {"fill", fill}, {"primitives", jsonArray(primitives)}};
  if (transformOrigin) o["transformOrigin"] = transformOrigin->toJson();
  return o;
}

MorphletRenderLayer MorphletRenderLayer::decode(const Json& v) {
  return {required<MorphletLayerIdentity>(v, "identity"), required<std::string>(v, "fill"),
          required<std::vector<MorphletRenderPrimitive>>(v, "primitives"),
          optional<MorphletPoint>(v, "transformOrigin")};
}

void MorphletRenderModel::hash(Hasher& h) const {
  hashAll(h, layers);
}

Json MorphletRenderModel::toJson() const {
  return Json{{"layers", jsonArray(layers)}};
}

MorphletRenderModel MorphletRenderModel::decode(const Json& v) {
  return {required<std::vector<MorphletRenderLayer>>(v, "layers")};
}

void MorphletModel::hash(Hasher& h) const {
  configuration.hash(h);
  basePalette.hash(h);
  palette.hash(h);
  layout.hash(h);
  displayLayout.hash(h);
  h.add(backdrop.has_value());
  if (backdrop) backdrop->hash(h);
  motion.hash(h);
  render.hash(h);
}

}  // namespace morphlet
