"""Affine group quantization in MLX's layout, written from the format description for the
fixture generators (independent of the C++ code it checks).

quantize(w, group, bits) -> (wq uint32 [R, K*bits/32], scales f32 [R, K/group], biases f32)
dequantize(wq, scales, biases, group, bits) -> f32 [R, K]
"""
import numpy as np


def _quantize_group(g, bits):
    n = np.float32(2 ** bits - 1)
    mx, mn = np.float32(g.max()), np.float32(g.min())
    s = np.maximum(np.float32((mx - mn) / n), np.float32(1e-7))
    if abs(mn) > abs(mx):
        edge = mn
    else:
        edge = mx
        s = np.float32(-s)
    q0 = np.rint(np.float32(edge / s))
    if q0 != 0:
        s = np.float32(edge / q0)
        b = edge
    else:
        b = np.float32(0)
    q = np.clip(np.rint((g - b) / s), 0, n).astype(np.uint32)
    return q, s, b


def pack_row(q, bits):
    """LSB-first bitstream: element j occupies stream bits [j*bits, (j+1)*bits)."""
    words = np.zeros(len(q) * bits // 32, dtype=np.uint64)
    for j, v in enumerate(q):
        for t in range(bits):
            if (int(v) >> t) & 1:
                pos = j * bits + t
                words[pos // 32] |= np.uint64(1) << np.uint64(pos % 32)
    return words.astype(np.uint32)


def unpack_row(words, bits, count):
    out = np.zeros(count, dtype=np.uint32)
    for j in range(count):
        v = 0
        for t in range(bits):
            pos = j * bits + t
            v |= ((int(words[pos // 32]) >> (pos % 32)) & 1) << t
        out[j] = v
    return out


def quantize(w, group, bits):
    w = np.asarray(w, dtype=np.float32)
    rows, k = w.shape
    wq = np.zeros((rows, k * bits // 32), dtype=np.uint32)
    scales = np.zeros((rows, k // group), dtype=np.float32)
    biases = np.zeros_like(scales)
    for r in range(rows):
        qs = []
        for gi in range(k // group):
            q, s, b = _quantize_group(w[r, gi * group:(gi + 1) * group], bits)
            qs.append(q)
            scales[r, gi], biases[r, gi] = s, b
        wq[r] = pack_row(np.concatenate(qs), bits)
    return wq, scales, biases


def dequantize(wq, scales, biases, group, bits):
    rows = wq.shape[0]
    k = wq.shape[1] * 32 // bits
    out = np.zeros((rows, k), dtype=np.float32)
    for r in range(rows):
        q = unpack_row(wq[r], bits, k).astype(np.float32)
        s = np.repeat(np.asarray(scales[r], np.float32), group)
        b = np.repeat(np.asarray(biases[r], np.float32), group)
        out[r] = q * s + b
    return out


if __name__ == "__main__":
    # The documented 4-bit test vector.
    w = np.array([2.75, -1, 2.625, 2.375, 2.125, 0, 1, -0.5, 0.25, 1.5, -0.75, 2, 0.5, -0.25,
                  1.25, 0.75, 2.5, -1, 0.125, 1.875, -0.875, 0.375, 1.625, 2.25, -0.125, 0.625,
                  1.125, -0.625, 0.875, 1.75, -0.375, 0], dtype=np.float32)[None]
    wq, s, b = quantize(w, 32, 4)
    assert [hex(x) for x in wq[0]] == ["0xd7b220f0", "0x86c93e5a", "0x24ae4af1", "0xbc48e68c"], wq
    assert s[0, 0] == -0.25 and b[0, 0] == 2.75
    assert [hex(x) for x in pack_row(np.arange(32) % 8, 3)] == ["0x88fac688", "0xc688fac6", "0xfac688fa"]
    print("ok")
