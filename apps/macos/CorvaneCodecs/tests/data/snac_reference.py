#!/usr/bin/env python3
"""Tiny SNAC model folders with random weights, and their expected outputs.

Plain torch (float64) from the codec's description: weight-normalised convolutions, Snake,
residual units, windowed attention with rotary positions inside each window, the multi-rate
cosine-search quantizer and the padding rule. Weights are drawn again until every nearest-code
choice wins by more than 1e-3. Noise blocks take their noise from the caller (`noises`), so a
test can hand over the draws of the codec under test.

usage: snac_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from general_codec_checkpoints import read_safetensors, write_safetensors

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

SMALL = {"sampling_rate": 800, "encoder_dim": 4, "encoder_rates": [2, 4], "decoder_dim": 32,
         "decoder_rates": [4, 2], "codebook_size": 16, "codebook_dim": 4, "vq_strides": [4, 2, 1]}
VARIANTS = {
    "depthwise": dict(SMALL, noise=False, depthwise=True),
    "noisy": dict(SMALL, latent_dim=16, noise=True, depthwise=False),
    "window": dict(SMALL, encoder_dim=32, encoder_rates=[2, 2], decoder_dim=128,
                   decoder_rates=[2, 2], attn_window_size=4, noise=False, depthwise=True),
}


class Margin(Exception):
    pass


# ---- layers, channels-first [B, C, T] ----

def wn(p, key, eps):
    v = p[key + ".weight_v"]
    return p[key + ".weight_g"] * v / (v.pow(2).sum((1, 2), keepdim=True).sqrt() + eps)


def conv(x, p, key, stride=1, padding=0, dilation=1, groups=1):
    w = wn(p, key, 1e-12).permute(0, 2, 1)  # [out, k, in/g] -> [out, in/g, k]
    return F.conv1d(x, w, p.get(key + ".bias"), stride=stride, padding=padding, dilation=dilation, groups=groups)


def conv_t(x, p, key, stride, padding, output_padding):
    w = wn(p, key, 0.0).permute(0, 2, 1)  # [in, k, out] -> [in, out, k]
    return F.conv_transpose1d(x, w, p[key + ".bias"], stride=stride, padding=padding,
                              output_padding=output_padding)


def snake(x, p, key):
    a = p[key + ".alpha"]
    return x + torch.sin(a * x) ** 2 / (a + 1e-9)


def residual_unit(x, p, key, dilation, groups):
    y = snake(x, p, key + ".block.layers.0")
    y = conv(y, p, key + ".block.layers.1", padding=3 * dilation, dilation=dilation, groups=groups)
    y = snake(y, p, key + ".block.layers.2")
    return x + conv(y, p, key + ".block.layers.3")


def local_mha(x, p, key, window):
    B, C, T = x.shape
    heads, dh = C // 64, 64
    h = F.layer_norm(x.transpose(1, 2), (C,), p[key + ".norm.weight"], p[key + ".norm.bias"], 1e-5)
    q, k, v = (h @ p[key + ".to_qkv.weight"].T).chunk(3, -1)
    n = T // window

    def split(a):
        return a.reshape(B, n, window, heads, dh).permute(0, 3, 1, 2, 4)

    q, k, v = split(q), split(k), split(v)
    t = torch.arange(window, dtype=torch.float64)
    f = torch.outer(t, p[key + ".rel_pos.inv_freq"])
    f = torch.cat([f, f], -1)

    def rot(a):
        a1, a2 = a.chunk(2, -1)
        return torch.cat([-a2, a1], -1)

    q = q * f.cos() + rot(q) * f.sin()
    k = k * f.cos() + rot(k) * f.sin()
    att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(dh), -1)
    out = (att @ v).permute(0, 2, 3, 1, 4).reshape(B, T, C)
    return (out @ p[key + ".to_out.weight"].T).transpose(1, 2) + x


def encoder(x, p, c):
    d, groups_on = c["encoder_dim"], c["depthwise"]
    key = "encoder.block.layers"
    x = conv(x, p, f"{key}.0", padding=3)
    i = 0
    for s in c["encoder_rates"]:
        i += 1
        d *= 2
        b = f"{key}.{i}.block.layers"
        for j, dil in enumerate((1, 3, 9)):
            x = residual_unit(x, p, f"{b}.{j}", dil, d // 2 if groups_on else 1)
        x = snake(x, p, f"{b}.3")
        x = conv(x, p, f"{b}.4", stride=s, padding=math.ceil(s / 2))
    if c.get("attn_window_size"):
        i += 1
        x = local_mha(x, p, f"{key}.{i}", c["attn_window_size"])
    return conv(x, p, f"{key}.{i + 1}", padding=3, groups=d if groups_on else 1)


def decoder(x, p, c, noises):
    key, ch, dw = "decoder.model.layers", c["decoder_dim"], c["depthwise"]
    latent = x.shape[1]
    if dw:
        x = conv(x, p, f"{key}.0", padding=3, groups=latent)
        x = conv(x, p, f"{key}.1")
        i = 2
    else:
        x = conv(x, p, f"{key}.0", padding=3)
        i = 1
    if c.get("attn_window_size"):
        x = local_mha(x, p, f"{key}.{i}", c["attn_window_size"])
        i += 1
    width = ch
    for s in c["decoder_rates"]:
        out = width // 2
        b = f"{key}.{i}.block.layers"
        x = snake(x, p, f"{b}.0")
        x = conv_t(x, p, f"{b}.1", s, math.ceil(s / 2), s % 2)
        j = 2
        if c["noise"]:
            n = noises.pop(0)
            x = x + n * conv(x, p, f"{b}.2.linear")
            j = 3
        for dil in (1, 3, 9):
            x = residual_unit(x, p, f"{b}.{j}", dil, out if dw else 1)
            j += 1
        width = out
        i += 1
    x = snake(x, p, f"{key}.{i}")
    return torch.tanh(conv(x, p, f"{key}.{i + 1}", padding=3))


def l2(x):
    return x / x.pow(2).sum(1, keepdim=True).sqrt().clamp_min(1e-12)


def quantize(z, p, c):
    out, residual, codes = torch.zeros_like(z), z, []
    for i, s in enumerate(c["vq_strides"]):
        key = f"quantizer.quantizers.{i}"
        r = F.avg_pool1d(residual, s, s) if s > 1 else residual
        ze = conv(r, p, key + ".in_proj")
        B, D, T = ze.shape
        e = l2(ze.transpose(1, 2).reshape(B * T, D))
        cb = l2(p[key + ".codebook.weight"])
        sim = e @ cb.T
        top = sim.topk(2, -1).values
        if (2 * (top[:, 0] - top[:, 1])).min() < 1e-3:
            raise Margin()
        idx = sim.argmax(-1).reshape(B, T)
        zq = conv(p[key + ".codebook.weight"][idx].transpose(1, 2), p, key + ".out_proj")
        zq = zq.repeat_interleave(s, -1)
        out, residual = out + zq, residual - zq
        codes.append(idx)
    return out, codes


def from_codes(codes, p, c):
    out = 0
    for i, s in enumerate(c["vq_strides"]):
        key = f"quantizer.quantizers.{i}"
        zq = conv(p[key + ".codebook.weight"][codes[i]].transpose(1, 2), p, key + ".out_proj")
        out = out + zq.repeat_interleave(s, -1)
    return out


def pad(x, c):
    hop = int(np.prod(c["encoder_rates"]))
    m = 1
    for s in c["vq_strides"] + ([c["attn_window_size"]] if c.get("attn_window_size") else []):
        m = m * s // math.gcd(m, s)
    d = hop * m
    L = x.shape[-1]
    return F.pad(x, (0, math.ceil(L / d) * d - L))


# ---- checkpoint ----

def make_params(c, gen):
    p = {}

    def r(*shape, s=1.0):
        return torch.randn(*shape, generator=gen) * s

    def add_conv(key, cin, cout, k, groups=1, bias=True):
        p[key + ".weight_g"] = 0.5 + r(cout, 1, 1, s=0.1).abs()
        p[key + ".weight_v"] = r(cout, k, cin // groups)
        if bias:
            p[key + ".bias"] = r(cout, s=0.1)

    def add_snake(key, ch):
        p[key + ".alpha"] = 1.0 + r(1, ch, 1, s=0.2)

    def add_ru(key, ch, groups):
        add_snake(key + ".block.layers.0", ch)
        add_conv(key + ".block.layers.1", ch, ch, 7, groups)
        add_snake(key + ".block.layers.2", ch)
        add_conv(key + ".block.layers.3", ch, ch, 1)

    def add_mha(key, dim):
        p[key + ".norm.weight"] = 1 + r(dim, s=0.1)
        p[key + ".norm.bias"] = r(dim, s=0.1)
        p[key + ".to_qkv.weight"] = r(3 * dim, dim, s=1 / math.sqrt(dim))
        p[key + ".rel_pos.inv_freq"] = 1.0 / (10000 ** (torch.arange(0, 64, 2, dtype=torch.float64) / 64))
        p[key + ".to_out.weight"] = r(dim, dim, s=1 / math.sqrt(dim))

    dw = c["depthwise"]
    d = c["encoder_dim"]
    key = "encoder.block.layers"
    add_conv(f"{key}.0", 1, d, 7)
    i = 0
    for s in c["encoder_rates"]:
        i += 1
        d *= 2
        b = f"{key}.{i}.block.layers"
        for j in range(3):
            add_ru(f"{b}.{j}", d // 2, d // 2 if dw else 1)
        add_snake(f"{b}.3", d // 2)
        add_conv(f"{b}.4", d // 2, d, 2 * s)
    if c.get("attn_window_size"):
        i += 1
        add_mha(f"{key}.{i}", d)
    add_conv(f"{key}.{i + 1}", d, d, 7, d if dw else 1)
    latent = c.get("latent_dim", d)

    for q in range(len(c["vq_strides"])):
        k = f"quantizer.quantizers.{q}"
        add_conv(k + ".in_proj", latent, c["codebook_dim"], 1)
        add_conv(k + ".out_proj", c["codebook_dim"], latent, 1)
        p[k + ".codebook.weight"] = r(c["codebook_size"], c["codebook_dim"])

    key, ch = "decoder.model.layers", c["decoder_dim"]
    if dw:
        add_conv(f"{key}.0", latent, latent, 7, latent)
        add_conv(f"{key}.1", latent, ch, 1)
        i = 2
    else:
        add_conv(f"{key}.0", latent, ch, 7)
        i = 1
    if c.get("attn_window_size"):
        add_mha(f"{key}.{i}", ch)
        i += 1
    width = ch
    for s in c["decoder_rates"]:
        out = width // 2
        b = f"{key}.{i}.block.layers"
        add_snake(f"{b}.0", width)
        p[f"{b}.1.weight_g"] = 0.5 + r(width, 1, 1, s=0.1).abs()
        p[f"{b}.1.weight_v"] = r(width, 2 * s, out)
        p[f"{b}.1.bias"] = r(out, s=0.1)
        j = 2
        if c["noise"]:
            add_conv(f"{b}.2.linear", out, out, 1, bias=False)
            j = 3
        for _ in range(3):
            add_ru(f"{b}.{j}", out, out if dw else 1)
            j += 1
        width = out
        i += 1
    add_snake(f"{key}.{i}", width)
    add_conv(f"{key}.{i + 1}", width, 1, 7)
    return {k: torch.from_numpy(v.numpy().astype(np.float32).astype(np.float64)) for k, v in p.items()}






def decode_folder(folder, codes, noises):
    """The waveform of `codes` (list of [B, n] arrays) through the decoder of `folder`."""
    c = json.load(open(os.path.join(folder, "config.json")))
    p = {k: v.double() for k, v in read_safetensors(os.path.join(folder, "model.safetensors")).items()}
    codes = [torch.from_numpy(np.asarray(a).astype(np.int64)) for a in codes]
    noises = [torch.from_numpy(np.asarray(n, dtype=np.float64)) for n in noises]
    return decoder(from_codes(codes, p, c), p, c, noises).numpy()


def build(name, c, out):
    gen = torch.Generator().manual_seed(sum(map(ord, name)))
    x = (torch.randn(2, 1, 60, generator=gen) * 0.3).float().double()
    for _ in range(200):
        p = make_params(c, gen)
        xp = pad(x, c)
        z = encoder(xp, p, c)
        try:
            zq, codes = quantize(z, p, c)
            break
        except Margin:
            continue
    else:
        raise SystemExit(f"{name}: no weights with clear code choices")
    expected = {"audio": x, "padded": xp, "latent": z, "quantized": zq}
    for i, k in enumerate(codes):
        expected[f"codes_{i}"] = k
    if not c["noise"]:
        y = decoder(from_codes(codes, p, c), p, c, [])
        expected["decoded"] = y
    folder = os.path.join(out, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(c, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), p)
    write_safetensors(os.path.join(out, name + "_expected.safetensors"), expected)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, c in VARIANTS.items():
        build(name, c, out)


if __name__ == "__main__":
    main()
