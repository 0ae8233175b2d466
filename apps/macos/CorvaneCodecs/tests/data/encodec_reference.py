#!/usr/bin/env python3
"""Tiny Encodec model folders with random weights, and their expected outputs.

The codec below is plain torch (float64) written from the codec's description: padded
convolutions, trimmed transposed convolutions, LSTMs with a skip, residual blocks, the residual
vector quantizer, chunking with RMS scales and the triangular overlap-add. Weights are drawn again
until every nearest-code choice wins by more than 1e-3, so float32 rounding cannot flip a code.

usage: encodec_reference.py OUT_DIR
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
    "num_filters": 4, "upsampling_ratios": [4, 2], "hidden_size": 16, "codebook_dim": 16,
    "codebook_size": 32, "num_lstm_layers": 1, "sampling_rate": 800,
    "target_bandwidths": [0.5, 1.0, 2.0, 4.0],
}
DEFAULTS = {
    "audio_channels": 1, "num_filters": 32, "kernel_size": 7, "num_residual_layers": 1,
    "dilation_growth_rate": 2, "codebook_size": 1024, "codebook_dim": 128, "hidden_size": 128,
    "num_lstm_layers": 2, "residual_kernel_size": 3, "use_causal_conv": True, "normalize": False,
    "pad_mode": "reflect", "norm_type": "weight_norm", "last_kernel_size": 7,
    "trim_right_ratio": 1.0, "compress": 2, "upsampling_ratios": [8, 5, 4, 2],
    "target_bandwidths": [1.5, 3.0, 6.0, 12.0, 24.0], "sampling_rate": 24000,
    "chunk_length_s": None, "overlap": None, "use_conv_shortcut": True,
}
VARIANTS = {
    "small": dict(BASE, chunk_length_s=None, overlap=None),
    "chunked": dict(BASE, audio_channels=2, chunk_length_s=0.1, overlap=0.25, normalize=True),
    "groupnorm": dict(BASE, norm_type="time_group_norm", use_conv_shortcut=False,
                      use_causal_conv=False, pad_mode="constant", num_residual_layers=2),
}


def full(cfg):
    c = dict(DEFAULTS)
    c.update(cfg)
    return c


def f32(v):
    return np.float32(v)


# ---- layers over channels-last [B, T, C] ----

def pad1d(x, left, right, mode):
    if mode != "reflect":
        return F.pad(x.transpose(1, 2), (max(left, 0), max(right, 0))).transpose(1, 2)
    T = x.shape[1]
    idx = [min(T - 1, k) for k in range(left, 0, -1)] + list(range(T))
    idx += [max(0, T - 2 - j) for j in range(right)]
    return x[:, idx, :]


def group_norm(y, p, key):
    if key + ".norm.weight" not in p:
        return y
    return F.group_norm(y.transpose(1, 2), 1, p[key + ".norm.weight"], p[key + ".norm.bias"],
                        1e-5).transpose(1, 2)


def conv(x, p, key, c, stride=1, dilation=1):
    w, b = p[key + ".conv.weight"], p[key + ".conv.bias"]  # [out, k, in]
    k = w.shape[1]
    keff = (k - 1) * dilation + 1
    total = keff - stride
    n = int(np.ceil(f32(x.shape[1] - keff + total) / f32(stride) + f32(1)))
    extra = max(0, (n - 1) * stride + keff - total - x.shape[1])
    if c["use_causal_conv"]:
        left, right = total, extra
    else:
        right = total // 2
        left, right = total - right, right + extra
    x = pad1d(x, left, right, c["pad_mode"])
    y = F.conv1d(x.transpose(1, 2), w.permute(0, 2, 1), b, stride=stride, dilation=dilation)
    return group_norm(y.transpose(1, 2), p, key)


def conv_transpose(x, p, key, c, stride):
    w, b = p[key + ".conv.weight"], p[key + ".conv.bias"]  # [out, k, in]
    k = w.shape[1]
    y = F.conv_transpose1d(x.transpose(1, 2), w.permute(2, 0, 1), b, stride=stride).transpose(1, 2)
    y = group_norm(y, p, key)
    total = k - stride
    if c["use_causal_conv"]:
        right = int(np.ceil(f32(c["trim_right_ratio"]) * f32(total)))
    else:
        right = total // 2
    left = total - right
    end = y.shape[1] - right
    return y if left >= end else y[:, left:end, :]


def lstm_block(x, p, key, c):
    y = x
    for i in range(c["num_lstm_layers"]):
        wx, wh, bias = (p[f"{key}.lstm.{i}.{n}"] for n in ("Wx", "Wh", "bias"))
        H = wh.shape[1]
        xp = y @ wx.T + bias
        h = torch.zeros(x.shape[0], H)
        cell = torch.zeros(x.shape[0], H)
        out = []
        for t in range(x.shape[1]):
            g = xp[:, t] + h @ wh.T
            i_, f_, u, o = g[:, :H], g[:, H:2 * H], g[:, 2 * H:3 * H], g[:, 3 * H:]
            cell = torch.sigmoid(f_) * cell + torch.sigmoid(i_) * torch.tanh(u)
            h = torch.sigmoid(o) * torch.tanh(cell)
            out.append(h)
        y = torch.stack(out, 1)
    return y + x


def elu(x):
    return torch.where(x > 0, x, torch.expm1(x))


def resnet(x, p, key, c, dilation):
    y = conv(elu(x), p, key + ".block.1", c, 1, dilation)
    y = conv(elu(y), p, key + ".block.3", c, 1, 1)
    skip = conv(x, p, key + ".shortcut", c) if c["use_conv_shortcut"] else x
    return skip + y


def encoder(x, p, c):
    N, g = c["num_residual_layers"], c["dilation_growth_rate"]
    i = 0
    x = conv(x, p, f"encoder.layers.{i}", c)
    for r in reversed(c["upsampling_ratios"]):
        for j in range(N):
            i += 1
            x = resnet(x, p, f"encoder.layers.{i}", c, g ** j)
        i += 2
        x = conv(elu(x), p, f"encoder.layers.{i}", c, r)
    i += 1
    x = lstm_block(x, p, f"encoder.layers.{i}", c)
    i += 2
    return conv(elu(x), p, f"encoder.layers.{i}", c)


def decoder(x, p, c):
    N, g = c["num_residual_layers"], c["dilation_growth_rate"]
    x = conv(x, p, "decoder.layers.0", c)
    x = lstm_block(x, p, "decoder.layers.1", c)
    i = 1
    for r in c["upsampling_ratios"]:
        i += 2
        x = conv_transpose(elu(x), p, f"decoder.layers.{i}", c, r)
        for j in range(N):
            i += 1
            x = resnet(x, p, f"decoder.layers.{i}", c, g ** j)
    i += 2
    return conv(elu(x), p, f"decoder.layers.{i}", c)


def frame_rate(c):
    hop = int(np.prod(c["upsampling_ratios"])) if c["upsampling_ratios"] else 1
    return int(math.ceil(f32(c["sampling_rate"]) / f32(hop)))


def num_quantizers(c):
    b = max(c["target_bandwidths"]) if c["target_bandwidths"] else 24.0
    return int(f32(b) * f32(1000) / f32(frame_rate(c) * 10))


def levels_for(c, bandwidth):
    per = f32(np.log2(f32(c["codebook_size"]))) * f32(frame_rate(c))
    return max(1, int(np.floor(f32(bandwidth) * f32(1000) / per)))


class Margin(Exception):
    pass


def quantize(latent, p, c, bandwidth):
    res = latent
    codes = []
    for i in range(levels_for(c, bandwidth)):
        e = p[f"quantizer.layers.{i}.codebook.embed"]
        d = ((res[..., None, :] - e) ** 2).sum(-1)  # [B, T, K]
        best = d.topk(2, dim=-1, largest=False).values
        if (best[..., 1] - best[..., 0]).min() < 1e-3:
            raise Margin()
        k = d.argmin(-1)
        codes.append(k)
        res = res - e[k]
    return torch.stack(codes, 1)


def dequantize(codes, p):
    return sum(p[f"quantizer.layers.{i}.codebook.embed"][codes[:, i]] for i in range(codes.shape[1]))


def chunk_geometry(c, T):
    if c["chunk_length_s"] is None:
        return T, T
    L = int(f32(c["chunk_length_s"]) * f32(c["sampling_rate"]))
    if c["overlap"] is None:
        return L, T
    return L, max(1, int((f32(1) - f32(c["overlap"])) * f32(L)))


def encode(audio, mask, p, c, bandwidth):
    T = audio.shape[1]
    L, S = chunk_geometry(c, T)
    codes, scales = [], []
    offset = 0
    while offset < T - (L - S):
        chunk, m = audio[:, offset:offset + L], mask[:, offset:offset + L]
        scale = None
        if c["normalize"]:
            chunk = chunk * m[..., None]
            mono = chunk.mean(2, keepdim=True)
            scale = mono.pow(2).mean(1, keepdim=True).sqrt() + 1e-8
            chunk = chunk / scale
        codes.append(quantize(encoder(chunk, p, c), p, c, bandwidth))
        scales.append(scale)
        offset += S
    return torch.stack(codes, 0), scales


def overlap_add(frames, stride):
    T = frames[0].shape[1]
    u = torch.arange(1, T + 1) / (T + 1)
    w = 0.5 - (u - 0.5).abs()
    total = stride * (len(frames) - 1) + frames[-1].shape[1]
    out = torch.zeros(frames[0].shape[0], total, frames[0].shape[2])
    sw = torch.zeros(total)
    for k, f in enumerate(frames):
        t = f.shape[1]
        out[:, k * stride:k * stride + t] += w[:t, None] * f
        sw[k * stride:k * stride + t] += w[:t]
    return out / torch.where(sw == 0, torch.ones_like(sw), sw)[None, :, None]


def decode(codes, scales, p, c):
    frames = []
    for i in range(codes.shape[0]):
        a = decoder(dequantize(codes[i], p), p, c)
        frames.append(a * scales[i] if scales[i] is not None else a)
    if c["chunk_length_s"] is None:
        return frames[0]
    return overlap_add(frames, chunk_geometry(c, 0)[1])


# ---- weights in the checkpoint layout ----

def make_params(c, gen):
    p = {}

    def rnd(shape, scale):
        return torch.randn(shape, generator=gen) * scale

    def add_conv(key, cin, cout, k, transposed=False):
        p[key + ".conv.weight"] = rnd((cout, k, cin), 1.0 / math.sqrt(cin * k))
        p[key + ".conv.bias"] = rnd((cout,), 0.1)
        if c["norm_type"] == "time_group_norm":
            p[key + ".norm.weight"] = 1.0 + rnd((cout,), 0.1)
            p[key + ".norm.bias"] = rnd((cout,), 0.1)

    def add_resnet(key, dim):
        hidden = dim // c["compress"]
        add_conv(key + ".block.1", dim, hidden, c["residual_kernel_size"])
        add_conv(key + ".block.3", hidden, dim, 1)
        if c["use_conv_shortcut"]:
            add_conv(key + ".shortcut", dim, dim, 1)

    def add_lstm(key, dim):
        for i in range(c["num_lstm_layers"]):
            s = 1.0 / math.sqrt(dim)
            p[f"{key}.lstm.{i}.Wx"] = rnd((4 * dim, dim), s)
            p[f"{key}.lstm.{i}.Wh"] = rnd((4 * dim, dim), s)
            p[f"{key}.lstm.{i}.bias"] = rnd((4 * dim,), s)

    F_, N, R = c["num_filters"], c["num_residual_layers"], len(c["upsampling_ratios"])
    i, mult = 0, 1
    add_conv("encoder.layers.0", c["audio_channels"], F_, c["kernel_size"])
    for r in reversed(c["upsampling_ratios"]):
        for _ in range(N):
            i += 1
            add_resnet(f"encoder.layers.{i}", mult * F_)
        i += 2
        add_conv(f"encoder.layers.{i}", mult * F_, 2 * mult * F_, 2 * r)
        mult *= 2
    add_lstm(f"encoder.layers.{i + 1}", mult * F_)
    add_conv(f"encoder.layers.{i + 3}", mult * F_, c["hidden_size"], c["last_kernel_size"])

    mult = 2 ** R
    add_conv("decoder.layers.0", c["hidden_size"], mult * F_, c["kernel_size"])
    add_lstm("decoder.layers.1", mult * F_)
    i = 1
    for r in c["upsampling_ratios"]:
        i += 2
        add_conv(f"decoder.layers.{i}", mult * F_, mult * F_ // 2, 2 * r, transposed=True)
        for _ in range(N):
            i += 1
            add_resnet(f"decoder.layers.{i}", mult * F_ // 2)
        mult //= 2
    add_conv(f"decoder.layers.{i + 2}", F_, c["audio_channels"], c["last_kernel_size"])
    for q in range(num_quantizers(c)):
        p[f"quantizer.layers.{q}.codebook.embed"] = rnd((c["codebook_size"], c["codebook_dim"]),
                                                        0.6 / (q + 1))
    return p




def rounded(p):
    # The checkpoint holds float32; the reference runs on exactly those values.
    return {k: torch.from_numpy(v.numpy().astype(np.float32).astype(np.float64)) for k, v in p.items()}


def build(name, cfg, out):
    c = full(cfg)
    gen = torch.Generator().manual_seed(sum(map(ord, name)))
    C = c["audio_channels"]
    if name == "chunked":
        L, S = chunk_geometry(c, 0)
        real = 150
        T = real + L - real % S
        audio = torch.zeros(1, T, C)
        audio[:, :real] = torch.randn(1, real, C, generator=gen) * 0.3
        mask = torch.zeros(1, T)
        mask[:, :real] = 1
    else:
        audio = torch.randn(2, 45, C, generator=gen) * 0.3
        mask = torch.ones(audio.shape[:2])
    audio = rounded({"a": audio})["a"]
    bandwidths = [b for b in c["target_bandwidths"] if levels_for(c, b) <= num_quantizers(c)]
    for attempt in range(200):
        p = rounded(make_params(c, gen))
        try:
            expected = {"audio": audio, "mask": mask}
            if c["chunk_length_s"] is None:
                latent = encoder(audio, p, c)
                expected["latent"] = latent
                expected["decoder_out"] = decoder(latent, p, c)
            for b in bandwidths:
                codes, scales = encode(audio, mask, p, c, b)
                expected[f"codes_{b}"] = codes
                expected[f"waveform_{b}"] = decode(codes, scales, p, c)
                if scales[0] is not None:
                    expected[f"scales_{b}"] = torch.cat([s.reshape(1, -1) for s in scales], 0)
            break
        except Margin:
            continue
    else:
        raise SystemExit(f"{name}: no weights with clear code choices")
    folder = os.path.join(out, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), p)
    write_safetensors(os.path.join(out, name + "_expected.safetensors"), expected)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, cfg in VARIANTS.items():
        build(name, cfg, out)


if __name__ == "__main__":
    main()
