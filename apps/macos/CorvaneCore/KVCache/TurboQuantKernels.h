#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

class MSECodec;

/// One compiled TurboQuant kernel: its name and the template values baked into it. Values that
/// change from call to call (token counts, repeat counts, blocks, positions) never become
/// template values; they travel in the launch's uint32 params.
struct TurboKernel {
  std::string name;
  std::vector<std::pair<std::string, int>> templateValues;
  int value(const std::string& templateName) const;
};

/// The process-wide kernel dictionaries, all guarded by one lock.
enum class TurboKernelTable {
  encode,
  qpackScaled,
  flashSingle,
  flashPass1,
  flashPass1NR0,
  flashPass2,
  score,
  value,
};

/// The kernel stored under `key`, built by `build` on a miss (outside the lock; the later of
/// two concurrent stores wins).
std::shared_ptr<const TurboKernel> turboKernel(TurboKernelTable table, const std::string& key,
                                               const std::function<TurboKernel()>& build);
/// Keys stored in one dictionary, sorted (for diagnostics).
std::vector<std::string> turboKernelKeys(TurboKernelTable table);

/// Words of a packed index row: ceil(bits * dim / 32).
inline int turboPackedWidth(int bits, int dim) {
  return (bits * dim + 31) / 32;
}
/// ORs the `bits`-bit index of coordinate d into a zeroed row of packed words.
void turboPackIndex(std::uint32_t* row, int d, int bits, std::uint32_t index);
/// The index of coordinate d of a packed row.
std::uint32_t turboUnpackIndex(const std::uint32_t* row, int d, int bits);

// Encode kernels: input rows [rows, dim] to (packed uint32 [rows, PackedWidth], norms float32
// [rows]).
std::pair<tensor::Array, tensor::Array> turboFusedEncode(const tensor::Array& input,
                                                         const MSECodec& codec, int dim);
std::pair<tensor::Array, tensor::Array> turboFusedEncodeWHT(const tensor::Array& input,
                                                            const tensor::Array& signs,
                                                            const tensor::Array& boundaries,
                                                            int bits, int dim);
std::pair<tensor::Array, tensor::Array> turboFusedEncodeDense(const tensor::Array& input,
                                                              const tensor::Array& rotation,
                                                              const tensor::Array& boundaries,
                                                              const tensor::Array& codebook,
                                                              int bits, int dim);
/// Already rotated unit rows divided by the key calibration scale, with norm correction.
std::pair<tensor::Array, tensor::Array> turboQuantizePackScaled(
    const tensor::Array& rotated, const tensor::Array& norms, const tensor::Array& scale,
    const tensor::Array& boundaries, const tensor::Array& codebook, int bits, int dim);

/// Pass-1 outputs of flash decoding: per row and block the unnormalised output, maximum, sum.
struct TurboFlashPartials {
  tensor::Array o;  // [rows * numBlocks, D]
  tensor::Array m;  // [rows, numBlocks]
  tensor::Array l;  // [rows, numBlocks]
};

/// Merges the blocks and normalises; multiplies by the value rotation when given.
tensor::Array turboFlashPass2(const tensor::Array& o, const tensor::Array& m,
                              const tensor::Array& l, int dim, int numBlocks, int rows,
                              const std::optional<tensor::Array>& valueRotation);

/// Attention of one query position per head over codebook-coded keys and values.
/// Queries [rows, D] are rotated, scaled and calibrated already; packed stores are
/// [B*H, T, W], norms [B*H, T]. Result float32 [rows, D].
tensor::Array turboFlashDecodeAttention(
    const tensor::Array& queries, const tensor::Array& keyPacked, const tensor::Array& keyNorms,
    const tensor::Array& keyCodebook, const tensor::Array& valuePacked,
    const tensor::Array& valueNorms, const tensor::Array& valueCodebook, int tokenCount,
    int repeatCount, int keyBits, int valueBits, int dim,
    const std::optional<tensor::Array>& valueRotation, std::optional<int> blockSize = std::nullopt,
    std::optional<bool> singlePass = std::nullopt, std::optional<int> rowsPerGroup = std::nullopt);

/// The same for a chunk of L new positions per head starting at position qOffset; query l sees
/// tokens 0 ... qOffset + l.
tensor::Array turboFlashCausalAttention(
    const tensor::Array& queries, const tensor::Array& keyPacked, const tensor::Array& keyNorms,
    const tensor::Array& keyCodebook, const tensor::Array& valuePacked,
    const tensor::Array& valueNorms, const tensor::Array& valueCodebook, int tokenCount,
    int repeatCount, int keyBits, int valueBits, int dim, int queryLength, int qOffset,
    const std::optional<tensor::Array>& valueRotation, std::optional<int> blockSize = std::nullopt);

/// Pass 1 over raw keys [B*H, T, D] (any float type) for one query position per head.
TurboFlashPartials turboFlashPass1RawKeys(const tensor::Array& queries,
                                          const tensor::Array& rawKeys,
                                          const tensor::Array& valuePacked,
                                          const tensor::Array& valueNorms,
                                          const tensor::Array& valueCodebook, int tokenCount,
                                          int repeatCount, int valueBits, int dim);
/// Pass 1 over 8-bit affine keys: weights uint32 [B*H, T, D/4], scales and biases [B*H, T, D/g].
TurboFlashPartials turboFlashPass1AffineKeys(
    const tensor::Array& queries, const tensor::Array& keyWeights, const tensor::Array& keyScales,
    const tensor::Array& keyBiases, const tensor::Array& valuePacked,
    const tensor::Array& valueNorms, const tensor::Array& valueCodebook, int tokenCount,
    int repeatCount, int valueBits, int dim, int keyGroupSize);

/// Scores [rows, T] of rotated queries against codebook-coded keys (no mask, no softmax).
tensor::Array turboScore(const tensor::Array& queries, const tensor::Array& packed,
                         const tensor::Array& norms, const tensor::Array& codebook, int tokenCount,
                         int repeatCount, int chunkLength, int bits, int dim);
/// Weighted sums [rows, D] of codebook-coded values, in the codec's rotated space; weights
/// below 1e-6 are skipped.
tensor::Array turboValue(const tensor::Array& weights, const tensor::Array& packed,
                         const tensor::Array& norms, const tensor::Array& codebook, int tokenCount,
                         int repeatCount, int chunkLength, int bits, int dim);

}  // namespace corvane
