#pragma once

// The finished picture of an avatar as filled layers, back to front, and the avatar model that
// keeps everything decided for one configuration together.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MorphletCore/MorphletColor.h"
#include "MorphletCore/MorphletConfiguration.h"
#include "MorphletCore/MorphletMotionParameters.h"
#include "MorphletCore/MorphletShapes.h"

namespace morphlet {

class MorphletLayerIdentity {
 public:
  enum class Case { backdrop, body, petal, extra, eye };

  static MorphletLayerIdentity backdrop() { return {Case::backdrop, 0}; }
  static MorphletLayerIdentity body() { return {Case::body, 0}; }
  static MorphletLayerIdentity petal(std::int64_t i) { return {Case::petal, i}; }
  static MorphletLayerIdentity extra(std::int64_t i) { return {Case::extra, i}; }
  static MorphletLayerIdentity eye(std::int64_t i) { return {Case::eye, i}; }

  Case kind() const { return case_; }
  // The position of a petal, extra path or eye; 0 for the others.
  std::int64_t index() const { return index_; }

  bool operator==(const MorphletLayerIdentity&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletLayerIdentity decode(const Json& v);

 private:
  MorphletLayerIdentity(Case c, std::int64_t i) : case_(c), index_(i) {}
  Case case_;
  std::int64_t index_;
};

class MorphletRenderPrimitive {
 public:
  MorphletRenderPrimitive(MorphletPath p) : value_(std::move(p)) {}  // NOLINT: a path primitive
  MorphletRenderPrimitive(MorphletCircle c) : value_(c) {}          // NOLINT: a circle primitive

  const MorphletPath* path() const { return std::get_if<MorphletPath>(&value_); }
  const MorphletCircle* circle() const { return std::get_if<MorphletCircle>(&value_); }

  bool operator==(const MorphletRenderPrimitive&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletRenderPrimitive decode(const Json& v);

 private:
  std::variant<MorphletPath, MorphletCircle> value_;
};

struct MorphletRenderLayer {
  MorphletLayerIdentity identity;
  std::string fill;  // colour text from a palette, never validated
  std::vector<MorphletRenderPrimitive> primitives;
  std::optional<MorphletPoint> transformOrigin;

  bool operator==(const MorphletRenderLayer&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletRenderLayer decode(const Json& v);
};

struct MorphletRenderModel {
  static constexpr double viewBoxSize = 100;
  std::vector<MorphletRenderLayer> layers;

  bool operator==(const MorphletRenderModel&) const = default;
  void hash(Hasher& h) const;
  Json toJson() const;
  static MorphletRenderModel decode(const Json& v);
};

struct MorphletModel {
  MorphletConfiguration configuration;
  MorphletPalette basePalette;
  MorphletPalette palette;
  MorphletLayout layout;
  MorphletLayout displayLayout;
  std::optional<MorphletBackdrop> backdrop;
  MorphletMotionParameters motion;
  MorphletRenderModel render;

  const std::vector<MorphletRenderLayer>& layers() const { return render.layers; }
  bool operator==(const MorphletModel&) const = default;
  void hash(Hasher& h) const;
};

}  // namespace morphlet
