#!/usr/bin/env python3
"""Random-weight Vocos backbones (plain and adaptive norms) and their expected outputs.

Plain torch from the backbone's description: a centred input convolution, a (possibly
adaptive) layer norm, ConvNeXt blocks (depthwise convolution, norm, two linear layers with exact
GELU, layer scale, skip) and a final layer norm.

usage: vocos_reference.py OUT_DIR
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from general_codec_checkpoints import read_safetensors, write_safetensors

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

IN, DIM, INTER, LAYERS, EMB, K_IN, K_DW = 6, 8, 12, 2, 3, 7, 5




def layer_norm(x, w, b, eps=1e-6):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def norm(x, p, key, c):
    if key + ".scale.weight" in p:
        s = c @ p[key + ".scale.weight"].T + p[key + ".scale.bias"]
        h = c @ p[key + ".shift.weight"].T + p[key + ".shift.bias"]
        return layer_norm(x, s[:, None, :], h[:, None, :])
    return layer_norm(x, p[key + ".weight"], p[key + ".bias"])


def conv(x, w, b, groups=1):
    # x [B, T, C], w [out, k, in/groups]
    k = w.shape[1]
    y = F.conv1d(x.transpose(1, 2), w.permute(0, 2, 1), b, padding=k // 2, groups=groups)
    return y.transpose(1, 2)


def backbone(x, p, c):
    h = conv(x, p["embed.weight"], p["embed.bias"])
    h = norm(h, p, "norm", c)
    for i in range(LAYERS):
        k = f"convnext.{i}"
        y = conv(h, p[k + ".dwconv.weight"], p[k + ".dwconv.bias"], groups=DIM)
        y = norm(y, p, k + ".norm", c)
        y = y @ p[k + ".pwconv1.weight"].T + p[k + ".pwconv1.bias"]
        y = 0.5 * y * (1 + torch.erf(y / np.sqrt(2)))
        y = y @ p[k + ".pwconv2.weight"].T + p[k + ".pwconv2.bias"]
        h = h + p[k + ".gamma"] * y
    return layer_norm(h, p["final_layer_norm.weight"], p["final_layer_norm.bias"])


def params(gen, adaptive):
    r = lambda *s: torch.randn(*s, generator=gen)
    p = {"embed.weight": r(DIM, K_IN, IN) / np.sqrt(IN * K_IN), "embed.bias": r(DIM) * 0.1,
         "final_layer_norm.weight": 1 + 0.1 * r(DIM), "final_layer_norm.bias": 0.1 * r(DIM)}

    def add_norm(key):
        if adaptive:
            for part in ("scale", "shift"):
                p[f"{key}.{part}.weight"] = r(DIM, EMB) * 0.5
                p[f"{key}.{part}.bias"] = r(DIM) * 0.1 + (1.0 if part == "scale" else 0.0)
        else:
            p[key + ".weight"] = 1 + 0.1 * r(DIM)
            p[key + ".bias"] = 0.1 * r(DIM)

    add_norm("norm")
    for i in range(LAYERS):
        k = f"convnext.{i}"
        p[k + ".dwconv.weight"] = r(DIM, K_DW, 1) / np.sqrt(K_DW)
        p[k + ".dwconv.bias"] = 0.1 * r(DIM)
        add_norm(k + ".norm")
        p[k + ".pwconv1.weight"] = r(INTER, DIM) / np.sqrt(DIM)
        p[k + ".pwconv1.bias"] = 0.1 * r(INTER)
        p[k + ".pwconv2.weight"] = r(DIM, INTER) / np.sqrt(INTER)
        p[k + ".pwconv2.bias"] = 0.1 * r(DIM)
        p[k + ".gamma"] = 0.5 + 0.1 * r(DIM)
    return {k: v.float().double() for k, v in p.items()}


N_FFT, HOP = 16, 4


def window(n):
    p = np.float32(3.1415925)
    i = np.arange(n, dtype=np.float32)
    return np.float32(0.5) - np.float32(0.5) * np.cos(i * (np.float32(2) * (p / np.float32(n - 1))))


def head(h, w, b):
    y = (h @ w.T + b).transpose(1, 2)
    F_ = (N_FFT + 2) // 2
    mag = torch.exp(y[:, :F_]).clamp(max=100.0)
    phase = y[:, F_:]
    spectrum = torch.complex(mag * torch.cos(phase), mag * torch.sin(phase))
    win = torch.from_numpy(window(N_FFT).astype(np.float64))
    outs = []
    for item in spectrum:
        frames = torch.fft.irfft(item, dim=0).T * win  # [T, nFft]
        T = frames.shape[0]
        L = (T - 1) * HOP + N_FFT
        sig, env = torch.zeros(L), torch.zeros(L)
        for j in range(T):
            sig[j * HOP:j * HOP + N_FFT] += frames[j]
            env[j * HOP:j * HOP + N_FFT] += win
        sig = torch.where(env != 0, sig / torch.where(env != 0, env, torch.ones_like(env)), sig)
        half = N_FFT // 2
        outs.append(sig[half:L - half] if half < L - half else sig)
    return outs[0] if len(outs) == 1 else torch.stack(outs, 0)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    gen = torch.Generator().manual_seed(7)
    x = torch.randn(2, 9, IN, generator=gen).float().double()
    c = torch.randn(2, EMB, generator=gen).float().double()
    for name, adaptive in (("plain", False), ("adaptive", True)):
        p = params(gen, adaptive)
        write_safetensors(os.path.join(out, f"backbone_{name}.safetensors"), p)
        y = backbone(x, p, c)
        expected = {"x": x, "c": c, "y": y}
        if not adaptive:
            w = (torch.randn(N_FFT + 2, DIM, generator=gen) * 0.3).float().double()
            b = (torch.randn(N_FFT + 2, generator=gen) * 0.3).float().double()
            b[:N_FFT // 2 + 1] += 1.0
            write_safetensors(os.path.join(out, "vocos.safetensors"),
                              dict({"backbone." + k: v for k, v in p.items()}, **{"head.out.weight": w, "head.out.bias": b}))
            expected["waveform"] = head(y, w, b)
            expected["single"] = head(y[:1, :1], w, b)
        write_safetensors(os.path.join(out, f"backbone_{name}_expected.safetensors"), expected)


if __name__ == "__main__":
    main()
