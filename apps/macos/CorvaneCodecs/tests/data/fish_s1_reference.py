#!/usr/bin/env python3
"""Tiny Fish S1 DAC checkpoints in the source framework's naming, and their expected outputs.

Plain torch (float64) from the codec's description: causal and centred weight-normalised
convolutions, Snake, residual units, the windowed causal transformer (RMS norm, adjacent-pair
rotary positions, gated feed-forward, layer scale), ConvNeXt stages, the semantic and residual
cosine-search quantizers, the length fix and the frame-length trims. Weights are drawn again
until every nearest-code choice wins by more than 1e-3.

usage: fish_s1_reference.py OUT_DIR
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

BASE = {
    "encoder_dim": 4, "encoder_rates": [2, 2], "latent_dim": 16, "decoder_dim": 16,
    "decoder_rates": [2, 2], "n_codebooks": 3, "codebook_size": 16, "codebook_dim": 4,
    "semantic_codebook_size": 32, "quantizer_dropout": 0.5, "downsample_factor": [2, 2],
    "sample_rate": 800, "causal": True, "encoder_transformer_layers": [0, 1],
    "decoder_transformer_layers": [0, 0], "quantizer_transformer_block_size": 64,
    "quantizer_transformer_layers": 1, "quantizer_transformer_heads": 2,
    "quantizer_transformer_dim": 16, "quantizer_transformer_intermediate_size": 32,
    "quantizer_transformer_head_dim": 8, "quantizer_window_size": 4,
    "transformer_block_size": 256, "transformer_head_dim": 8, "transformer_norm_eps": 1e-5,
    "transformer_rope_base": 10000.0,
}


def camel(key):
    parts = [p for p in key.split("_") if p]
    return parts[0] + "".join(p[0].upper() + p[1:] for p in parts[1:])


# The default build's rates, factors, codebook count, rate and windows at narrow widths, so that
# one second at 44.1 kHz runs through the real frame rules in a moment.
RELEASE_STRIDES = dict(
    BASE, encoder_dim=2, encoder_rates=[2, 4, 8, 8], latent_dim=8, decoder_dim=16, decoder_rates=[8, 8, 4, 2],
    n_codebooks=9, semantic_codebook_size=16, sample_rate=44100, encoder_transformer_layers=[0, 0, 0, 1],
    decoder_transformer_layers=[4, 0, 0, 0], quantizer_transformer_block_size=4096, quantizer_transformer_heads=1,
    quantizer_transformer_dim=8, quantizer_transformer_intermediate_size=16, quantizer_window_size=128,
    transformer_block_size=16384)

# (folder, config written as, weights file, configuration, audio [batch, samples])
VARIANTS = [
    ("snake", "snake", "model.safetensors", dict(BASE), (2, 100)),
    ("camel", "camel", "codec.safetensors", dict(BASE, quantizer_transformer_dim=32), (2, 100)),
    ("noncausal", "snake", "pytorch_model.safetensors", dict(BASE, causal=False), (2, 100)),
    ("release_strides", "snake", "model.safetensors", RELEASE_STRIDES, (1, 44100)),
]


class Margin(Exception):
    pass


def wn(p, key):
    g, v = p[key + "parametrizations.weight.original0"], p[key + "parametrizations.weight.original1"]
    return g * v / (v.pow(2).sum(tuple(range(1, v.dim())), keepdim=True).sqrt() + 1e-12)


def causal_pad(x, span, stride):
    pad = span - stride
    L = x.shape[-1]
    n = (L - span + pad) / stride + 1
    extra = max(0, (math.ceil(n) - 1) * stride + (span - pad) - L)
    return F.pad(x, (pad, extra))


def conv(x, p, key, c, k, stride=1, dilation=1):
    """A weight-normalised convolution of the encoder and decoder stacks."""
    if c["causal"]:
        w = wn(p, key + ".conv.")
        span = (k - 1) * dilation + 1
        return F.conv1d(causal_pad(x, span, stride), w, p[key + ".conv.bias"], stride=stride, dilation=dilation)
    w = wn(p, key + ".")
    return F.conv1d(x, w, p[key + ".bias"], stride=stride, padding=((k - 1) * dilation) // 2 if stride == 1 else math.ceil(stride / 2), dilation=dilation)


def conv_t(x, p, key, c, stride):
    k = 2 * stride
    if c["causal"]:
        w = wn(p, key + ".conv.")
        y = F.conv_transpose1d(x, w, p[key + ".conv.bias"], stride=stride, output_padding=1 if stride > 1 else 0)
        return y[..., : y.shape[-1] - (k - stride)]
    w = wn(p, key + ".")
    return F.conv_transpose1d(x, w, p[key + ".bias"], stride=stride, padding=math.ceil(stride / 2),
                              output_padding=1 if stride > 1 else 0)


def snake(x, p, key):
    a = p[key + ".alpha"]
    return x + torch.sin(a * x) ** 2 / (a + 1e-9)


def residual_unit(x, p, key, c, dilation):
    y = snake(x, p, key + ".block.0")
    y = conv(y, p, key + ".block.1", c, 7, dilation=dilation)
    y = snake(y, p, key + ".block.2")
    y = conv(y, p, key + ".block.3", c, 1)
    return x + y


def rms(x, w, eps):
    return x / torch.sqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def rope(x, base):
    B, T, H, D = x.shape
    freqs = (1.0 / torch.tensor(base, dtype=torch.float32) ** (torch.arange(0, D, 2, dtype=torch.float32) / D)).double()
    ang = torch.outer(torch.arange(T, dtype=torch.float64), freqs)
    c, s = ang.cos()[None, :, None, :], ang.sin()[None, :, None, :]
    a, b = x[..., 0::2], x[..., 1::2]
    return torch.stack([a * c - b * s, b * c + a * s], -1).reshape(x.shape)


def transformer(x, p, key, args, window):
    """Windowed causal transformer over channels-first x."""
    h = x.transpose(1, 2)
    if key + ".input_proj.weight" in p:
        h = h @ p[key + ".input_proj.weight"].T + p[key + ".input_proj.bias"]
    T = h.shape[1]
    i = torch.arange(T)
    allowed = (i[None, :] <= i[:, None]) & (i[None, :] >= i[:, None] - window + 1)
    mask = torch.where(allowed, 0.0, -1e9)
    nh, hd, eps = args["heads"], args["head_dim"], args["eps"]
    for n in range(args["layers"]):
        L = f"{key}.layers.{n}."
        a = rms(h, p[L + "attention_norm.weight"], eps)
        qkv = a @ p[L + "attention.wqkv.weight"].T
        q, k, v = qkv.split([nh * hd, nh * hd, nh * hd], -1)
        q, k, v = (t.reshape(t.shape[0], T, nh, hd) for t in (q, k, v))
        q, k = rope(q, args["base"]), rope(k, args["base"])
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd) + mask, -1) @ v
        att = att.transpose(1, 2).reshape(h.shape[0], T, nh * hd) @ p[L + "attention.wo.weight"].T
        h = h + att * p[L + "attention_layer_scale.gamma"]
        f = rms(h, p[L + "ffn_norm.weight"], eps)
        f = (F.silu(f @ p[L + "feed_forward.w1.weight"].T) * (f @ p[L + "feed_forward.w3.weight"].T)) @ p[L + "feed_forward.w2.weight"].T
        h = h + f * p[L + "ffn_layer_scale.gamma"]
    h = rms(h, p[key + ".norm.weight"], eps)
    if key + ".output_proj.weight" in p:
        h = h @ p[key + ".output_proj.weight"].T + p[key + ".output_proj.bias"]
    return h.transpose(1, 2)


def convnext(x, p, key):
    dim = x.shape[1]
    y = F.conv1d(causal_pad(x, 7, 1), p[key + ".dwconv.conv.weight"], p[key + ".dwconv.conv.bias"], groups=dim)
    y = y.transpose(1, 2)
    y = F.layer_norm(y, (dim,), p[key + ".norm.weight"], p[key + ".norm.bias"], 1e-6)
    y = y @ p[key + ".pwconv1.weight"].T + p[key + ".pwconv1.bias"]
    y = 0.5 * y * (1 + torch.erf(y / math.sqrt(2)))
    y = (y @ p[key + ".pwconv2.weight"].T + p[key + ".pwconv2.bias"]) * p[key + ".gamma"]
    return x + y.transpose(1, 2)


def encoder(x, p, c):
    x = conv(x, p, "encoder.block.0", c, 7)
    for i, (s, n) in enumerate(zip(c["encoder_rates"], c["encoder_transformer_layers"])):
        key = f"encoder.block.{i + 1}.block"
        for j, d in enumerate((1, 3, 9)):
            x = residual_unit(x, p, f"{key}.{j}", c, d)
        x = snake(x, p, f"{key}.3")
        x = conv(x, p, f"{key}.4", c, 2 * s, stride=s)
        if n:
            dim = x.shape[1]
            x = transformer(x, p, f"{key}.5", {"heads": 1 if dim < 128 else dim // 64, "head_dim": c["transformer_head_dim"],
                                               "eps": c["transformer_norm_eps"], "base": c["transformer_rope_base"], "layers": n}, 512)
    n = len(c["encoder_rates"])
    x = snake(x, p, f"encoder.block.{n + 1}")
    return conv(x, p, f"encoder.block.{n + 2}", c, 3)


def decoder(x, p, c):
    x = conv(x, p, "decoder.model.0", c, 7)
    for i, s in enumerate(c["decoder_rates"]):
        key = f"decoder.model.{i + 1}.block"
        x = snake(x, p, f"{key}.0")
        x = conv_t(x, p, f"{key}.1", c, s)
        for j, d in enumerate((1, 3, 9)):
            x = residual_unit(x, p, f"{key}.{j + 2}", c, d)
    n = len(c["decoder_rates"])
    x = snake(x, p, f"decoder.model.{n + 1}")
    return torch.tanh(conv(x, p, f"decoder.model.{n + 2}", c, 7))


def qargs(c):
    return {"heads": c["quantizer_transformer_heads"], "head_dim": c["quantizer_transformer_head_dim"],
            "eps": c["transformer_norm_eps"], "base": c["transformer_rope_base"],
            "layers": c["quantizer_transformer_layers"]}


def wn_linear(x, p, key):
    return F.conv1d(x, wn(p, key + "."), p[key + ".bias"])


def unit(x):
    return x / x.pow(2).sum(1, keepdim=True).sqrt().clamp_min(1e-12)


def chain(z, p, key, n):
    zq, residual, codes = torch.zeros_like(z), z, []
    for i in range(n):
        k = f"{key}.quantizers.{i}"
        ze = wn_linear(residual, p, k + ".in_proj")
        B, D, T = ze.shape
        e = unit(ze.transpose(1, 2).reshape(B * T, D))
        cb = p[k + ".codebook.weight"]
        sim = e @ unit(cb).T
        top = sim.topk(2, -1).values
        if (2 * (top[:, 0] - top[:, 1])).min() < 1e-3:
            raise Margin()
        idx = sim.argmax(-1).reshape(B, T)
        out = wn_linear(cb[idx].transpose(1, 2), p, k + ".out_proj")
        zq, residual = zq + out, residual - out
        codes.append(idx)
    return zq, codes


def from_codes(codes, p, key):
    z = 0
    for i in range(codes.shape[1]):
        k = f"{key}.quantizers.{i}"
        z = z + wn_linear(p[k + ".codebook.weight"][codes[:, i]].transpose(1, 2), p, k + ".out_proj")
    return z


def upsample(z, p, c):
    z = transformer(z, p, "quantizer.post_module", qargs(c), c["quantizer_window_size"])
    for j, f in enumerate(reversed(c["downsample_factor"])):
        key = f"quantizer.upsample.{j}"
        y = F.conv_transpose1d(z, p[key + ".0.conv.weight"], p[key + ".0.conv.bias"], stride=f, output_padding=1 if f > 1 else 0)
        z = convnext(y[..., : y.shape[-1] - (f - f)], p, key + ".1")
    return z


def quantize(z, p, c):
    T0 = z.shape[-1]
    for i, f in enumerate(c["downsample_factor"]):
        key = f"quantizer.downsample.{i}"
        z = F.conv1d(causal_pad(z, f, f), p[key + ".0.conv.weight"], p[key + ".0.conv.bias"], stride=f)
        z = convnext(z, p, key + ".1")
    z = transformer(z, p, "quantizer.pre_module", qargs(c), c["quantizer_window_size"])
    zs, cs = chain(z, p, "quantizer.semantic_quantizer", 1)
    zr, cr = chain(z - zs, p, "quantizer.quantizer", c["n_codebooks"])
    zq = upsample(zs + zr, p, c)
    L = zq.shape[-1]
    zq = F.pad(zq, (T0 - L, 0)) if L < T0 else zq[..., L - T0:]
    return zq, torch.stack(cs + cr, 1), zs + zr


# ---- checkpoint in the source naming ----

def make_params(c, gen):
    p = {}

    def r(*shape, s=1.0):
        return torch.randn(*shape, generator=gen) * s

    def wn_conv(key, cin, cout, k, causal, transposed=False):
        pre = key + (".conv." if causal else ".")
        first = cin if transposed else cout
        shape = (cin, cout, k) if transposed else (cout, cin, k)
        p[pre + "parametrizations.weight.original0"] = 0.5 + r(first, 1, 1, s=0.1).abs()
        p[pre + "parametrizations.weight.original1"] = r(*shape)
        p[pre + "bias"] = r(cout, s=0.1)

    def add_snake(key, ch):
        p[key + ".alpha"] = 1.0 + r(1, ch, 1, s=0.2)

    def add_ru(key, ch, causal):
        add_snake(key + ".block.0", ch)
        wn_conv(key + ".block.1", ch, ch, 7, causal)
        add_snake(key + ".block.2", ch)
        wn_conv(key + ".block.3", ch, ch, 1, causal)

    def add_transformer(key, dim, inner, heads, hd, inter, layers):
        if dim != inner:
            p[key + ".input_proj.weight"] = r(inner, dim, s=1 / math.sqrt(dim))
            p[key + ".input_proj.bias"] = r(inner, s=0.1)
            p[key + ".output_proj.weight"] = r(dim, inner, s=1 / math.sqrt(inner))
            p[key + ".output_proj.bias"] = r(dim, s=0.1)
        for n in range(layers):
            L = f"{key}.layers.{n}."
            p[L + "attention.wqkv.weight"] = r(3 * heads * hd, inner, s=1 / math.sqrt(inner))
            p[L + "attention.wo.weight"] = r(inner, heads * hd, s=1 / math.sqrt(heads * hd))
            p[L + "feed_forward.w1.weight"] = r(inter, inner, s=1 / math.sqrt(inner))
            p[L + "feed_forward.w3.weight"] = r(inter, inner, s=1 / math.sqrt(inner))
            p[L + "feed_forward.w2.weight"] = r(inner, inter, s=1 / math.sqrt(inter))
            p[L + "attention_norm.weight"] = 1 + r(inner, s=0.1)
            p[L + "ffn_norm.weight"] = 1 + r(inner, s=0.1)
            p[L + "attention_layer_scale.gamma"] = 0.5 + r(inner, s=0.1)
            p[L + "ffn_layer_scale.gamma"] = 0.5 + r(inner, s=0.1)
        p[key + ".norm.weight"] = 1 + r(inner, s=0.1)
        p[key + ".causal_mask"] = torch.ones(4, 4)

    def add_convnext(key, dim):
        p[key + ".dwconv.conv.weight"] = r(dim, 1, 7, s=0.3)
        p[key + ".dwconv.conv.bias"] = r(dim, s=0.1)
        p[key + ".norm.weight"] = 1 + r(dim, s=0.1)
        p[key + ".norm.bias"] = r(dim, s=0.1)
        p[key + ".pwconv1.weight"] = r(4 * dim, dim, s=1 / math.sqrt(dim))
        p[key + ".pwconv1.bias"] = r(4 * dim, s=0.1)
        p[key + ".pwconv2.weight"] = r(dim, 4 * dim, s=1 / math.sqrt(4 * dim))
        p[key + ".pwconv2.bias"] = r(dim, s=0.1)
        p[key + ".gamma"] = 0.5 + r(dim, s=0.1)

    causal = c["causal"]
    d = c["encoder_dim"]
    wn_conv("encoder.block.0", 1, d, 7, causal)
    for i, (s, n) in enumerate(zip(c["encoder_rates"], c["encoder_transformer_layers"])):
        key = f"encoder.block.{i + 1}.block"
        d *= 2
        for j in range(3):
            add_ru(f"{key}.{j}", d // 2, causal)
        add_snake(f"{key}.3", d // 2)
        wn_conv(f"{key}.4", d // 2, d, 2 * s, causal)
        if n:
            inter = 3 * d
            inter = inter if inter % 256 == 0 else inter - inter % 256 + 256
            add_transformer(f"{key}.5", d, d, 1 if d < 128 else d // 64, c["transformer_head_dim"], inter, n)
    n = len(c["encoder_rates"])
    add_snake(f"encoder.block.{n + 1}", d)
    wn_conv(f"encoder.block.{n + 2}", d, c["latent_dim"], 3, causal)

    lat = c["latent_dim"]
    for i, f in enumerate(c["downsample_factor"]):
        key = f"quantizer.downsample.{i}"
        p[key + ".0.conv.weight"] = r(lat, lat, f, s=1 / math.sqrt(lat * f))
        p[key + ".0.conv.bias"] = r(lat, s=0.1)
        add_convnext(key + ".1", lat)
    for j, f in enumerate(reversed(c["downsample_factor"])):
        key = f"quantizer.upsample.{j}"
        p[key + ".0.conv.weight"] = r(lat, lat, f, s=1 / math.sqrt(lat * f))
        p[key + ".0.conv.bias"] = r(lat, s=0.1)
        add_convnext(key + ".1", lat)
    for name in ("pre_module", "post_module"):
        add_transformer(f"quantizer.{name}", lat, c["quantizer_transformer_dim"], c["quantizer_transformer_heads"],
                        c["quantizer_transformer_head_dim"], c["quantizer_transformer_intermediate_size"],
                        c["quantizer_transformer_layers"])
    for chain_key, count, size in (("semantic_quantizer", 1, c["semantic_codebook_size"]),
                                   ("quantizer", c["n_codebooks"], c["codebook_size"])):
        for q in range(count):
            key = f"quantizer.{chain_key}.quantizers.{q}"
            wn_conv(key + ".in_proj", lat, c["codebook_dim"], 1, False)
            wn_conv(key + ".out_proj", c["codebook_dim"], lat, 1, False)
            p[key + ".codebook.weight"] = r(size, c["codebook_dim"])

    ch = c["decoder_dim"]
    wn_conv("decoder.model.0", lat, ch, 7, causal)
    for i, s in enumerate(c["decoder_rates"]):
        key = f"decoder.model.{i + 1}.block"
        add_snake(f"{key}.0", ch)
        wn_conv(f"{key}.1", ch, ch // 2, 2 * s, causal, transposed=True)
        for j in range(3):
            add_ru(f"{key}.{j + 2}", ch // 2, causal)
        ch //= 2
    n = len(c["decoder_rates"])
    add_snake(f"decoder.model.{n + 1}", ch)
    wn_conv(f"decoder.model.{n + 2}", ch, 1, 7, causal)
    return {k: torch.from_numpy(v.numpy().astype(np.float32).astype(np.float64)) for k, v in p.items()}




def build(name, style, weights_file, c, shape, out):
    gen = torch.Generator().manual_seed(sum(map(ord, name)))
    batch, samples = shape
    x = (torch.randn(batch, 1, samples, generator=gen) * 0.3).float().double()
    hop = int(np.prod(c["encoder_rates"]))
    frame = hop * int(np.prod(c["downsample_factor"]))
    xp = F.pad(x, (0, math.ceil(samples / frame) * frame - samples))
    for _ in range(200):
        p = make_params(c, gen)
        try:
            z = encoder(xp, p, c)
            zq, codes, zcode = quantize(z, p, c)
            break
        except Margin:
            continue
    else:
        raise SystemExit(f"{name}: no weights with clear code choices")
    F_ = codes.shape[-1]
    latent = from_codes(codes[:, :1], p, "quantizer.semantic_quantizer") + from_codes(codes[:, 1:], p, "quantizer.quantizer")
    audio = decoder(upsample(latent, p, c), p, c)
    decoded = audio[..., : F_ * frame]
    expected = {"audio": x, "latent": z, "codes": codes, "quantized": zq, "zq": latent, "decoded": decoded}
    folder = os.path.join(out, name)
    os.makedirs(folder)
    cfg = c if style == "snake" else {camel(k): v for k, v in c.items()}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_safetensors(os.path.join(folder, weights_file), p)
    write_safetensors(os.path.join(out, name + "_expected.safetensors"), expected)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, style, weights_file, c, shape in VARIANTS:
        build(name, style, weights_file, c, shape, out)


if __name__ == "__main__":
    main()
