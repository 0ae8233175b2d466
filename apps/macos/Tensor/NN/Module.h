#pragma once

// Neural-network module tree.
//
// A module is a tree of named parameter arrays and child modules, walked by explicit keys. A
// model declares its parts as ordinary members and registers each under its checkpoint key in
// the constructor, in declaration order:
//
//   struct Attention : nn::Module {
//     nn::Child<nn::Linear> q_proj, out_proj;   // a slot also accepts subclasses (QuantizedLinear)
//     nn::Child<nn::UnaryLayer> gate;           // any one-input layer; empty = absent
//     nn::List<Block> layers;                   // keys "layers.0", "layers.1", ...
//     Array pos_bias;                           // a parameter
//     std::optional<Array> bias;                // an optional parameter (absent when empty)
//
//     Attention(int d) : q_proj(d, d), out_proj(d, d), pos_bias(zeros({d})) {
//       register_module("q_proj", q_proj);
//       register_module("out_proj", out_proj);
//       register_module("gate", gate);
//       register_module("layers", layers);
//       register_parameter("posBiasU", pos_bias);
//       register_parameter("bias", bias);
//     }
//     Array operator()(const Array& x) { return out_proj(q_proj(x) + pos_bias); }
//   };
//
// Registration keeps the address of the member, so a module can neither be copied nor moved;
// children live in shared_ptrs (`nn::make<T>(...)` or a Child's forwarding constructor).
//
// Keys beginning with "_" are kept out of parameters() and freeze(), and update() never reports
// them missing; state() includes them. Flattened keys are dotted paths such as
// "layers.0.attn.q_proj.weight"; each module level is emitted sorted by key, list levels in
// index order. Every module starts in training mode: call train(false) before inference.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::nn {

class Module;

using NamedArrays = std::vector<std::pair<std::string, Array>>;

/// A nested parameter tree: a hole (a list index with no value), an array, a list or a
/// dictionary.
struct NestedArrays {
  using List = std::vector<NestedArrays>;
  using Dict = std::map<std::string, NestedArrays>;
  std::variant<std::monostate, Array, List, Dict> value;

  NestedArrays() = default;
  NestedArrays(Array a) : value(std::move(a)) {}
  NestedArrays(List l) : value(std::move(l)) {}
  NestedArrays(Dict d) : value(std::move(d)) {}
};

/// Dotted keys to a tree. A level becomes a list when its first key's first component is an
/// integer; the list has max index + 1 entries and missing indices are holes. A later entry
/// with the same key replaces an earlier one. Throws std::invalid_argument when a level mixes
/// integer and other keys, or a key is both a value and a prefix.
NestedArrays unflatten(const NamedArrays& arrays);
NestedArrays unflatten(const std::map<std::string, Array>& arrays);
/// The tree's arrays as dotted keys (dictionary levels sorted, lists in index order).
NamedArrays flatten(const NestedArrays& tree);

/// Checks of Module::update, combinable with |.
enum class Verify : unsigned {
  None = 0,
  NoUnusedKeys = 1,     // every given key must match a parameter
  AllModelKeysSet = 2,  // every parameter must receive a value
  ShapeMismatch = 4,    // a value's shape must equal the parameter's
  All = 7,              // each check stops at the first failure; surplus list entries pass
  // All three checks over the whole tree first, with surplus list entries counted as unknown
  // keys; one UpdateError names every unknown key, missing parameter and shape mismatch, and
  // nothing is changed when there is any.
  Strict = 15,
};
constexpr Verify operator|(Verify a, Verify b) {
  return static_cast<Verify>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Verify set, Verify flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

/// A failed update or module replacement; the message is the loader's error text.
class UpdateError : public std::runtime_error {
 public:
  enum class Kind { UnhandledKeys, KeyNotFound, MismatchedShape, Incompatible, ModuleType, NoPath };
  UpdateError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// Quantization settings of one layer. Mode is "affine", "mxfp4", "mxfp8" or "nvfp4"; a missing
/// group size or bit width takes the mode's default (affine 64/4, mxfp4 32/4, mxfp8 32/8,
/// nvfp4 16/4).
struct QuantizationSpec {
  std::optional<int> group_size;
  std::optional<int> bits;
  std::string mode = "affine";
};

/// A child slot holding a T (or a subclass of T). An empty slot is an absent child: it has no
/// parameters and a value given for it in update() is an error.
template <typename T>
class Child {
 public:
  Child() = default;
  template <typename U, typename = std::enable_if_t<std::is_base_of_v<T, U>>>
  Child(std::shared_ptr<U> m) : ptr_(std::move(m)) {}
  /// Constructs a T from the arguments.
  template <typename A0, typename... A,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<A0>, Child> &&
                                        std::is_constructible_v<T, A0, A...>>>
  explicit Child(A0&& a0, A&&... a)
      : ptr_(std::make_shared<T>(std::forward<A0>(a0), std::forward<A>(a)...)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  template <typename U, typename = std::enable_if_t<std::is_base_of_v<T, U>>>
  Child& operator=(std::shared_ptr<U> m) {
    ptr_ = std::move(m);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(ptr_); }
  T* get() const { return ptr_.get(); }
  const std::shared_ptr<T>& shared() const { return ptr_; }
  T* operator->() const { return &checked(); }
  T& operator*() const { return checked(); }
  /// Calls the module; throws std::logic_error when the slot is empty.
  template <typename... A>
  decltype(auto) operator()(A&&... a) const {
    return checked()(std::forward<A>(a)...);
  }

 private:
  T& checked() const {
    if (!ptr_) throw std::logic_error("[nn] Call of an absent child module");
    return *ptr_;
  }
  std::shared_ptr<T> ptr_;
};

/// A numbered list of child modules of type T (or subclasses).
template <typename T>
class List {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  template <typename U, typename = std::enable_if_t<std::is_base_of_v<T, U>>>
  void push_back(std::shared_ptr<U> m) {
    items_.push_back(std::move(m));
  }
  template <typename... A>
  T& emplace_back(A&&... a) {
    items_.push_back(std::make_shared<T>(std::forward<A>(a)...));
    return *items_.back();
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T& operator[](size_t i) const { return *items_.at(i); }
  const std::shared_ptr<T>& shared(size_t i) const { return items_.at(i); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void set(size_t i, std::shared_ptr<T> m) { items_.at(i) = std::move(m); }

 private:
  std::vector<std::shared_ptr<T>> items_;
};

template <typename T, typename... A>
std::shared_ptr<T> make(A&&... a) {
  return std::make_shared<T>(std::forward<A>(a)...);
}

class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  /// The name used in error messages ("Linear"): the unqualified C++ class name by default.
  virtual std::string type_name() const;

  /// True until train(false); a new module is in training mode.
  bool training() const { return training_; }
  /// Sets training mode on this module and every descendant.
  void train(bool mode = true);
  void eval() { train(false); }

  /// All parameter arrays (keys without a "_" component), flattened.
  NamedArrays parameters() const;
  /// parameters() without frozen keys.
  NamedArrays trainable_parameters() const;
  /// Every registered array, "_" keys included.
  NamedArrays state() const;

  /// Direct children, lists expanded ("layers.0"), sorted by key.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children() const;
  /// This module (path "") and then every descendant, depth-first.
  std::vector<std::pair<std::string, Module*>> named_modules();
  /// Descendants that have no child modules, with their dotted paths.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> leaf_modules() const;
  /// The module at a dotted path ("" is this module); nullptr when there is none.
  Module* module_at(const std::string& path);

  /// Replaces matched parameters by the given arrays as they are (no cast, no copy). Values for
  /// an absent item or of the wrong structure always throw UpdateError; `verify` adds the
  /// checks of Verify. Surplus list entries (beyond the model's list length) are ignored, except
  /// under Verify::Strict.
  void update(const NestedArrays& parameters, Verify verify = Verify::None);
  void update(const std::map<std::string, Array>& parameters, Verify verify = Verify::None);
  void update(const NamedArrays& parameters, Verify verify = Verify::None);

  /// Puts `module` at the dotted path of an existing child slot or list entry. Throws
  /// UpdateError when there is no such slot or the slot's type does not accept the module.
  void set_module(const std::string& path, std::shared_ptr<Module> module);
  void update_modules(const std::map<std::string, std::shared_ptr<Module>>& modules);

  /// Marks local parameter keys (all of them when `keys` is empty) as frozen, on every
  /// descendant too when recursive. With strict, a key that is not a local parameter throws.
  virtual void freeze(bool recursive = true,
                      const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true,
                        const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);

  /// The quantized replacement of this layer, or nullptr when it is not quantizable (or is
  /// already quantized). Linear and Embedding override it.
  virtual std::shared_ptr<Module> to_quantized(const QuantizationSpec& spec) const;

 protected:
  void register_parameter(std::string key, Array& array);
  void register_parameter(std::string key, std::optional<Array>& array);
  template <typename T>
  void register_module(std::string key, Child<T>& child) {
    Entry e;
    e.key = std::move(key);
    e.kind = Entry::Kind::Child;
    e.get = [&child](size_t) -> std::shared_ptr<Module> { return child.shared(); };
    e.set = [&child](size_t, const std::shared_ptr<Module>& m) {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (m && !t) return false;
      child = t;
      return true;
    };
    add_entry(std::move(e));
  }
  template <typename T>
  void register_module(std::string key, List<T>& list) {
    Entry e;
    e.key = std::move(key);
    e.kind = Entry::Kind::List;
    e.size = [&list]() { return list.size(); };
    e.get = [&list](size_t i) -> std::shared_ptr<Module> { return list.shared(i); };
    e.set = [&list](size_t i, const std::shared_ptr<Module>& m) {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (!t) return false;
      list.set(i, t);
      return true;
    };
    add_entry(std::move(e));
  }

  /// Frozen local keys.
  const std::vector<std::string>& frozen_keys() const { return no_grad_; }

 private:
  struct Entry {
    enum class Kind { Parameter, OptionalParameter, Child, List };
    std::string key;
    Kind kind = Kind::Parameter;
    Array* array = nullptr;
    std::optional<Array>* optional = nullptr;
    std::function<size_t()> size;
    std::function<std::shared_ptr<Module>(size_t)> get;
    std::function<bool(size_t, const std::shared_ptr<Module>&)> set;
  };
  struct Walk;

  void add_entry(Entry e);
  const Entry* find_entry(const std::string& key) const;
  std::vector<const Entry*> sorted_entries() const;
  void collect(NamedArrays& out, const std::string& prefix, bool underscore, bool trainable) const;
  void update_level(const NestedArrays::Dict& values, Verify verify, Walk& walk);
  void report_missing(const Entry& e, Walk& walk);
  void collect_modules(const std::string& prefix,
                       std::vector<std::pair<std::string, Module*>>& out);
  void set_frozen(bool frozen, bool recursive, const std::optional<std::vector<std::string>>& keys,
                  bool strict);

  std::vector<Entry> entries_;
  std::vector<std::string> no_grad_;
  bool training_ = true;
};

/// A module called with one array, so any such layer can fill a slot (Child<UnaryLayer>).
class UnaryLayer : public Module {
 public:
  virtual Array operator()(const Array& x) = 0;
};

}  // namespace tensor::nn
