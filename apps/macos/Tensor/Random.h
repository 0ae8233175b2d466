#pragma once

// Counter-based random numbers (threefry 2x32). A key is a uint32 array of shape (2); the same
// key always gives the same values. Functions without a key draw from the current random state:
// the one with_random_state installed on this thread, else the global generator. Each draw
// splits that state, keeps one half and uses the other. seed() resets the global one. Element i
// of a draw always comes from the same counter of its key, so the values do not depend on the
// number of threads that compute them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "Tensor/Array.h"

namespace tensor::random {

/// [seed >> 32, seed & 0xffffffff] as uint32.
Array key(uint64_t seed);
/// Two new keys from `key`.
std::pair<Array, Array> split(const Array& key);
/// `num` keys, shape (num, 2).
Array split(const Array& key, int num);
/// Resets the global generator to key(seed).
void seed(uint64_t seed);

using KeyArg = std::optional<Array>;

/// Raw uint32 random bits of `shape`.
Array bits(const Shape& shape, const KeyArg& key = std::nullopt);
/// Values in [low, high); low and high broadcast into shape. Floating dtypes only.
Array uniform(const Array& low, const Array& high, const Shape& shape,
              Dtype dtype = Dtype::Float32, const KeyArg& key = std::nullopt);
Array uniform(const Shape& shape, Dtype dtype = Dtype::Float32, const KeyArg& key = std::nullopt);
/// √2·erfinv(U), U uniform on (−1, 1), then ·scale + loc.
Array normal(const Shape& shape, Dtype dtype = Dtype::Float32, float loc = 0.0f,
             float scale = 1.0f, const KeyArg& key = std::nullopt);
/// What uniform(low, high, shape, dtype) and normal(shape, dtype, loc, scale) would give now,
/// computed only when first read (Array::deferred): the key is drawn from the current state
/// at once, so the values and the draws of later calls are those of the eager forms. For the
/// initial values of layers, which a checkpoint usually replaces unread.
Array deferred_uniform(float low, float high, const Shape& shape, Dtype dtype = Dtype::Float32);
Array deferred_normal(const Shape& shape, Dtype dtype = Dtype::Float32, float loc = 0.0f,
                      float scale = 1.0f);
/// Normal values clipped to [lower, upper] (broadcast into shape).
Array truncated_normal(const Array& lower, const Array& upper, const Shape& shape,
                       Dtype dtype = Dtype::Float32, const KeyArg& key = std::nullopt);
/// Integers in [low, high).
Array randint(const Array& low, const Array& high, const Shape& shape,
              Dtype dtype = Dtype::Int32, const KeyArg& key = std::nullopt);
/// bool, true with probability p (floating, broadcast into shape; p.shape when none given).
Array bernoulli(const Array& p, const Shape& shape, const KeyArg& key = std::nullopt);
Array bernoulli(const Array& p, const KeyArg& key = std::nullopt);
Array bernoulli(const KeyArg& key = std::nullopt);
/// −log(−log(U)).
Array gumbel(const Shape& shape, Dtype dtype = Dtype::Float32, const KeyArg& key = std::nullopt);
/// Laplace(loc, scale) samples.
Array laplace(const Shape& shape, Dtype dtype = Dtype::Float32, float loc = 0.0f,
              float scale = 1.0f, const KeyArg& key = std::nullopt);
/// uint32 samples argmax(logits + gumbel) along axis. With `shape`, it must broadcast the logits'
/// shape without the axis; with num_samples, a trailing sample axis is added.
Array categorical(const Array& logits, int axis = -1, const KeyArg& key = std::nullopt);
Array categorical(const Array& logits, int axis, const Shape& shape,
                  const KeyArg& key = std::nullopt);
Array categorical(const Array& logits, int axis, int num_samples, const KeyArg& key = std::nullopt);
/// A random permutation of 0..n-1 (int32), or of `a` along axis.
Array permutation(int n, const KeyArg& key = std::nullopt);
Array permutation(const Array& a, int axis = 0, const KeyArg& key = std::nullopt);

/// A thread-safe stream of keys for a model's draws: seeded (the same sequence every time) or
/// fresh from the operating system's entropy. Each next() splits the state, keeps one half and
/// returns the other.
class RandomState {
 public:
  RandomState();
  explicit RandomState(uint64_t seed);
  RandomState(const RandomState&) = delete;
  RandomState& operator=(const RandomState&) = delete;

  /// The next key; advances the state.
  Array next();

 private:
  std::mutex mutex_;
  Array key_;
};

/// Makes `state` this thread's current random state while it lives, then restores the one
/// before it (scopes nest). Draws without a key, on this thread only, take their keys from it;
/// the state must outlive the scope.
class ScopedRandomState {
 public:
  explicit ScopedRandomState(RandomState& state);
  ~ScopedRandomState();
  ScopedRandomState(const ScopedRandomState&) = delete;
  ScopedRandomState& operator=(const ScopedRandomState&) = delete;

 private:
  RandomState* previous_;
};

/// Runs `body` with `state` as this thread's current random state and returns what it returns;
/// the previous state is back when body returns or throws. A request that owns its own state
/// (a seeded generation) wraps its draws in this so that they neither read nor advance the
/// global generator, whatever other threads draw meanwhile.
template <typename F>
decltype(auto) with_random_state(RandomState& state, F&& body) {
  ScopedRandomState scope(state);
  return std::forward<F>(body)();
}

/// This thread's innermost state from with_random_state, or null (draws use the global one).
RandomState* current_random_state();
/// The key a draw without a key would use now, advancing the current state.
Array next_key();

}  // namespace tensor::random
