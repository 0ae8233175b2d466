"""Reference for the quantized key-value cache tests.

Usage: quantized_cache_reference.py DIR BITS GROUP
Reads DIR/keys.f32 [1, 2, 8, 64], DIR/values.f32 [1, 2, 8, 64] and DIR/queries.f32 [1, 4, 3, 64]
and writes DIR/deq_keys.f32, DIR/deq_values.f32 (affine quantize then dequantize, group-wise
along the head dimension) and DIR/attention.f32: grouped-query attention of the queries, which are
the last 3 positions, over the dequantized keys and values with a causal mask aligned to the end.
"""
import sys

import numpy as np
import torch

d, bits, group = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
keys = np.fromfile(f"{d}/keys.f32", dtype=np.float32).reshape(1, 2, 8, 64)
values = np.fromfile(f"{d}/values.f32", dtype=np.float32).reshape(1, 2, 8, 64)
queries = np.fromfile(f"{d}/queries.f32", dtype=np.float32).reshape(1, 4, 3, 64)


def affine_roundtrip(w):
    n = np.float32(2**bits - 1)
    g = w.reshape(-1, group).astype(np.float32)
    mx, mn = g.max(axis=1), g.min(axis=1)
    s = np.maximum((mx - mn) / n, np.float32(1e-7)).astype(np.float32)
    min_dominates = np.abs(mn) > np.abs(mx)
    edge = np.where(min_dominates, mn, mx).astype(np.float32)
    s = np.where(min_dominates, s, -s).astype(np.float32)
    q0 = np.rint(edge / s)
    s = np.where(q0 != 0, edge / np.where(q0 != 0, q0, 1), s).astype(np.float32)
    b = np.where(q0 != 0, edge, 0).astype(np.float32)
    q = np.clip(np.rint((g - b[:, None]) / s[:, None]), 0, n)
    return (q * s[:, None] + b[:, None]).astype(np.float32).reshape(w.shape)


dk, dv = affine_roundtrip(keys), affine_roundtrip(values)
dk.tofile(f"{d}/deq_keys.f32")
dv.tofile(f"{d}/deq_values.f32")

q = torch.from_numpy(queries).double() * (1.0 / 8.0)
k = torch.from_numpy(dk).double().repeat_interleave(2, dim=1)
v = torch.from_numpy(dv).double().repeat_interleave(2, dim=1)
scores = q @ k.transpose(-1, -2)
qi = torch.arange(3)[:, None] + 5
ki = torch.arange(8)[None, :]
scores = scores.masked_fill(~(qi >= ki), float("-inf"))
out = torch.softmax(scores, dim=-1) @ v
out.float().numpy().tofile(f"{d}/attention.f32")
