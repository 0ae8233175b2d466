"""Independent numpy model of the TurboQuant codec and attention, for the cache tests.

Usage:
  turbo_quant_reference.py encode DIR MODE BITS DIM ROWS
      MODE wht | dense | scaled. Reads DIR/input.f32 [ROWS, DIM] (rotated unit rows for
      scaled), DIR/signs.f32, DIR/rotation.f32, DIR/boundaries.f32, DIR/codebook.f32,
      DIR/scale.f32 and DIR/norms_in.f32 as the mode needs; writes DIR/packed.u32 and
      DIR/norms.f32 computed with float32 operations in the kernels' order (bit-exact).
  turbo_quant_reference.py attention DIR
      Reads DIR/params.txt (key=value lines) and the stores it names; writes DIR/decoded.f32
      (attention over the stores decoded in float64) and DIR/full.f32 (attention over the
      full-precision keys and values).
"""
import sys

import numpy as np

f32 = np.float32


def read(d, name, dtype=np.float32):
    return np.fromfile(f"{d}/{name}", dtype=dtype)


def grouped_sumsq(x):
    rows, dim = x.shape
    total = np.zeros(rows, f32)
    for g in range(0, dim, 32):
        group = np.zeros(rows, f32)
        for d in range(g, min(dim, g + 32)):
            group = group + x[:, d] * x[:, d]
        total = total + group
    return total


def indices(v, boundaries):
    return (v[..., None] > boundaries[None, None, :]).sum(-1).astype(np.uint32)


def pack(idx, bits):
    rows, dim = idx.shape
    width = (bits * dim + 31) // 32
    out = np.zeros((rows, width), np.uint64)
    for d in range(dim):
        p = d * bits
        word, shift = p // 32, p % 32
        m = idx[:, d].astype(np.uint64) & ((1 << bits) - 1)
        out[:, word] |= (m << shift) & 0xFFFFFFFF
        if shift + bits > 32:
            out[:, word + 1] |= m >> (bits - (shift + bits - 32))
    return out.astype(np.uint32)


def unpack(packed, dim, bits):
    p = packed.astype(np.uint64)
    out = np.zeros(packed.shape[:-1] + (dim,), np.int64)
    for d in range(dim):
        q = d * bits
        word, shift = q // 32, q % 32
        v = p[..., word] >> shift
        if shift + bits > 32:
            v |= p[..., word + 1] << (bits - (shift + bits - 32))
        out[..., d] = v & ((1 << bits) - 1)
    return out


def corrected(rotated, scale, boundaries, codebook, bits, norm):
    v = rotated / scale[None, :] if scale is not None else rotated
    idx = indices(v, boundaries)
    recon = codebook[idx] * scale[None, :] if scale is not None else codebook[idx]
    r = np.sqrt(grouped_sumsq(recon.astype(f32)))
    safe = np.where(r > f32(1e-8), r, f32(1))
    return pack(idx, bits), np.where(r > f32(1e-8), norm / safe, norm).astype(f32)


def encode(d, mode, bits, dim, rows):
    x = read(d, "input.f32").reshape(rows, dim)
    boundaries = read(d, "boundaries.f32")
    if mode == "scaled":
        packed, norms = corrected(x, read(d, "scale.f32"), boundaries, read(d, "codebook.f32"),
                                  bits, read(d, "norms_in.f32"))
    else:
        norm = np.sqrt(grouped_sumsq(x))
        inv = np.where(norm > f32(1e-8), f32(1) / np.where(norm > 0, norm, f32(1)), f32(0))
        inv = inv.astype(f32)
        if mode == "wht":
            signs = read(d, "signs.f32")
            v = x * (inv[:, None] * signs[None, :])
            half = 1
            while half < dim:
                for i in range(dim):
                    if i & half:
                        continue
                    lower, upper = v[:, i].copy(), v[:, i + half].copy()
                    v[:, i] = lower + upper
                    v[:, i + half] = lower - upper
                half *= 2
            rotated = v / np.sqrt(f32(dim))
            packed, norms = pack(indices(rotated, boundaries), bits), norm
        else:
            rot = read(d, "rotation.f32").reshape(dim, dim)
            unit = x * inv[:, None]
            rotated = np.zeros((rows, dim), f32)
            for i in range(dim):
                acc = np.zeros(rows, f32)
                for j in range(dim):
                    acc = acc + rot[i, j] * unit[:, j]
                rotated[:, i] = acc
            packed, norms = corrected(rotated, None, boundaries, read(d, "codebook.f32"), bits,
                                      norm)
    packed.astype(np.uint32).tofile(f"{d}/packed.u32")
    norms.astype(f32).tofile(f"{d}/norms.f32")


def softmax(s):
    s = s - s.max(-1, keepdims=True)
    e = np.exp(s)
    return e / e.sum(-1, keepdims=True)


def attention(d):
    p = dict(line.strip().split("=", 1) for line in open(f"{d}/params.txt") if "=" in line)
    B, Hq, H, L, N, D = (int(p[k]) for k in ("B", "Hq", "H", "L", "N", "D"))
    R = Hq // H
    scale = float(p["scale"])
    mode = p["keys"]
    q = read(d, "queries.f32").reshape(B, Hq, L, D).astype(np.float64)
    vb = int(p["valueBits"])
    vrot = read(d, "vrot.f32").reshape(D, D).astype(np.float64)
    vcb = read(d, "vcb.f32").astype(np.float64)
    vidx = unpack(read(d, "vpacked.u32", np.uint32).reshape(B, H, N, -1), D, vb)
    vnorm = read(d, "vnorms.f32").reshape(B, H, N, 1).astype(np.float64)
    values = (vcb[vidx] * vnorm) @ vrot
    if mode == "raw":
        keys = read(d, "rawkeys.f32").reshape(B, H, N, D).astype(np.float64)
    elif mode == "affine":
        g = int(p["group"])
        w = read(d, "kw.u32", np.uint32).reshape(B, H, N, D // 4)
        codes = np.stack([(w >> (8 * k)) & 0xFF for k in range(4)], -1).reshape(B, H, N, D)
        sc = read(d, "kscales.f32").reshape(B, H, N, D // g).astype(np.float64)
        bi = read(d, "kbiases.f32").reshape(B, H, N, D // g).astype(np.float64)
        keys = codes * np.repeat(sc, g, -1) + np.repeat(bi, g, -1)
    else:
        kb = int(p["keyBits"])
        kcb = read(d, "kcb.f32").astype(np.float64)
        krot = read(d, "krot.f32").reshape(D, D).astype(np.float64)
        kidx = unpack(read(d, "kpacked.u32", np.uint32).reshape(B, H, N, -1), D, kb)
        knorm = read(d, "knorms.f32").reshape(B, H, N, 1).astype(np.float64)
        calib = read(d, "kcalib.f32").astype(np.float64) if p.get("calib") == "1" else 1.0
        keys = (kcb[kidx] * calib * knorm) @ krot
    full_k = read(d, "keys.f32").reshape(B, H, N, D).astype(np.float64)
    full_v = read(d, "values.f32").reshape(B, H, N, D).astype(np.float64)

    def attend(k, v):
        k = np.repeat(k, R, axis=1)
        v = np.repeat(v, R, axis=1)
        s = (q @ np.swapaxes(k, -1, -2)) * scale
        if p["mask"] == "causal":
            keep = np.tril(np.ones((L, N), bool), N - L)
            s = np.where(keep, s, -np.inf)
        elif p["mask"] == "bool":
            keep = read(d, "mask.f32").reshape(L, N) > 0.5
            s = np.where(keep, s, -np.inf)
        elif p["mask"] == "additive":
            s = s + read(d, "mask.f32").reshape(L, N)
        return softmax(s) @ v

    attend(keys, values).astype(f32).tofile(f"{d}/decoded.f32")
    attend(full_k, full_v).astype(f32).tofile(f"{d}/full.f32")


if __name__ == "__main__":
    if sys.argv[1] == "encode":
        encode(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    else:
        attention(sys.argv[2])
