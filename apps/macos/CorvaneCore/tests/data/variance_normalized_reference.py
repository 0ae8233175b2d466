"""Independent numpy model of the variance-normalized cache, for the cache tests.

Usage:
  variance_normalized_reference.py attention DIR
      Reads DIR/params.txt (key=value lines), DIR/manifest.txt (one line per state array:
      index, dtype u32|f32, comma-separated shape; files DIR/s<index>.bin) and DIR/queries.f32,
      DIR/keys.f32, DIR/values.f32, DIR/mask.f32. Decodes every tile (affine dequantization of
      the LSB-first bit streams times the column scales), undoes the Walsh-Hadamard rotation of
      power-of-two head dimensions and writes DIR/decoded.f32 (attention over the decoded cache,
      float64) and DIR/full.f32 (attention over the full-precision keys and values).
  variance_normalized_reference.py sinkhorn DIR ROWS COLS ITERATIONS
      Balances DIR/x.f32 [ROWS, COLS] and writes DIR/balanced.f32, DIR/cols.f32, DIR/rows.f32.
"""
import sys

import numpy as np


def params(d):
    return dict(line.strip().split("=", 1) for line in open(f"{d}/params.txt") if "=" in line)


def state(d):
    out = []
    for line in open(f"{d}/manifest.txt"):
        i, kind, shape = line.split()
        shape = [int(s) for s in shape.split(",")]
        dtype = np.uint32 if kind == "u32" else np.float32
        out.append(np.fromfile(f"{d}/s{i}.bin", dtype=dtype).reshape(shape))
    return out


def unpack(w, n, bits):
    p = w.astype(np.uint64)
    out = np.zeros(w.shape[:-1] + (n,), np.float64)
    for j in range(n):
        q = j * bits
        word, shift = q // 32, q % 32
        v = p[..., word] >> shift
        if shift + bits > 32:
            v |= p[..., word + 1] << (bits - (shift + bits - 32))
        out[..., j] = v & ((1 << bits) - 1)
    return out


def dequantize(w, scales, biases, group, n, bits):
    q = unpack(w, n, bits)
    return q * np.repeat(scales.astype(np.float64), group, -1) + np.repeat(
        biases.astype(np.float64), group, -1)


def hadamard(n):
    h = np.array([[1.0]])
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return h / np.sqrt(n)


def power_of_two(n):
    return n > 0 and n & (n - 1) == 0


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def attention(d):
    p = params(d)
    B, Hq, H, L, S, Dk, Dv, T = (int(p[k]) for k in ("B", "Hq", "H", "L", "S", "Dk", "Dv", "T"))
    kb, vb, g, tiles, tail = (int(p[k]) for k in ("keyBits", "valueBits", "group", "tiles", "tail"))
    scale = float(p["scale"])
    arrays = state(d)
    ks, vs = [], []
    for t in range(tiles):
        kw, ksc, kbi, kcol, vw, vsc, vbi, vcol = arrays[8 * t:8 * t + 8]
        k = dequantize(kw, ksc, kbi, T, T, kb) * kcol  # [B, H, Dk, T]
        ks.append(np.swapaxes(k, -1, -2))
        vs.append(dequantize(vw, vsc, vbi, g, Dv, vb) * vcol)
    if tail:
        ks.append(arrays[8 * tiles].astype(np.float64))
        vs.append(arrays[8 * tiles + 1].astype(np.float64))
    keys = np.concatenate(ks, 2)
    values = np.concatenate(vs, 2)
    if power_of_two(Dk):
        keys = keys @ hadamard(Dk)
    if power_of_two(Dv):
        values = values @ hadamard(Dv)
    q = np.fromfile(f"{d}/queries.f32", np.float32).reshape(B, Hq, L, Dk).astype(np.float64)
    full_k = np.fromfile(f"{d}/keys.f32", np.float32).reshape(B, H, S, Dk).astype(np.float64)
    full_v = np.fromfile(f"{d}/values.f32", np.float32).reshape(B, H, S, Dv).astype(np.float64)
    R = Hq // H

    def attend(k, v):
        k = np.repeat(k, R, axis=1)
        v = np.repeat(v, R, axis=1)
        s = (q @ np.swapaxes(k, -1, -2)) * scale
        if p["mask"] == "causal":
            s = np.where(np.tril(np.ones((L, S), bool), S - L), s, -np.inf)
        elif p["mask"] == "bool":
            keep = np.fromfile(f"{d}/mask.f32", np.float32).reshape(L, S) > 0.5
            s = np.where(keep, s, -np.inf)
        return softmax(s) @ v

    attend(keys, values).astype(np.float32).tofile(f"{d}/decoded.f32")
    attend(full_k, full_v).astype(np.float32).tofile(f"{d}/full.f32")


def sinkhorn(d, rows, cols, iterations):
    f = np.float32
    x = np.fromfile(f"{d}/x.f32", f).reshape(rows, cols)

    def bounded(y, axis):
        return np.clip(np.maximum(y.std(axis=axis, ddof=1, keepdims=True), f(1e-8)), f(0.001),
                       f(1000)).astype(f)

    def imbalance(y):
        c = y.std(axis=0, ddof=1, keepdims=True)
        r = y.std(axis=1, ddof=1, keepdims=True)
        return c.max() / max(c.min(), 1e-8) + r.max() / max(r.min(), 1e-8)

    lc = np.zeros((1, cols), f)
    lr = np.zeros((rows, 1), f)
    cs, rs = np.exp(lc), np.exp(lr)
    cb, rb, mb = cs, rs, imbalance(x)
    y = x
    for _ in range(iterations):
        lc = np.clip(lc + np.log(bounded(y, 0)), f(-0.3), f(10)).astype(f)
        cs = np.exp(lc)
        lr = np.clip(lr + np.log(bounded(x / cs / rs, 1)), f(-0.3), f(10)).astype(f)
        rs = np.exp(lr)
        y = x / cs / rs
        m = imbalance(y)
        if m <= mb:
            cb, rb, mb = cs, rs, m
    (x / cb / rb).astype(f).tofile(f"{d}/balanced.f32")
    cb.astype(f).tofile(f"{d}/cols.f32")
    rb.astype(f).tofile(f"{d}/rows.f32")


if __name__ == "__main__":
    if sys.argv[1] == "attention":
        attention(sys.argv[2])
    else:
        sinkhorn(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
