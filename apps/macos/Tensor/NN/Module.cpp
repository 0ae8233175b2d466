#include "Tensor/NN/Module.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <typeinfo>

namespace tensor::nn {

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += ".";
    s += p;
  }
  return s;
}

std::string dotted(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

std::optional<size_t> parse_index(const std::string& s) {
  size_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Shapes as the update errors print them: "[2, 3]".
std::string shape_text(const Shape& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) t += ", ";
    t += std::to_string(s[i]);
  }
  return t + "]";
}

std::string describe(const NestedArrays& v) {
  switch (v.value.index()) {
    case 0:
      return "nothing";
    case 1:
      return "array " + shape_text(std::get<Array>(v.value).shape());
    case 2:
      return "list";
    default:
      return "dictionary";
  }
}

std::vector<std::string> split_key(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

void insert(NestedArrays& node, const std::vector<std::string>& parts, size_t i, const Array& a,
            const std::string& key) {
  if (i == parts.size()) {
    if (node.value.index() >= 2) {
      throw std::invalid_argument("[unflatten] Key '" + key + "' is also a prefix of other keys");
    }
    node.value = a;
    return;
  }
  if (node.value.index() == 1) {
    throw std::invalid_argument("[unflatten] Key '" + key + "' extends an array key");
  }
  if (node.value.index() == 0) node.value = NestedArrays::Dict{};
  std::get<NestedArrays::Dict>(node.value)[parts[i]];
  insert(std::get<NestedArrays::Dict>(node.value)[parts[i]], parts, i + 1, a, key);
}

// Turns dictionary levels whose keys are integers into lists (holes for missing indices).
constexpr size_t kMaxListLength = size_t{1} << 20;

void listify(NestedArrays& node, const std::string& path) {
  auto* dict = std::get_if<NestedArrays::Dict>(&node.value);
  if (!dict) return;
  for (auto& [k, v] : *dict) listify(v, path.empty() ? k : path + "." + k);
  if (dict->empty() || !parse_index(dict->begin()->first)) return;
  size_t n = 0;
  for (const auto& [k, v] : *dict) {
    auto idx = parse_index(k);
    if (!idx) {
      throw std::invalid_argument("[unflatten] Level '" + path +
                                  "' mixes list indices and other keys");
    }
    // An index is outside input (a checkpoint's key): a list as long as any index it names
    // would let one key allocate without bound.
    if (*idx >= kMaxListLength) {
      throw std::invalid_argument("[unflatten] Level '" + path + "' has list index " + k +
                                  ", beyond the " + std::to_string(kMaxListLength) +
                                  " a list may hold");
    }
    n = std::max(n, *idx + 1);
  }
  NestedArrays::List list(n);
  for (auto& [k, v] : *dict) list[*parse_index(k)] = std::move(v);
  node.value = std::move(list);
}

void flatten_into(const NestedArrays& node, const std::string& prefix, NamedArrays& out) {
  switch (node.value.index()) {
    case 1:
      out.emplace_back(prefix, std::get<Array>(node.value));
      break;
    case 2: {
      const auto& l = std::get<NestedArrays::List>(node.value);
      for (size_t i = 0; i < l.size(); ++i)
        flatten_into(l[i], dotted(prefix, std::to_string(i)), out);
      break;
    }
    case 3:
      for (const auto& [k, v] : std::get<NestedArrays::Dict>(node.value)) {
        flatten_into(v, dotted(prefix, k), out);
      }
      break;
    default:
      break;
  }
}

}  // namespace

NestedArrays unflatten(const NamedArrays& arrays) {
  NestedArrays root{NestedArrays::Dict{}};
  for (const auto& [k, a] : arrays) insert(root, split_key(k), 0, a, k);
  listify(root, "");
  return root;
}

NestedArrays unflatten(const std::map<std::string, Array>& arrays) {
  return unflatten(NamedArrays(arrays.begin(), arrays.end()));
}

NamedArrays flatten(const NestedArrays& tree) {
  NamedArrays out;
  flatten_into(tree, "", out);
  return out;
}

// Where update() is in the tree, for the error messages: the key path and the type names.
struct Module::Walk {
  std::vector<std::string> path;
  std::vector<std::string> types;
  std::string path_with(const std::string& key) const {
    auto p = path;
    p.push_back(key);
    return join(p);
  }
  std::string modules() const { return join(types); }
};

std::string Module::type_name() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : mangled;
  std::free(d);
  // "tensor::nn::Linear" -> "Linear"; template arguments are kept whole.
  size_t lt = name.find('<');
  size_t colon = name.rfind("::", lt == std::string::npos ? std::string::npos : lt);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void Module::add_entry(Entry e) {
  if (e.key.empty() || e.key.find('.') != std::string::npos) {
    throw std::invalid_argument("[nn] Invalid key '" + e.key + "' in " + type_name());
  }
  if (find_entry(e.key)) {
    throw std::invalid_argument("[nn] Key '" + e.key + "' registered twice in " + type_name());
  }
  entries_.push_back(std::move(e));
}

void Module::register_parameter(std::string key, Array& array) {
  Entry e;
  e.key = std::move(key);
  e.kind = Entry::Kind::Parameter;
  e.array = &array;
  add_entry(std::move(e));
}

void Module::register_parameter(std::string key, std::optional<Array>& array) {
  Entry e;
  e.key = std::move(key);
  e.kind = Entry::Kind::OptionalParameter;
  e.optional = &array;
  add_entry(std::move(e));
}

const Module::Entry* Module::find_entry(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::vector<const Module::Entry*> Module::sorted_entries() const {
  std::vector<const Entry*> v;
  for (const auto& e : entries_) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  return v;
}

void Module::train(bool mode) {
  for (auto& [path, m] : named_modules()) m->training_ = mode;
}

void Module::collect(NamedArrays& out, const std::string& prefix, bool underscore,
                     bool trainable) const {
  for (const Entry* e : sorted_entries()) {
    if (!underscore && e->key[0] == '_') continue;
    std::string key = dotted(prefix, e->key);
    switch (e->kind) {
      case Entry::Kind::Parameter:
      case Entry::Kind::OptionalParameter: {
        const Array* a =
            e->array ? e->array : (e->optional->has_value() ? &**e->optional : nullptr);
        if (!a) break;
        if (trainable && std::find(no_grad_.begin(), no_grad_.end(), e->key) != no_grad_.end()) {
          break;
        }
        out.emplace_back(key, *a);
        break;
      }
      case Entry::Kind::Child:
        if (auto m = e->get(0)) m->collect(out, key, underscore, trainable);
        break;
      case Entry::Kind::List:
        for (size_t i = 0, n = e->size(); i < n; ++i) {
          if (auto m = e->get(i))
            m->collect(out, dotted(key, std::to_string(i)), underscore, trainable);
        }
        break;
    }
  }
}

NamedArrays Module::parameters() const {
  NamedArrays out;
  collect(out, "", false, false);
  return out;
}

NamedArrays Module::trainable_parameters() const {
  NamedArrays out;
  collect(out, "", false, true);
  return out;
}

NamedArrays Module::state() const {
  NamedArrays out;
  collect(out, "", true, false);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() const {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  for (const Entry* e : sorted_entries()) {
    if (e->kind == Entry::Kind::Child) {
      if (auto m = e->get(0)) out.emplace_back(e->key, m);
    } else if (e->kind == Entry::Kind::List) {
      for (size_t i = 0, n = e->size(); i < n; ++i) {
        if (auto m = e->get(i)) out.emplace_back(e->key + "." + std::to_string(i), m);
      }
    }
  }
  return out;
}

void Module::collect_modules(const std::string& prefix,
                             std::vector<std::pair<std::string, Module*>>& out) {
  out.emplace_back(prefix, this);
  for (auto& [key, m] : children()) m->collect_modules(dotted(prefix, key), out);
}

std::vector<std::pair<std::string, Module*>> Module::named_modules() {
  std::vector<std::pair<std::string, Module*>> out;
  collect_modules("", out);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::leaf_modules() const {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  std::function<void(const std::string&, const std::shared_ptr<Module>&)> walk =
      [&](const std::string& path, const std::shared_ptr<Module>& m) {
        auto kids = m->children();
        if (kids.empty()) {
          out.emplace_back(path, m);
          return;
        }
        for (auto& [k, c] : kids) walk(dotted(path, k), c);
      };
  for (auto& [k, c] : children()) walk(k, c);
  return out;
}

Module* Module::module_at(const std::string& path) {
  if (path.empty()) return this;
  auto parts = split_key(path);
  Module* m = this;
  for (size_t i = 0; i < parts.size() && m; ++i) {
    const Entry* e = m->find_entry(parts[i]);
    if (!e) return nullptr;
    if (e->kind == Entry::Kind::Child) {
      m = e->get(0).get();
    } else if (e->kind == Entry::Kind::List) {
      if (++i == parts.size()) return nullptr;
      auto idx = parse_index(parts[i]);
      if (!idx || *idx >= e->size()) return nullptr;
      m = e->get(*idx).get();
    } else {
      return nullptr;
    }
  }
  return m;
}

void Module::report_missing(const Entry& e, Walk& walk) {
  if (e.key[0] == '_') return;
  switch (e.kind) {
    case Entry::Kind::Parameter:
    case Entry::Kind::OptionalParameter:
      if (e.array || e.optional->has_value()) {
        throw UpdateError(UpdateError::Kind::KeyNotFound,
                          "Key " + walk.path_with(e.key) + " not found in " + walk.modules());
      }
      break;
    case Entry::Kind::Child:
      if (auto m = e.get(0)) {
        walk.path.push_back(e.key);
        m->update_level({}, Verify::AllModelKeysSet, walk);
        walk.path.pop_back();
      }
      break;
    case Entry::Kind::List:
      for (size_t i = 0, n = e.size(); i < n; ++i) {
        walk.path.push_back(e.key);
        walk.path.push_back(std::to_string(i));
        e.get(i)->update_level({}, Verify::AllModelKeysSet, walk);
        walk.path.resize(walk.path.size() - 2);
      }
      break;
  }
}

namespace {
// The values of one module. A module whose children have numeric keys ("0") arrives as a list
// from unflatten; its entries are those keys.
std::optional<NestedArrays::Dict> module_values(const NestedArrays& v) {
  if (const auto* d = std::get_if<NestedArrays::Dict>(&v.value)) return *d;
  const auto* l = std::get_if<NestedArrays::List>(&v.value);
  if (!l) return std::nullopt;
  NestedArrays::Dict d;
  for (size_t i = 0; i < l->size(); ++i) {
    if (!std::holds_alternative<std::monostate>((*l)[i].value))
      d.emplace(std::to_string(i), (*l)[i]);
  }
  return d;
}
}  // namespace

void Module::update_level(const NestedArrays::Dict& values, Verify verify, Walk& walk) {
  walk.types.push_back(type_name());
  auto incompatible = [&](const std::string& key, const std::string& item, const NestedArrays& v) {
    throw UpdateError(UpdateError::Kind::Incompatible, "Unable to set " + walk.path_with(key) +
                                                           " on " + walk.modules() + ": " + item +
                                                           " not compatible with " + describe(v));
  };
  for (const Entry& e : entries_) {
    auto it = values.find(e.key);
    if (it == values.end()) {
      if (has(verify, Verify::AllModelKeysSet)) report_missing(e, walk);
      continue;
    }
    const NestedArrays& v = it->second;
    switch (e.kind) {
      case Entry::Kind::Parameter:
      case Entry::Kind::OptionalParameter: {
        Array* target = e.array ? e.array : (e.optional->has_value() ? &**e.optional : nullptr);
        if (!target) incompatible(e.key, "nothing", v);
        const Array* a = std::get_if<Array>(&v.value);
        if (!a) incompatible(e.key, "parameter", v);
        if (has(verify, Verify::ShapeMismatch) && a->shape() != target->shape()) {
          throw UpdateError(UpdateError::Kind::MismatchedShape,
                            "Mismatched parameter " + walk.path_with(e.key) + " in " +
                                walk.modules() + " shape. Actual " + shape_text(a->shape()) +
                                ", expected " + shape_text(target->shape()));
        }
        *target = *a;
        break;
      }
      case Entry::Kind::Child: {
        auto m = e.get(0);
        if (!m) incompatible(e.key, "nothing", v);
        const std::optional<NestedArrays::Dict> d = module_values(v);
        if (!d) incompatible(e.key, m->type_name(), v);
        walk.path.push_back(e.key);
        m->update_level(*d, verify, walk);
        walk.path.pop_back();
        break;
      }
      case Entry::Kind::List: {
        const auto* l = std::get_if<NestedArrays::List>(&v.value);
        if (!l) incompatible(e.key, "list", v);
        // Pairwise: entries beyond the model's list are not looked at.
        for (size_t i = 0, n = e.size(); i < n; ++i) {
          auto m = e.get(i);
          walk.path.push_back(e.key);
          walk.path.push_back(std::to_string(i));
          if (i >= l->size() || std::holds_alternative<std::monostate>((*l)[i].value)) {
            if (has(verify, Verify::AllModelKeysSet)) m->update_level({}, verify, walk);
          } else if (const std::optional<NestedArrays::Dict> d = module_values((*l)[i])) {
            m->update_level(*d, verify, walk);
          } else {
            walk.path.pop_back();
            incompatible(std::to_string(i), m->type_name(), (*l)[i]);
          }
          walk.path.resize(walk.path.size() - 2);
        }
        break;
      }
    }
  }
  if (has(verify, Verify::NoUnusedKeys)) {
    std::vector<std::string> unused;
    for (const auto& [k, v] : values) {
      if (!find_entry(k)) unused.push_back(k);
    }
    if (!unused.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < unused.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + unused[i] + "\"";
      }
      list += "]";
      throw UpdateError(
          UpdateError::Kind::UnhandledKeys,
          "Unhandled keys " + list + " in " + join(walk.path) + " in " + walk.modules());
    }
  }
  walk.types.pop_back();
}

namespace {

// Every failure of a full verification at once, so that a loader's one call states them all.
void verify_strictly(const NamedArrays& known, const NamedArrays& required,
                     const NamedArrays& given, const std::string& type) {
  std::map<std::string, const Array*> model, values;
  for (const auto& [k, a] : known) model.emplace(k, &a);
  for (const auto& [k, a] : given) values.emplace(k, &a);
  std::vector<std::string> unknown, missing, mismatched;
  for (const auto& [k, a] : values) {
    auto it = model.find(k);
    if (it == model.end()) {
      unknown.push_back(k);
    } else if (a->shape() != it->second->shape()) {
      mismatched.push_back(k + " (actual " + shape_text(a->shape()) + ", expected " +
                           shape_text(it->second->shape()) + ")");
    }
  }
  for (const auto& [k, a] : required) {
    if (!values.count(k)) missing.push_back(k);
  }
  if (unknown.empty() && missing.empty() && mismatched.empty()) return;
  auto list = [](const char* what, const std::vector<std::string>& items) {
    std::string t = std::string(what) + " [";
    for (size_t i = 0; i < items.size(); ++i) t += (i ? ", " : "") + items[i];
    return t + "]";
  };
  std::string message = "Update of " + type + " failed:";
  if (!unknown.empty()) message += " " + list("unhandled keys", unknown) + ";";
  if (!missing.empty()) message += " " + list("missing parameters", missing) + ";";
  if (!mismatched.empty()) message += " " + list("mismatched shapes", mismatched) + ";";
  message.pop_back();
  const auto kind = !unknown.empty()   ? UpdateError::Kind::UnhandledKeys
                    : !missing.empty() ? UpdateError::Kind::KeyNotFound
                                       : UpdateError::Kind::MismatchedShape;
  throw UpdateError(kind, message);
}

}  // namespace

void Module::update(const NestedArrays& parameters, Verify verify) {
  if (verify == Verify::Strict) {
    verify_strictly(state(), this->parameters(), flatten(parameters), type_name());
    verify = Verify::None;
  }
  Walk walk;
  if (const auto* d = std::get_if<NestedArrays::Dict>(&parameters.value)) {
    update_level(*d, verify, walk);
  } else if (std::holds_alternative<std::monostate>(parameters.value)) {
    update_level({}, verify, walk);
  } else {
    throw UpdateError(UpdateError::Kind::Incompatible, "Unable to set  on " + type_name() + ": " +
                                                           type_name() + " not compatible with " +
                                                           describe(parameters));
  }
}

void Module::update(const std::map<std::string, Array>& parameters, Verify verify) {
  update(unflatten(parameters), verify);
}

void Module::update(const NamedArrays& parameters, Verify verify) {
  update(unflatten(parameters), verify);
}

void Module::set_module(const std::string& path, std::shared_ptr<Module> module) {
  auto no_path = [&] {
    throw UpdateError(UpdateError::Kind::NoPath, "No module slot " + path + " in " + type_name());
  };
  auto parts = split_key(path);
  auto prefix = [&](size_t n) {
    return join(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(n)));
  };
  Module* owner = nullptr;
  const Entry* e = nullptr;
  std::optional<size_t> index = parse_index(parts.back());
  // A list entry's path ends in its index: "layers.3" is entry 3 of the list "layers".
  if (index && parts.size() >= 2) {
    owner = module_at(prefix(parts.size() - 2));
    e = owner ? owner->find_entry(parts[parts.size() - 2]) : nullptr;
    if (!e || e->kind != Entry::Kind::List) e = nullptr;
  }
  if (e) {
    if (*index >= e->size()) no_path();
  } else {
    index.reset();
    owner = module_at(prefix(parts.size() - 1));
    e = owner ? owner->find_entry(parts.back()) : nullptr;
    if (!e || e->kind != Entry::Kind::Child) no_path();
  }
  if (!e->set(index.value_or(0), module)) {
    throw UpdateError(UpdateError::Kind::ModuleType,
                      "Unable to set modules for " + owner->type_name() + "." + e->key +
                          " -- maybe type mismatch: " + (module ? module->type_name() : "nil"));
  }
}

void Module::update_modules(const std::map<std::string, std::shared_ptr<Module>>& modules) {
  for (const auto& [path, m] : modules) set_module(path, m);
}

void Module::set_frozen(bool frozen, bool recursive,
                        const std::optional<std::vector<std::string>>& keys, bool strict) {
  auto apply = [&](Module& m) {
    std::vector<std::string> local;
    for (const auto& e : m.entries_) {
      bool param = e.kind == Entry::Kind::Parameter ||
                   (e.kind == Entry::Kind::OptionalParameter && e.optional->has_value());
      if (param && e.key[0] != '_') local.push_back(e.key);
    }
    std::vector<std::string> chosen = keys ? *keys : local;
    if (strict) {
      for (const auto& k : chosen) {
        if (std::find(local.begin(), local.end(), k) == local.end()) {
          throw std::invalid_argument("[freeze] Key " + k + " not found in " + m.type_name());
        }
      }
    }
    for (const auto& k : chosen) {
      auto it = std::find(m.no_grad_.begin(), m.no_grad_.end(), k);
      if (frozen && it == m.no_grad_.end()) m.no_grad_.push_back(k);
      if (!frozen && it != m.no_grad_.end()) m.no_grad_.erase(it);
    }
  };
  apply(*this);
  // Children go through their own (possibly overridden) freeze and unfreeze.
  if (recursive) {
    for (auto& [k, c] : children()) {
      if (frozen)
        c->freeze(true, keys, strict);
      else
        c->unfreeze(true, keys, strict);
    }
  }
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                    bool strict) {
  set_frozen(true, recursive, keys, strict);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                      bool strict) {
  set_frozen(false, recursive, keys, strict);
}

std::shared_ptr<Module> Module::to_quantized(const QuantizationSpec&) const {
  return nullptr;
}

}  // namespace tensor::nn
