#!/usr/bin/python3
"""Checkpoint and reference output of a two-layer pre-norm transformer for
TransformerE2E_test.cpp: the same weights stored as float32, as bfloat16 and 4-bit affine
quantized (packed by mlx_quant.py), and torch's output for each (computed in float64 from the
weights as stored, the quantized ones dequantized here).

Run from this directory: /usr/bin/python3 gen_transformer.py
"""
import math

import numpy as np
import torch

import mlx_quant
import st_io

D, HEADS, HIDDEN, LAYERS, VOCAB = 64, 4, 128, 2, 48
HD = D // HEADS
B, L = 2, 6
torch.manual_seed(42)


def linear(name, out_dim, in_dim, bias):
    w = {f"{name}.weight": torch.randn(out_dim, in_dim) / math.sqrt(in_dim)}
    if bias:
        w[f"{name}.bias"] = torch.randn(out_dim) * 0.1
    return w


weights = {}
for i in range(LAYERS):
    p = f"layers.{i}"
    weights[f"{p}.input_norm.weight"] = 1 + 0.1 * torch.randn(D)
    for proj in ("q_proj", "k_proj", "v_proj"):
        weights.update(linear(f"{p}.attn.{proj}", D, D, True))
    weights.update(linear(f"{p}.attn.o_proj", D, D, False))
    weights[f"{p}.mlp_norm.weight"] = 1 + 0.1 * torch.randn(D)
    weights[f"{p}.mlp_norm.bias"] = 0.1 * torch.randn(D)
    weights.update(linear(f"{p}.mlp.gate_proj", HIDDEN, D, False))
    weights.update(linear(f"{p}.mlp.up_proj", HIDDEN, D, False))
    weights.update(linear(f"{p}.mlp.down_proj", D, HIDDEN, False))
weights["norm.weight"] = 1 + 0.1 * torch.randn(D)
weights.update(linear("head", VOCAB, D, True))
x = torch.randn(B, L, D)


def rope(t):
    # Half-split rotation, rate base^(-2i/d), positions along axis -2.
    half = HD // 2
    inv = 10000.0 ** (-torch.arange(half, dtype=torch.float64) * 2 / HD)
    ang = torch.arange(t.shape[-2], dtype=torch.float64)[:, None] * inv[None]
    c, s = torch.cos(ang), torch.sin(ang)
    a, b = t[..., :half], t[..., half:]
    return torch.cat([a * c - b * s, a * s + b * c], -1)


def forward(w, x):
    w = {k: v.to(torch.float64) for k, v in w.items()}
    lin = lambda n, t: t @ w[n + ".weight"].T + (w[n + ".bias"] if n + ".bias" in w else 0)
    rms = lambda n, t: t * torch.rsqrt((t * t).mean(-1, keepdim=True) + 1e-5) * w[n + ".weight"]
    h = x.to(torch.float64)
    mask = torch.ones(L, L, dtype=torch.bool).tril()
    for i in range(LAYERS):
        p = f"layers.{i}"
        a = rms(f"{p}.input_norm", h)
        heads = lambda t: t.reshape(B, L, HEADS, HD).transpose(1, 2)
        q = rope(heads(lin(f"{p}.attn.q_proj", a)))
        k = rope(heads(lin(f"{p}.attn.k_proj", a)))
        v = heads(lin(f"{p}.attn.v_proj", a))
        s = (q @ k.transpose(-1, -2)) / math.sqrt(HD)
        s = s.masked_fill(~mask, float("-inf"))
        o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, L, D)
        h = h + lin(f"{p}.attn.o_proj", o)
        m = torch.nn.functional.layer_norm(h, (D,), w[f"{p}.mlp_norm.weight"],
                                           w[f"{p}.mlp_norm.bias"], 1e-5)
        g = lin(f"{p}.mlp.gate_proj", m)
        h = h + lin(f"{p}.mlp.down_proj", torch.nn.functional.silu(g) * lin(f"{p}.mlp.up_proj", m))
    return lin("head", rms("norm", h)).to(torch.float32)


io = {"x": x}
st_io.save("transformer_f32.safetensors", weights)
io["y_f32"] = forward(weights, x)

bf16 = {k: v.to(torch.bfloat16) for k, v in weights.items()}
st_io.save("transformer_bf16.safetensors", bf16)
io["y_bf16"] = forward({k: v.to(torch.float32) for k, v in bf16.items()}, x)

quant, deq = {}, {}
for k, v in weights.items():
    if k.endswith(".weight") and v.ndim == 2:
        base = k[: -len(".weight")]
        wq, sc, bi = mlx_quant.quantize(v.numpy(), 64, 4)
        quant[k], quant[base + ".scales"], quant[base + ".biases"] = wq, sc, bi
        deq[k] = torch.from_numpy(mlx_quant.dequantize(wq, sc, bi, 64, 4))
    else:
        quant[k] = v
        deq[k] = v
st_io.save("transformer_q4.safetensors", quant, {"quantization": "affine 64 4"})
io["y_q4"] = forward(deq, x)
st_io.save("transformer_io.safetensors", io)
