# Reference S3 speech tokenizer V2 in plain torch (float64) and its log-mel front end in numpy,
# written from the tokenizer's equations. It writes a reduced-size checkpoint under the published
# names and layouts (channels-first convolutions, fsmn_block [D, 1, 31], quantizer._codebook.,
# mlp.N., plus freqs_cis, _mel_filters and onnx:: entries that loading drops), the expected
# encoder output and token ids of a batch of two lengths, and front-end cases.
#
#   s3tokenizer_reference.py tiny OUTDIR   reduced sizes, every layout case
#   s3tokenizer_reference.py full OUTDIR   the default sizes under the published file name
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from speech_reference_io import load_safetensors, save_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
# Test processes run side by side: one thread each avoids oversubscribing the cores.
torch.set_num_threads(1)
TINY = dict(mels=128, d=64, heads=4, layers=2)
FULL = dict(mels=128, d=1280, heads=20, layers=6)



def checkpoint(c, gen, r=None):
    d, m = c["d"], c["mels"]
    r = r or (lambda *s, scale=1.0: (torch.randn(*s, generator=gen) * scale).float().double())
    w = {"encoder.conv1.weight": r(d, m, 3, scale=1 / math.sqrt(3 * m)), "encoder.conv1.bias": r(d, scale=0.1),
         "encoder.conv2.weight": r(d, d, 3, scale=1 / math.sqrt(3 * d)), "encoder.conv2.bias": r(d, scale=0.1)}
    for i in range(c["layers"]):
        p = "encoder.blocks.%d." % i
        for n in ("query", "key", "value", "out"):
            w[p + "attn.%s.weight" % n] = r(d, d, scale=1 / math.sqrt(d))
            if n != "key":
                w[p + "attn.%s.bias" % n] = r(d, scale=0.1)
        w[p + "attn.fsmn_block.weight"] = r(d, 1, 31, scale=0.2)
        for n in ("attn_ln", "mlp_ln"):
            w[p + n + ".weight"] = 1 + r(d, scale=0.1)
            w[p + n + ".bias"] = r(d, scale=0.1)
        w[p + "mlp.0.weight"] = r(4 * d, d, scale=1 / math.sqrt(d))
        w[p + "mlp.0.bias"] = r(4 * d, scale=0.1)
        w[p + "mlp.2.weight"] = r(d, 4 * d, scale=1 / math.sqrt(4 * d))
        w[p + "mlp.2.bias"] = r(d, scale=0.1)
    w["quantizer._codebook.project_down.weight"] = r(8, d, scale=2 / math.sqrt(d))
    w["quantizer._codebook.project_down.bias"] = r(8, scale=0.1)
    return w


def rotary(dim, T):
    inv = 1.0 / (10000.0 ** (torch.arange(0, dim, 2, dtype=torch.float32) / dim))
    ang = torch.arange(T, dtype=torch.float32)[:, None] * inv[None, :]
    return torch.cat([ang.cos(), ang.cos()], -1).double(), torch.cat([ang.sin(), ang.sin()], -1).double()


def rotate_half(z):
    h = z.shape[-1] // 2
    return torch.cat([-z[..., h:], z[..., :h]], -1)


def encoder(w, c, x, lens):
    """x [B, M, T] -> hidden [B, T2, D], lengths."""
    d, H = c["d"], c["heads"]
    dh = d // H
    T = x.shape[2]
    valid = lambda L, n: (torch.arange(n)[None, :] < L[:, None]).to(x.dtype)
    x = x * valid(lens, T)[:, None, :]
    x = F.gelu(F.conv1d(x, w["encoder.conv1.weight"], w["encoder.conv1.bias"], stride=2, padding=1))
    l1 = (lens - 1) // 2 + 1
    x = x * valid(l1, x.shape[2])[:, None, :]
    x = F.gelu(F.conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"], stride=2, padding=1))
    l2 = (l1 - 1) // 2 + 1
    x = x.transpose(1, 2)
    B, T2, _ = x.shape
    m = valid(l2, T2)
    cos, sin = (t.to(x.dtype) for t in rotary(dh, T2))
    for i in range(c["layers"]):
        p = "encoder.blocks.%d." % i
        y = F.layer_norm(x, (d,), w[p + "attn_ln.weight"], w[p + "attn_ln.bias"], 1e-6)
        q = F.linear(y, w[p + "attn.query.weight"], w[p + "attn.query.bias"]).view(B, T2, H, dh)
        k = F.linear(y, w[p + "attn.key.weight"]).view(B, T2, H, dh)
        v = F.linear(y, w[p + "attn.value.weight"], w[p + "attn.value.bias"])
        cc, ss = cos[None, :, None, :], sin[None, :, None, :]
        q, k = q * cc + rotate_half(q) * ss, k * cc + rotate_half(k) * ss
        vm = v * m[:, :, None]
        mem = F.conv1d(F.pad(vm.transpose(1, 2), (15, 15)), w[p + "attn.fsmn_block.weight"], groups=d)
        mem = (mem.transpose(1, 2) + vm) * m[:, :, None]
        scores = torch.einsum("bihd,bjhd->bhij", q, k) / math.sqrt(dh) + ((1 - m) * -1e10)[:, None, None, :]
        a = torch.einsum("bhij,bjhd->bihd", torch.softmax(scores, -1), v.view(B, T2, H, dh)).reshape(B, T2, d)
        x = x + F.linear(a, w[p + "attn.out.weight"], w[p + "attn.out.bias"]) + mem
        y = F.layer_norm(x, (d,), w[p + "mlp_ln.weight"], w[p + "mlp_ln.bias"], 1e-5)
        h = F.gelu(F.linear(y, w[p + "mlp.0.weight"], w[p + "mlp.0.bias"]))
        x = x + F.linear(h, w[p + "mlp.2.weight"], w[p + "mlp.2.bias"])
    return x, l2


def projected(w, hidden):
    return torch.tanh(F.linear(hidden, w["quantizer._codebook.project_down.weight"],
                               w["quantizer._codebook.project_down.bias"])) * 0.999


def codes_of(h):
    digits = torch.round(h) + 1
    return (digits * (3.0 ** torch.arange(8))).sum(-1).to(torch.int32)


# ---- front end ------------------------------------------------------------------------------

def slaney_filters(sr, n_fft, n_mels):
    f_sp, min_log_hz, logstep = 200.0 / 3, 1000.0, math.log(6.4) / 27.0
    min_log_mel = min_log_hz / f_sp
    mel = lambda f: f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep
    hz = lambda m: m * f_sp if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))
    corners = np.array([hz(v) for v in np.linspace(mel(0.0), mel(sr / 2), n_mels + 2)])
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        lo, mid, hi = corners[j:j + 3]
        fb[:, j] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid))) * 2 / (hi - lo)
    return fb


def log_mel(x, sr=16000, n_mels=128, n_fft=400, hop=160):
    y = np.pad(x.astype(np.float64), n_fft // 2, mode="reflect")
    win = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
    frames = (len(y) - n_fft) // hop + 1
    seg = np.stack([y[i * hop:i * hop + n_fft] for i in range(frames)])
    power = np.abs(np.fft.rfft(seg * win, axis=-1)) ** 2
    logspec = np.log10(np.maximum(power @ slaney_filters(sr, n_fft, n_mels), 1e-10))
    logspec = np.maximum(logspec, logspec.max() - 8.0)
    return ((logspec + 4.0) / 4.0).T


def speech_like(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000
    phase = 2 * np.pi * np.cumsum(130 + 25 * np.sin(2 * np.pi * 2 * t)) / 16000
    y = sum(np.sin(k * phase) / k for k in range(1, 15)) * (0.6 + 0.4 * np.sin(2 * np.pi * 5 * t))
    return (0.2 * y + 0.01 * rng.standard_normal(n)).astype(np.float32)


def mode_tiny(out):
    c = TINY
    e = {}
    a, b = speech_like(16000, 1), speech_like(9000, 2)
    mel_a, mel_b = log_mel(a), log_mel(b)
    e["fe_speech_in"], e["fe_speech_out"] = a, mel_a
    e["fe_silence_out"] = log_mel(np.zeros(3200, np.float32))
    # A batch of two lengths; the padding frames of the shorter one hold noise.
    T = mel_a.shape[1]
    pad = np.random.default_rng(3).standard_normal((c["mels"], T - mel_b.shape[1]))
    mel = torch.from_numpy(np.stack([mel_a, np.concatenate([mel_b, pad], 1)]))
    lens = torch.tensor([mel_a.shape[1], mel_b.shape[1]], dtype=torch.int32)
    # Redraw until no projected value sits within 1e-3 of a rounding boundary (+-0.5), so float32
    # rounding cannot flip a digit.
    for seed in range(1000):
        w = checkpoint(c, torch.Generator().manual_seed(seed))
        hidden, l2 = encoder(w, c, mel, lens.long())
        h = projected(w, hidden)
        valid = (torch.arange(h.shape[1])[None, :] < l2[:, None])
        if ((h.abs() - 0.5).abs()[valid] > 1e-3).all():
            break
    saved = dict(w)
    saved["encoder.blocks.0.attn.freqs_cis"] = torch.zeros(4, 2)
    saved["_mel_filters"] = torch.zeros(2, 2)
    saved["onnx::Conv_12"] = torch.zeros(3)
    save_safetensors(out + "/model.safetensors", saved)
    e["mel"], e["lens"], e["hidden"], e["lengths"] = mel, lens, hidden, l2.to(torch.int32)
    e["codes"] = codes_of(h)
    save_safetensors(out + "/expected.safetensors", e)


def mode_full(out):
    # One draw (a redraw of 124 M weights would be slow): frames with a projected value near a
    # rounding boundary are marked, and only the others' ids are compared.
    c = FULL
    rng = np.random.default_rng(7)
    w32 = checkpoint(c, None, lambda *s, scale=1.0: rng.standard_normal(s, dtype=np.float32) * np.float32(scale))
    save_safetensors(out + "/speech_tokenizer_v2_25hz.safetensors", w32)
    # In float32 at this size: a float64 copy of the weights costs more than the whole test.
    w = {k: torch.from_numpy(v) for k, v in w32.items()}
    mel = torch.from_numpy(log_mel(speech_like(16000, 4)).astype(np.float32))[None]
    lens = torch.tensor([mel.shape[2]], dtype=torch.int32)
    hidden, l2 = encoder(w, c, mel, lens.long())
    h = projected(w, hidden)
    e = {"mel": mel, "lens": lens, "hidden": hidden, "lengths": l2.to(torch.int32), "codes": codes_of(h),
         "clear": ((h.abs() - 0.5).abs() > 1e-3).all(-1)}
    save_safetensors(out + "/expected.safetensors", e)


if __name__ == "__main__":
    {"tiny": mode_tiny, "full": mode_full}[sys.argv[1]](sys.argv[2])
