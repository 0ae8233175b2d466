#!/usr/bin/python3
"""Times the workloads of bench/tensor_bench.cpp in PyTorch's CPU eager mode and in NumPy on
OpenBLAS, written as a user of each library would, with the same number of threads.

    /usr/bin/python3 bench/peers.py                 # peers only, JSON on stdout
    /usr/bin/python3 bench/peers.py --compare DIR   # also runs DIR/tensor_bench and
                                                    # DIR/tensor_limits_bench, prints the table
    /usr/bin/python3 bench/peers.py --compare DIR --conv [ROW...]
                                                    # the convolution rows of
                                                    # DIR/tensor_conv_bench against torch

Run it with Debian's python3 (python3-torch, python3-numpy). Each figure is the median of
several timed batches; with --compare, ours and the peers' are measured alternately in one run,
so a load from elsewhere on the machine hits both sides alike.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

def _threads():
    # --threads N holds ours and both peers to N threads (before numpy and torch load).
    for i, a in enumerate(sys.argv):
        if a == "--threads" and i + 1 < len(sys.argv):
            return int(sys.argv[i + 1])
        if a.startswith("--threads="):
            return int(a.split("=", 1)[1])
    return os.cpu_count()


THREADS = _threads()
os.environ["TENSOR_NUM_THREADS"] = str(THREADS)
os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

WORKLOADS = ["Linear", "LinearBF16", "DecoderStep", "Conv1d", "ConvTranspose1d", "QuantizedMatvec",
             "QuantizedMatvec8", "LogMel", "QuantizedDecoderStep", "ConformerBlock", "Vocoder",
             "SlopeWindowAttention", "HalfLayerNorm", "Gelu", "Sin", "Snake"]


def timeit(fn, min_batch=0.05, batches=7):
    """Median seconds per call over `batches` batches of at least `min_batch` seconds each."""
    fn()
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < min_batch:
        fn()
        n += 1
    if time.perf_counter() - t0 > 20 * min_batch:  # slow calls: fewer batches
        batches = 3
    n = max(n, 1)
    times = []
    for _ in range(batches):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - t0) / n)
    return statistics.median(times)


def rng(seed):
    return np.random.default_rng(seed)


def uni(r, shape, scale=1.0):
    return (r.uniform(-scale, scale, size=shape)).astype(np.float32)


# --- the workloads, one function per library returning a closure -------------------------------

def linear(lib):
    r = rng(1)
    x, w, b = uni(r, (64, 1024)), uni(r, (1024, 1024), 1 / 32), uni(r, (1024,), 1 / 32)
    if lib == "torch":
        x, w, b = map(torch.from_numpy, (x, w, b))
        return lambda: F.linear(x, w, b)
    return lambda: x @ w.T + b


def linear_bf16(lib):
    # NumPy has no bfloat16: its users multiply in float32.
    r = rng(1)
    x, w, b = uni(r, (256, 2048)), uni(r, (2048, 2048), 1 / 45), uni(r, (2048,), 1 / 45)
    if lib == "torch":
        x, w, b = (torch.from_numpy(t).to(torch.bfloat16) for t in (x, w, b))
        return lambda: F.linear(x, w, b)
    return lambda: x @ w.T + b


D, H, HD, HID, CACHED, LAYERS = 1024, 16, 64, 4096, 512, 8


def decoder_step(lib, cached=CACHED):
    r = rng(2)

    def lin(i, o):
        return uni(r, (o, i), 1 / math.sqrt(i)), uni(r, (o,), 1 / math.sqrt(i))

    def cache(r):  # a buffer grown in blocks of 256 positions, the first 512 filled
        c = np.zeros((1, H, cached + 256, HD), np.float32)
        c[:, :, :cached] = uni(r, (1, H, cached, HD))
        return c

    layers = []
    for _ in range(LAYERS):
        layers.append(dict(q=lin(D, D), k=lin(D, D), v=lin(D, D), o=lin(D, D), fc1=lin(D, HID),
                           fc2=lin(HID, D), kc=cache(r), vc=cache(r),
                           n1=(np.ones(D, np.float32), np.zeros(D, np.float32)),
                           n2=(np.ones(D, np.float32), np.zeros(D, np.float32))))
    x = uni(r, (1, 1, D))
    scale = 1 / math.sqrt(HD)
    if lib == "torch":
        conv = lambda v: tuple(map(torch.from_numpy, v)) if isinstance(v, tuple) else torch.from_numpy(v)
        layers = [{k: conv(v) for k, v in l.items()} for l in layers]
        x = torch.from_numpy(x)

        def heads(t):
            return t.view(1, 1, H, HD).transpose(1, 2)

        def step():
            h = x
            for l in layers:
                a = F.layer_norm(h, (D,), *l["n1"])
                q, k, v = (heads(F.linear(a, *l[n])) for n in "qkv")
                l["kc"][:, :, cached:cached + 1] = k  # written in place, attended as a view
                l["vc"][:, :, cached:cached + 1] = v
                k = l["kc"][:, :, :cached + 1]
                v = l["vc"][:, :, :cached + 1]
                p = torch.softmax((q * scale) @ k.transpose(-1, -2), -1)
                o = (p @ v).transpose(1, 2).reshape(1, 1, D)
                h = h + F.linear(o, *l["o"])
                m = F.layer_norm(h, (D,), *l["n2"])
                h = h + F.linear(F.gelu(F.linear(m, *l["fc1"])), *l["fc2"])
            return h
        return step

    def layer_norm(t, w, b):
        mu = t.mean(-1, keepdims=True)
        var = ((t - mu) ** 2).mean(-1, keepdims=True)
        return (t - mu) / np.sqrt(var + 1e-5) * w + b

    def gelu(t):  # NumPy has no erf; the tanh form is what its users write
        return 0.5 * t * (1 + np.tanh(0.7978845608 * (t + 0.044715 * t ** 3)))

    def heads(t):
        return t.reshape(1, 1, H, HD).transpose(0, 2, 1, 3)

    def step():
        h = x
        for l in layers:
            a = layer_norm(h, *l["n1"])
            q, k, v = (heads(a @ l[n][0].T + l[n][1]) for n in "qkv")
            l["kc"][:, :, cached:cached + 1] = k  # written in place, attended as a view
            l["vc"][:, :, cached:cached + 1] = v
            k = l["kc"][:, :, :cached + 1]
            v = l["vc"][:, :, :cached + 1]
            s = (q * scale) @ k.transpose(0, 1, 3, 2)
            p = np.exp(s - s.max(-1, keepdims=True))
            p /= p.sum(-1, keepdims=True)
            o = (p @ v).transpose(0, 2, 1, 3).reshape(1, 1, D)
            h = h + o @ l["o"][0].T + l["o"][1]
            m = layer_norm(h, *l["n2"])
            h = h + gelu(m @ l["fc1"][0].T + l["fc1"][1]) @ l["fc2"][0].T + l["fc2"][1]
        return h
    return step


def conv1d(lib):
    r = rng(3)
    x, w = uni(r, (16000, 64)), uni(r, (64, 7, 64), 0.1)  # channels last, weight [out, k, in]
    if lib == "torch":  # torch's layout is channels first
        xt = torch.from_numpy(np.ascontiguousarray(x.T[None]))
        wt = torch.from_numpy(np.ascontiguousarray(w.transpose(0, 2, 1)))
        return lambda: F.conv1d(xt, wt, padding=3)

    def run():
        xp = np.pad(x, ((3, 3), (0, 0)))
        cols = np.lib.stride_tricks.sliding_window_view(xp, 7, axis=0)  # [L, in, k]
        return np.tensordot(cols, w, axes=([1, 2], [2, 1]))
    return run


def conv_transpose1d(lib):
    r = rng(4)
    x, w = uni(r, (4000, 64)), uni(r, (64, 8, 64), 0.1)  # weight [out, k, in]
    stride, L, K = 4, 4000, 8
    if lib == "torch":
        xt = torch.from_numpy(np.ascontiguousarray(x.T[None]))
        wt = torch.from_numpy(np.ascontiguousarray(w.transpose(2, 0, 1)))  # [in, out, k]
        return lambda: F.conv_transpose1d(xt, wt, stride=stride)
    wm = np.ascontiguousarray(w.transpose(2, 1, 0).reshape(64, K * 64))  # [in, (k, out)]

    def run():
        y = (x @ wm).reshape(L, K, 64)
        out = np.zeros(((L - 1) * stride + K, 64), np.float32)
        for k in range(K):
            out[k:k + (L - 1) * stride + 1:stride] += y[:, k]
        return out
    return run


def dense_matvec(lib):
    # The peers have no group-quantized kernels: their float32 product on the same shapes, with
    # weights 8 (4-bit) or 4 (8-bit) times larger, is what the quantized kernels must beat.
    r = rng(5)
    x, w = uni(r, (1, 4096)), uni(r, (4096, 4096), 0.05)
    if lib == "torch":
        x, w = torch.from_numpy(x), torch.from_numpy(w)
        return lambda: F.linear(x, w)
    return lambda: x @ w.T


def log_mel(lib):
    r = rng(6)
    samples, win, hop, bins = 30 * 16000, 400, 160, 201
    audio = uni(r, (samples,))
    hann = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / win)).astype(np.float32)
    filters = np.abs(uni(r, (bins, 128)))
    if lib == "torch":
        a, wt, ft = map(torch.from_numpy, (audio, hann, filters))

        def run():
            spectrum = torch.stft(a, win, hop, window=wt, center=False, return_complex=True)
            return torch.log(torch.clamp((spectrum.abs() ** 2).T @ ft, min=1e-10))
        return run

    def run():
        frames = np.lib.stride_tricks.sliding_window_view(audio, win)[::hop]
        power = np.abs(np.fft.rfft(frames * hann)) ** 2
        return np.log(np.maximum(power.astype(np.float32) @ filters, 1e-10))
    return run

def quantized_decoder_step(lib):
    # The peers have no group-quantized product: the dense float32 step with a cache of 1024.
    return decoder_step(lib, cached=1024)


CD, CH, CHD, CHID, CT, CK = 1024, 8, 128, 4096, 750, 9


def conformer_block(lib):
    r = rng(7)

    def lin(i, o, bias=True):
        return uni(r, (o, i), 1 / math.sqrt(i)), (uni(r, (o,), 1 / math.sqrt(i)) if bias else None)

    ln = lambda: (np.ones(CD, np.float32), np.zeros(CD, np.float32))
    p = dict(ff1=(ln(), lin(CD, CHID), lin(CHID, CD)), ff2=(ln(), lin(CD, CHID), lin(CHID, CD)),
             an=ln(), cn=ln(), on=ln(), q=lin(CD, CD), k=lin(CD, CD), v=lin(CD, CD), o=lin(CD, CD),
             pos=lin(CD, CD, False), u=uni(r, (CH, 1, CHD), 0.1), bv=uni(r, (CH, 1, CHD), 0.1),
             pw1=lin(CD, 2 * CD), dw=(uni(r, (CD, CK), 1 / 3), uni(r, (CD,), 1 / 3)),
             bn=(np.ones(CD, np.float32), np.zeros(CD, np.float32),
                 np.zeros(CD, np.float32), np.ones(CD, np.float32)),
             pw2=lin(CD, CD))
    x, pos = uni(r, (1, CT, CD)), uni(r, (1, 2 * CT - 1, CD))
    scale = 1 / math.sqrt(CHD)
    if lib == "torch":
        def conv(v):
            if isinstance(v, tuple):
                return tuple(conv(e) for e in v)
            return None if v is None else torch.from_numpy(v)
        p = {k: conv(v) for k, v in p.items()}
        x, pos = torch.from_numpy(x), torch.from_numpy(pos)

        def ff(t, prm):
            n, up, down = prm
            return F.linear(F.silu(F.linear(F.layer_norm(t, (CD,), *n), *up)), *down)

        def heads(t):
            return t.view(1, -1, CH, CHD).transpose(1, 2)

        def block():
            h = x + 0.5 * ff(x, p["ff1"])
            a = F.layer_norm(h, (CD,), *p["an"])
            q = heads(F.linear(a, *p["q"]))
            k, v = heads(F.linear(a, *p["k"])), heads(F.linear(a, *p["v"]))
            pp = heads(F.linear(pos, p["pos"][0]))
            ac = (q + p["u"]) @ k.transpose(-1, -2)
            bd = (q + p["bv"]) @ pp.transpose(-1, -2)  # [1, H, T, 2T - 1]
            bd = F.pad(bd, (1, 0)).view(1, CH, 2 * CT, CT)[:, :, 1:].reshape(1, CH, CT, 2 * CT - 1)
            s = (ac + bd[..., :CT]) * scale
            att = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(1, CT, CD)
            h = h + F.linear(att, *p["o"])
            c = F.layer_norm(h, (CD,), *p["cn"]).transpose(1, 2)  # channels first
            c = F.glu(F.conv1d(c, p["pw1"][0][:, :, None], p["pw1"][1]), dim=1)
            c = F.conv1d(c, p["dw"][0][:, None, :], p["dw"][1], padding=CK // 2, groups=CD)
            g, b, mean, var = p["bn"]
            c = F.batch_norm(c, mean, var, g, b, False)
            c = F.conv1d(F.silu(c), p["pw2"][0][:, :, None], p["pw2"][1])
            h = h + c.transpose(1, 2)
            h = h + 0.5 * ff(h, p["ff2"])
            return F.layer_norm(h, (CD,), *p["on"])
        return block

    def layer_norm(t, w, b):
        mu = t.mean(-1, keepdims=True)
        var = ((t - mu) ** 2).mean(-1, keepdims=True)
        return (t - mu) / np.sqrt(var + 1e-5) * w + b

    def silu(t):
        return t / (1 + np.exp(-t))

    def dense(t, prm):
        w, b = prm
        return t @ w.T + (0 if b is None else b)

    def ff(t, prm):
        n, up, down = prm
        return dense(silu(dense(layer_norm(t, *n), up)), down)

    def heads(t):
        return t.reshape(1, -1, CH, CHD).transpose(0, 2, 1, 3)

    def block():
        h = x + 0.5 * ff(x, p["ff1"])
        a = layer_norm(h, *p["an"])
        q, k, v = (heads(dense(a, p[n])) for n in "qkv")
        pp = heads(dense(pos, p["pos"]))
        ac = (q + p["u"]) @ k.transpose(0, 1, 3, 2)
        bd = (q + p["bv"]) @ pp.transpose(0, 1, 3, 2)
        bd = np.pad(bd, ((0, 0), (0, 0), (0, 0), (1, 0))).reshape(1, CH, 2 * CT, CT)[:, :, 1:]
        bd = bd.reshape(1, CH, CT, 2 * CT - 1)
        s = (ac + bd[..., :CT]) * scale
        e = np.exp(s - s.max(-1, keepdims=True))
        att = ((e / e.sum(-1, keepdims=True)) @ v).transpose(0, 2, 1, 3).reshape(1, CT, CD)
        h = h + dense(att, p["o"])
        c = dense(layer_norm(h, *p["cn"]), p["pw1"])
        c = c[..., :CD] * (1 / (1 + np.exp(-c[..., CD:])))
        cp = np.pad(c[0], ((CK // 2, CK // 2), (0, 0)))
        win = np.lib.stride_tricks.sliding_window_view(cp, CK, axis=0)  # [T, C, K]
        c = np.einsum("tck,ck->tc", win, p["dw"][0]) + p["dw"][1]
        g, b, mean, var = p["bn"]
        c = (c - mean) / np.sqrt(var + 1e-5) * g + b
        h = h + dense(silu(c), p["pw2"])[None]
        h = h + 0.5 * ff(h, p["ff2"])
        return layer_norm(h, *p["on"])
    return block


VMELS, VFRAMES, VCH, VRATES = 80, 64, 128, (8, 8, 2, 2)


def vocoder(lib):
    r = rng(8)

    def conv_w(o, i, k):
        return uni(r, (o, i, k), 1 / math.sqrt(i * k)), uni(r, (o,), 1 / math.sqrt(i * k))

    pre = conv_w(VCH, VMELS, 7)
    stages = []
    for rate in VRATES:
        up = (uni(r, (VCH, VCH, 2 * rate), 1 / math.sqrt(VCH * 2 * rate)), uni(r, (VCH,), 0.05))
        stages.append((rate, up, [(d, conv_w(VCH, VCH, 3)) for d in (1, 3, 5)]))
    post = conv_w(1, VCH, 7)
    mel = uni(r, (1, VMELS, VFRAMES))
    if lib == "torch":
        t = torch.from_numpy
        pre_t, post_t, mel_t = (t(pre[0]), t(pre[1])), (t(post[0]), t(post[1])), t(mel)
        stages_t = [(rate, (t(u[0]), t(u[1])), [(d, (t(w), t(b))) for d, (w, b) in res])
                    for rate, u, res in stages]

        def run():
            h = F.conv1d(mel_t, *pre_t, padding=3)
            for rate, (uw, ub), res in stages_t:
                h = F.conv_transpose1d(F.leaky_relu(h, 0.1), uw, ub, stride=rate, padding=rate // 2)
                for d, (w, b) in res:
                    h = h + F.conv1d(F.leaky_relu(h, 0.1), w, b, padding=d, dilation=d)
            return torch.tanh(F.conv1d(F.leaky_relu(h, 0.1), *post_t, padding=3))
        return run

    def conv(x, w, b, pad, dil=1):  # x [C, L], w [O, C, K]
        k = w.shape[2]
        xp = np.pad(x, ((0, 0), (pad, pad)))
        win = np.lib.stride_tricks.sliding_window_view(xp, dil * (k - 1) + 1, axis=1)[:, :, ::dil]
        return np.tensordot(w, win, axes=([1, 2], [0, 2])) + b[:, None]

    def conv_t(x, w, b, s, pad):  # w [in, out, K]
        C, L = x.shape
        K = w.shape[2]
        y = np.tensordot(w, x, axes=([0], [0]))  # [out, K, L]
        out = np.zeros((w.shape[1], (L - 1) * s + K), np.float32)
        for k in range(K):
            out[:, k:k + (L - 1) * s + 1:s] += y[:, k]
        return out[:, pad:out.shape[1] - pad] + b[:, None]

    leaky = lambda v: np.where(v > 0, v, 0.1 * v)

    def run():
        h = conv(mel[0], *pre, 3)
        for rate, (uw, ub), res in stages:
            h = conv_t(leaky(h), uw, ub, rate, rate // 2)
            for d, (w, b) in res:
                h = h + conv(leaky(h), w, b, d, d)
        return np.tanh(conv(leaky(h), *post, 3))
    return run


SH, SL, SW, SB = 8, 32768, 16, 128


def slope_window_attention(lib):
    # Each position sees itself and the SW before it, with score bias slope_h * (j - i). The whole
    # bias would be SH * SL^2 floats (34 GB), so a user goes block by block: SB queries against
    # the SB + SW keys they can reach (128 was the fastest block of 128 to 1024 for both peers).
    r = rng(10)
    q, k, v = (uni(r, (SH, SL, 128)) for _ in range(3))
    slopes = np.array([2.0 ** (-8.0 * h / SH) for h in range(1, SH + 1)], np.float32)
    scale = 1 / math.sqrt(128)
    d = np.arange(SB + SW)[None, :] - (np.arange(SB)[:, None] + SW)  # key - query, block-relative
    bias = slopes[:, None, None] * d[None]
    bias = np.where((d > 0) | (d < -SW), -np.inf, bias).astype(np.float32)  # [SH, SB, SB + SW]
    if lib == "torch":
        q, k, v, bias = (torch.from_numpy(a) for a in (q, k, v, bias))

        def run():
            out = torch.empty_like(q)
            for i0 in range(0, SL, SB):
                j0 = i0 - SW
                keys = slice(max(j0, 0), i0 + SB)
                kb, vb, bb = k[:, keys], v[:, keys], bias[..., max(-j0, 0):]
                s = torch.matmul(q[:, i0:i0 + SB], kb.transpose(1, 2)) * scale + bb
                out[:, i0:i0 + SB] = torch.matmul(torch.softmax(s, -1), vb)
            return out
        return run

    def run():
        out = np.empty_like(q)
        for i0 in range(0, SL, SB):
            j0 = i0 - SW
            keys = slice(max(j0, 0), i0 + SB)
            kb, vb, bb = k[:, keys], v[:, keys], bias[..., max(-j0, 0):]
            s = scale * (q[:, i0:i0 + SB] @ kb.transpose(0, 2, 1)) + bb
            e = np.exp(s - s.max(-1, keepdims=True))
            out[:, i0:i0 + SB] = (e / e.sum(-1, keepdims=True)) @ vb
        return out
    return run


def half_layer_norm(lib):
    # NumPy has no bfloat16: its float32 norm of the same values.
    r = rng(11)
    x, w, b = uni(r, (1, 126, 1024), 2.0), uni(r, (1024,)), uni(r, (1024,))
    if lib == "torch":
        x, w, b = (torch.from_numpy(a).to(torch.bfloat16) for a in (x, w, b))
        return lambda: F.layer_norm(x, (1024,), w, b, 1e-5)

    def run():
        mu = x.mean(-1, keepdims=True)
        return (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + 1e-5) * w + b
    return run


AT, AC = 2048, 512  # the activation rows: 2^20 float32 values, steps by channels


def gelu_row(lib):
    x = uni(rng(12), (1, AT, AC), 4.0)
    if lib == "torch":
        t = torch.from_numpy(x)
        return lambda: F.gelu(t)
    c = math.sqrt(2 / math.pi)  # NumPy has no erf; the tanh form is what its users write
    return lambda: 0.5 * x * (1 + np.tanh(c * (x + 0.044715 * x ** 3)))


def sin_row(lib):
    x = uni(rng(13), (1, AT, AC), 20.0)
    if lib == "torch":
        t = torch.from_numpy(x)
        return lambda: torch.sin(t)
    return lambda: np.sin(x)


def snake_row(lib):
    r = rng(14)
    x = uni(r, (1, AT, AC), 4.0)
    alpha = np.abs(uni(r, (AC,), 2.0)) + np.float32(0.1)
    if lib == "torch":
        x, alpha = torch.from_numpy(x), torch.from_numpy(alpha)
        return lambda: x + (1.0 / (alpha + 1e-9)) * torch.sin(x * alpha) ** 2
    return lambda: x + (np.float32(1) / (alpha + np.float32(1e-9))) * np.sin(x * alpha) ** 2


PEERS = {"Linear": linear, "LinearBF16": linear_bf16, "DecoderStep": decoder_step, "Conv1d": conv1d,
         "ConvTranspose1d": conv_transpose1d, "QuantizedMatvec": dense_matvec,
         "QuantizedMatvec8": dense_matvec, "LogMel": log_mel,
         "QuantizedDecoderStep": quantized_decoder_step, "ConformerBlock": conformer_block,
         "Vocoder": vocoder, "SlopeWindowAttention": slope_window_attention,
         "HalfLayerNorm": half_layer_norm, "Gelu": gelu_row, "Sin": sin_row, "Snake": snake_row}


# --- the convolution rows of bench/tensor_conv_bench.cpp, in torch (channels first) -----------

def _conv_t(r, shape, scale=1.0):
    return torch.from_numpy(uni(r, shape, scale))


def conv_depthwise(L, C, K, d):
    r = rng(20)
    x, w = _conv_t(r, (1, C, L)), _conv_t(r, (C, 1, K), 0.3)
    return lambda: F.conv1d(x, w, padding=d * (K - 1) // 2, dilation=d, groups=C)


def conv_grouped(L, C, K, G):
    r = rng(21)
    x, w = _conv_t(r, (1, C, L)), _conv_t(r, (C, C // G, K), 0.05)
    return lambda: F.conv1d(x, w, padding=K // 2, groups=G)


def conv_strided(L, C, O, K, s):
    r = rng(22)
    x, w = _conv_t(r, (1, C, L)), _conv_t(r, (O, C, K), 0.05)
    return lambda: F.conv1d(x, w, stride=s, padding=(K - s) // 2)


def conv_transposed_grouped(L, C, s, G):
    r = rng(23)
    x, w = _conv_t(r, (1, C, L)), _conv_t(r, (C, C // G, 2 * s), 0.1)  # [in, out/G, K]
    return lambda: F.conv_transpose1d(x, w, stride=s, groups=G)


CONV_PEERS = {"ConvDepthwise": conv_depthwise, "ConvGrouped": conv_grouped,
              "ConvStrided": conv_strided, "ConvTransposedGrouped": conv_transposed_grouped}


def compare_conv(bench_dir, rounds, only):
    """Rows of tensor_conv_bench whose workload has a torch peer, ours and torch alternately."""
    binary = os.path.join(bench_dir, "tensor_conv_bench")
    names = only or list(CONV_PEERS)
    ours_runs, torch_runs = [], []
    for _ in range(rounds):
        # A row's first call faults in its buffers and wakes the threads; it is left out.
        ours = run_bench(binary, repetitions=1, names=names,
                         extra=["--benchmark_min_warmup_time=0.1"])
        ours_runs.append(ours)
        torch_runs.append({row: timeit(CONV_PEERS[row.split("/")[0]](
            *(int(a) for a in row.split("/")[1:])), batches=3) for row in ours})
    print(f"Threads: {THREADS} (ours, torch.set_num_threads); medians of {rounds} rounds, "
          "ours and torch alternating.")
    print("Ratio = torch's time / ours (above 1: Tensor is faster).\n")
    print("| Row | Tensor | PyTorch | Ratio |")
    print("|---|---|---|---|")
    rows = []
    for row in ours_runs[0]:
        o = statistics.median(r[row]["time"] for r in ours_runs)
        t = statistics.median(r[row] for r in torch_runs)
        rows.append((row, o, t))
        print(f"| {row} | {fmt_time(o)} | {fmt_time(t)} | {t / o:.2f} |")
    return rows


def time_peers(names):
    out = {}
    for name in names:
        out[name] = {}
        for lib in ("torch", "numpy"):
            out[name][lib] = timeit(PEERS[name](lib))
    return out


# --- ours -----------------------------------------------------------------------------------------

def run_bench(binary, repetitions=5, names=None, extra=()):
    """Median real time (s) and counters per benchmark name from a Google Benchmark binary."""
    cmd = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_min_time=0.1", *extra]
    if names:
        cmd.append("--benchmark_filter=^(" + "|".join(names) + ")(/|$)")
    res = subprocess.run(cmd, check=True, capture_output=True, text=True)
    runs = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        # "Name/min_time:0.500/real_time" -> "Name": the settings are not part of the workload.
        name = "/".join(p for p in b["run_name"].split("/")
                        if p != "real_time" and not p.startswith("min_time:"))
        entry = runs.setdefault(name, {"time": [], "counters": {}})
        entry["time"].append(b["real_time"] * scale)
        for k in ("GFLOPS", "FMA_GFLOPS", "GBps", "weight_GBps", "work_MB"):
            if k in b:
                entry["counters"].setdefault(k, []).append(b[k])
    return {n: {"time": statistics.median(e["time"]),
                **{k: statistics.median(v) for k, v in e["counters"].items()}}
            for n, e in runs.items()}


def fmt_time(s):
    return f"{s * 1e3:.3f} ms" if s >= 1e-3 else f"{s * 1e6:.1f} us"


def compare(bench_dir, rounds, names):
    ours_runs, peer_runs, limits = [], [], {}
    for _ in range(rounds):
        ours_runs.append(run_bench(os.path.join(bench_dir, "tensor_bench"), names=names))
        peer_runs.append(time_peers(names))
    if names == WORKLOADS:
        limits = run_bench(os.path.join(bench_dir, "tensor_limits_bench"), repetitions=3)
    rows = []
    for name in names:
        ours = statistics.median(r[name]["time"] for r in ours_runs)
        t = statistics.median(r[name]["torch"] for r in peer_runs)
        n = statistics.median(r[name]["numpy"] for r in peer_runs)
        rows.append((name, ours, t, n, min(t, n) / ours))
    print(f"Threads: {THREADS} (ours, torch.set_num_threads, OpenBLAS); medians of {rounds} rounds.")
    print("Ratio = the faster peer's time / ours (above 1: Tensor is faster).\n")
    print("| Workload | Tensor | PyTorch | NumPy | Ratio |")
    print("|---|---|---|---|---|")
    for name, ours, t, n, ratio in rows:
        extra = ""
        if name.startswith("QuantizedMatvec"):
            gbps = statistics.median(r[name].get("weight_GBps", 0) for r in ours_runs)
            extra = f" ({gbps / 1e9:.0f} GB/s of weights)"
        if name == "SlopeWindowAttention":
            work = statistics.median(r[name].get("work_MB", 0) for r in ours_runs)
            extra = f" ({work:.1f} MB working memory)"
        print(f"| {name} | {fmt_time(ours)}{extra} | {fmt_time(t)} | {fmt_time(n)} | {ratio:.2f} |")
    if not limits:
        return rows
    print()
    print("| Machine limit | Measured |")
    print("|---|---|")
    for name, e in limits.items():
        if "FMA_GFLOPS" in e:
            print(f"| float32 FMA peak, {THREADS} threads | {e['FMA_GFLOPS'] / 1e9:.0f} GFLOP/s |")
        elif "GFLOPS" in e:
            print(f"| OpenBLAS sgemm 4096x4096 | {e['GFLOPS'] / 1e9:.0f} GFLOP/s |")
        elif "GBps" in e:
            mib = name.split("/")[1]
            print(f"| Read bandwidth, {mib} MiB buffer | {e['GBps'] / 1e9:.0f} GB/s |")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--compare", metavar="BENCH_DIR", help="directory of tensor_bench")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=THREADS, help="threads for ours and the peers")
    ap.add_argument("--only", nargs="+", choices=WORKLOADS, metavar="WORKLOAD",
                    help="time these workloads only (and skip the machine limits)")
    ap.add_argument("--conv", nargs="*", choices=list(CONV_PEERS), metavar="ROW",
                    help="with --compare: the convolution rows of tensor_conv_bench instead")
    args = ap.parse_args()
    names = args.only or WORKLOADS
    if args.compare and args.conv is not None:
        compare_conv(args.compare, args.rounds, args.conv)
    elif args.compare:
        compare(args.compare, args.rounds, names)
    else:
        json.dump(time_peers(names), sys.stdout, indent=1)
        print()


if __name__ == "__main__":
    main()
