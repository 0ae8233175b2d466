#!/usr/bin/python3
"""Writes small random-weight Granite Speech 5 CTC folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_granite5ctc_fixtures.py
The log-mel front end with deltas and frame stacking is numpy; the conformer encoder (macaron
feed-forwards, block-local attention with learned relative positions, the gated depthwise
convolution with frozen batch norm, stride-2 subsampling blocks, self-conditioning), greedy CTC
and the byte-piece vocabulary decoder are plain torch/python written from the model's equations.
Writes under granite5ctc/: short.wav (1.5 s), long.wav (7 s), expected.safetensors,
expected.json, and two folders in the checkpoint layout (depthwise kernels as
[channels, 1, kernel], "num_batches_tracked" entries) with a 64-piece tokenizer.json: float32,
and q4, a per-layer 4-bit copy (one layer 8 bits, one skipped) whose expected outputs come from
its dequantized weights.
"""

import json
import math
import os
import sys

import numpy as np
import torch

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors, wav, recordings, affine 4-bit)

OUT = os.path.join(HERE, "granite5ctc")
H, A, E, I, L, M, V = 64, 2, 32, 128, 4, 16, 64
C, P, K, EXP = 8, 8, 5, 2
D = H * EXP
SUBSAMPLE = [0, 1]
BLANK = 0
MARGIN = 2e-3

PIECES = (["<blank>", "<unk>", "<|endoftext|>", "<0xE2>", "<0x82>", "<0xAC>", "<0xC3>", "<0xA9>", "<0xFF>",
           "<0xZZ>", "<0x>"]
          + ["\u2581" + w for w in ["the", "cat", "sat", "on", "a", "mat", "caf", "dog", "run", "big", "red", "no",
                                    "yes", "up", "hi", "sun", "moon", "tea", "cup", "day", "we", "go", "it", "is",
                                    "so", "fun", "to", "be", "or", "not", "all", "one", "two", "ten", "me", "you",
                                    "how", "now"]]
          + ["s", "ing", "ed", "er", "ly", "a", "b", "c", "d", "e", "x", "y", "z", "!", "?"])
assert len(PIECES) == V and len(set(PIECES)) == V, (len(PIECES), len(set(PIECES)))
SPECIAL = [0, 1, 2]


class Tie(Exception):
    pass


# ---------------------------------------------------------------- front end (numpy)

def mel_filterbank(n):
    mel = np.arange(n + 2, dtype=np.float64) * 2840.023046708319 / (n + 1)
    f = 700.0 * (10.0 ** (mel / 2595.0) - 1.0)
    b = np.arange(257, dtype=np.float64) * 16000.0 / 512.0
    w = np.zeros((257, n))
    for m in range(n):
        up = (b - f[m]) / (f[m + 1] - f[m])
        down = (f[m + 2] - b) / (f[m + 2] - f[m + 1])
        w[:, m] = np.maximum(0.0, np.minimum(down, up))
    return w.astype(np.float32).astype(np.float64)


def deltas(x, window=3):
    h = (window - 1) // 2
    ext = np.concatenate([np.repeat(x[:1], h, 0), x, np.repeat(x[-1:], h, 0)], 0)
    num = sum(j * (ext[h + j:h + j + len(x)] - ext[h - j:h - j + len(x)]) for j in range(1, h + 1))
    return num / (2 * sum(j * j for j in range(1, h + 1)))


def features(samples, n=M):
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    frames = x.size // 160 + 1
    need = (frames // 2) * 320 - 159
    if x.size < need:
        x = np.concatenate([x, np.zeros(need - x.size)])
    i = np.arange(400)
    window = np.concatenate([np.zeros(56), 0.5 - 0.5 * np.cos(2 * np.pi * i / 400), np.zeros(56)])
    padded = np.pad(x, 256, mode="reflect")
    count = 1 + (padded.size - 512) // 160
    assert count == frames
    spectrum = np.stack([np.fft.rfft(padded[t * 160:t * 160 + 512] * window) for t in range(count)])
    spectrum = spectrum[:2 * (count // 2)]
    power = np.abs(spectrum) ** 2
    logmel = np.log10(np.maximum(power @ mel_filterbank(n), 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    logmel = logmel / 4 + 1
    both = np.concatenate([logmel, deltas(logmel)], 1)
    return both.reshape(both.shape[0] // 2, 4 * n)


# ---------------------------------------------------------------- encoder (torch)

def layer_norm(x, w, b):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * w + b


def linear(x, w, b=None):
    y = x @ w.t()
    return y if b is None else y + b


def feed_forward(x, w, p):
    h = linear(x, w[p + "linear1.weight"], w[p + "linear1.bias"])
    return linear(h * torch.sigmoid(h), w[p + "linear2.weight"], w[p + "linear2.bias"])


def attention(x, w, p, mask):
    # x [B, T, H]; mask [B, T] bool or None. Rows attend only inside their block of C rows.
    B, T, _ = x.shape
    pad = (C - T % C) % C
    if pad:
        x = torch.cat([x, torch.zeros(B, pad, H)], 1)
        base = mask if mask is not None else torch.ones(B, T, dtype=torch.bool)
        mask = torch.cat([base, torch.zeros(B, pad, dtype=torch.bool)], 1)
    N = x.shape[1] // C

    def heads(y):
        return y.view(B, N, C, A, E).permute(0, 1, 3, 2, 4)

    q = heads(linear(x, w[p + "q_proj.weight"]))
    k = heads(linear(x, w[p + "k_proj.weight"]))
    v = heads(linear(x, w[p + "v_proj.weight"]))
    scale = E ** -0.5
    i = torch.arange(C)[:, None]
    j = torch.arange(C)[None, :]
    rel = w[p + "rel_pos_emb.weight"][i - j + P]  # [C, C, E]
    pos = torch.zeros(B, N, A, C, C)
    for a in range(C):
        for b in range(C):
            pos[..., a, b] = (q[..., a, :] * rel[a, b]).sum(-1) * scale
    if mask is not None:
        keys = mask.view(B, N, 1, 1, C)
        pos = torch.where(keys, pos, torch.tensor(-3.4028235e38))
    scores = (q @ k.transpose(-1, -2)) * scale + pos
    o = torch.softmax(scores, -1) @ v
    o = o.permute(0, 1, 3, 2, 4).reshape(B, N * C, A * E)[:, :T]
    return linear(o, w[p + "o_proj.weight"], w[p + "o_proj.bias"])


def convolution(x, w, p, mask, stride):
    y = linear(x, w[p + "pointwise_lin1.weight"], w[p + "pointwise_lin1.bias"])
    a, g = y[..., :D], y[..., D:]
    y = a * torch.sigmoid(g)
    if mask is not None:
        y = y * mask[..., None]
    kernel = w[p + "depthwise_conv.weight"]  # [D, 1, K], the checkpoint's layout
    y = torch.nn.functional.conv1d(y.transpose(1, 2), kernel, stride=stride, padding=(K - 1) // 2, groups=D)
    y = y.transpose(1, 2)
    y = (y - w[p + "norm.running_mean"]) / torch.sqrt(w[p + "norm.running_var"] + 1e-5) * w[p + "norm.weight"] \
        + w[p + "norm.bias"]
    y = y * torch.sigmoid(y)
    return linear(y, w[p + "pointwise_lin2.weight"], w[p + "pointwise_lin2.bias"])


def block(x, w, n, mask, subsample):
    p = f"encoder.layers.{n}."

    def norm(name, y):
        return layer_norm(y, w[p + name + ".weight"], w[p + name + ".bias"])

    x = x + 0.5 * feed_forward(norm("norm_feed_forward1", x), w, p + "feed_forward1.")
    x = x + attention(norm("norm_self_att", x), w, p + "self_attn.", mask)
    c = convolution(norm("norm_conv", x), w, p + "conv.", mask, 2 if subsample else 1)
    if subsample:
        half = x.shape[1] // 2
        x = x[:, :2 * half].reshape(x.shape[0], half, 2, H).mean(2) + c[:, :half]
    else:
        x = x + c
    x = x + 0.5 * feed_forward(norm("norm_feed_forward2", x), w, p + "feed_forward2.")
    return norm("norm_out", x)


def encode(feats, w, mask=None):
    """feats [B, T, 4M] -> final states and the trace: states after each subsampling block, then
    after self-conditioning."""
    x = linear(feats, w["encoder.input_linear.weight"], w["encoder.input_linear.bias"])
    if mask is not None:
        x = x * mask[..., None]
    trace = []
    for n in range(L):
        sub = n in SUBSAMPLE
        x = block(x, w, n, mask, sub)
        if sub:
            if mask is not None:
                half = mask.shape[1] // 2
                mask = mask[:, :2 * half].view(mask.shape[0], half, 2).all(-1)
            trace.append(x)
        if n + 1 == L // 2:
            s = torch.softmax(linear(x, w["encoder.out.weight"], w["encoder.out.bias"]), -1)
            x = x + linear(s, w["encoder.out_mid.weight"], w["encoder.out_mid.bias"])
            trace.append(x)
    return x, trace


def logits(states, w):
    return linear(states, w["encoder.out.weight"], w["encoder.out.bias"])


# ---------------------------------------------------------------- decoding

def best_path(scores):
    top = torch.topk(scores, 2, -1).values
    if float((top[..., 0] - top[..., 1]).min()) <= MARGIN:
        raise Tie()
    return [int(k) for k in torch.argmax(scores, -1)]


def collapse(ids, blank):
    out, prev = [], None
    for i, k in enumerate(ids):
        if k != blank and (i == 0 or k != prev):
            out.append(k)
        prev = k
    return out


def decode_text(ids):
    out, pending = "", b""
    for i in ids:
        if i in SPECIAL:
            continue
        piece = PIECES[i] if 0 <= i < V else ""
        mid = piece[3:-1]
        if piece.startswith("<0x") and piece.endswith(">") and len(mid) > 0 and \
                all(ch in "0123456789abcdefABCDEF" for ch in mid) and int(mid, 16) < 256:
            pending += bytes([int(mid, 16)])
            continue
        out += pending.decode("utf-8", errors="replace")
        pending = b""
        out += piece.replace("\u2581", " ")
    out += pending.decode("utf-8", errors="replace")
    return out.strip()


# ---------------------------------------------------------------- weights and files

def weights(g):
    def draw(*shape, scale=None):
        s = scale if scale is not None else 1 / math.sqrt(shape[-1])
        return (torch.rand(*shape, generator=g) * 2 - 1) * s * math.sqrt(3)

    def small(*shape):
        return 0.1 * torch.randn(*shape, generator=g)

    w = {"encoder.input_linear.weight": draw(H, 4 * M), "encoder.input_linear.bias": small(H),
         "encoder.out.weight": draw(V, H, scale=2.0), "encoder.out.bias": small(V),
         "encoder.out_mid.weight": draw(H, V, scale=1.0), "encoder.out_mid.bias": small(H)}
    for n in range(L):
        p = f"encoder.layers.{n}."
        for ff in ("feed_forward1.", "feed_forward2."):
            w[p + ff + "linear1.weight"], w[p + ff + "linear1.bias"] = draw(I, H), small(I)
            w[p + ff + "linear2.weight"], w[p + ff + "linear2.bias"] = draw(H, I), small(H)
        for proj in ("q_proj", "k_proj", "v_proj"):
            w[p + "self_attn." + proj + ".weight"] = draw(A * E, H)
        w[p + "self_attn.o_proj.weight"], w[p + "self_attn.o_proj.bias"] = draw(H, A * E), small(H)
        w[p + "self_attn.rel_pos_emb.weight"] = torch.randn(2 * P + 1, E, generator=g)
        w[p + "conv.pointwise_lin1.weight"], w[p + "conv.pointwise_lin1.bias"] = draw(2 * D, H), small(2 * D)
        w[p + "conv.depthwise_conv.weight"] = draw(D, 1, K)
        w[p + "conv.norm.weight"] = 1 + small(D)
        w[p + "conv.norm.bias"] = small(D)
        w[p + "conv.norm.running_mean"] = small(D)
        w[p + "conv.norm.running_var"] = 1 + 0.5 * torch.rand(D, generator=g)
        w[p + "conv.pointwise_lin2.weight"], w[p + "conv.pointwise_lin2.bias"] = draw(H, D), small(H)
        for name in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            w[p + name + ".weight"] = 1 + small(H)
            w[p + name + ".bias"] = small(H)
    return w


def checkpoint(w):
    out = dict(w)
    for n in range(L):
        out[f"encoder.layers.{n}.conv.norm.num_batches_tracked"] = torch.tensor(1000, dtype=torch.int64)
    return out


# Per-layer settings of the 4-bit copy: one layer at 8 bits in groups of 64, one left in float32.
Q_DEFAULT = {"group_size": 32, "bits": 4}
Q_EIGHT = "encoder.layers.0.self_attn.q_proj"
Q_SKIP = "encoder.layers.1.feed_forward1.linear1"


def quantized(w):
    stored, effective = {}, dict(w)
    for name, value in w.items():
        layer = name[:-len(".weight")]
        if not name.endswith(".weight") or value.dim() != 2 or "rel_pos_emb" in name or layer == Q_SKIP:
            stored[name] = value
            continue
        group, bits = (64, 8) if layer == Q_EIGHT else (32, 4)
        packed, scales, biases, deq = pk.quantize_affine(value, group, bits)
        stored[name], stored[layer + ".scales"], stored[layer + ".biases"] = packed, scales, biases
        effective[name] = deq
    return stored, effective


def encoder_config():
    return {"vocab_size": V, "hidden_size": H, "intermediate_size": I, "num_hidden_layers": L,
            "num_attention_heads": A, "num_key_value_heads": A, "num_mel_bins": M, "head_dim": E,
            "max_position_embeddings": P, "context_size": C, "conv_kernel_size": K,
            "conv_expansion_factor": EXP, "subsample_layers": SUBSAMPLE, "attention_bias": True,
            "hidden_act": "silu"}


def config_json(quantization=None):
    c = {"model_type": "granite_speech5_ctc", "vocab_size": V, "encoder_config": encoder_config(),
         "pad_token_id": BLANK, "tie_word_embeddings": True}
    if quantization is not None:
        c["quantization"] = quantization
    return c


def tokenizer_json():
    return {"version": "1.0",
            "added_tokens": [{"id": i, "content": PIECES[i], "special": True} for i in SPECIAL],
            "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(PIECES)},
                      "merges": [["\u2581", "t"], ["\u2581t", "he"]]}}


def write_folder(name, config, tensors):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False, indent=1)
    packed = {k for k, v in tensors.items() if v.dtype == torch.int64 and v.dim() == 2}
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), tensors, packed=packed)


def main():
    os.makedirs(OUT, exist_ok=True)
    recordings = {"short": pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 31)),
                  "long": pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 32))}
    feats = {k: torch.from_numpy(features(v)).float() for k, v in recordings.items()}
    for seed in range(1, 300):
        g = torch.Generator().manual_seed(seed)
        w = weights(g)
        stored, effective = quantized(w)
        results, tensors = {}, {}
        try:
            for folder, weights_of in (("float32", w), ("q4", effective)):
                for rec, f in feats.items():
                    states, trace = encode(f[None], weights_of)
                    frame_ids = best_path(logits(states, weights_of)[0])
                    ids = collapse(frame_ids, BLANK)
                    results[f"{folder}.{rec}"] = {"frame_ids": frame_ids, "ids": ids, "text": decode_text(ids)}
                    if folder == "float32":
                        tensors[f"{rec}.features"] = f
                        tensors[f"{rec}.logits"] = logits(states, w)[0]
                        for t, name in zip(trace, ("subsampled0", "subsampled1", "conditioned")):
                            tensors[f"{rec}.{name}"] = t[0]
                        tensors[f"{rec}.final"] = states[0]
        except Tie:
            continue
        long_ids = results["float32.long"]["frame_ids"]
        if all(len(r["ids"]) >= 3 for r in results.values()) and long_ids.count(BLANK) >= 3 and \
                len(set(long_ids) - {BLANK}) >= 4 and any(ord(ch) > 127 for ch in results["float32.long"]["text"]):
            break
    else:
        raise SystemExit("no seed without near ties")
    print("seed", seed)
    for k, r in results.items():
        print(k, len(r["frame_ids"]), r["ids"], repr(r["text"]))

    # The masked path: the short features twice, the second with its last 15 rows masked.
    f = feats["short"]
    mask = torch.ones(2, f.shape[0], dtype=torch.bool)
    mask[1, f.shape[0] - 15:] = False
    masked, _ = encode(torch.stack([f, f]), w, mask)
    tensors["masked.states"] = masked
    tensors["masked.mask"] = mask.to(torch.int32)

    # Edge lengths of the front end.
    for n in (320, 480, 1280):
        tensors[f"edge{n}.features"] = torch.from_numpy(features(recordings["short"][:n])).float()
    tensors["zeros.features"] = torch.from_numpy(features(np.zeros(1600))).float()
    tensors["filterbank80"] = torch.from_numpy(mel_filterbank(80)).float()

    write_folder("float32", config_json(), checkpoint(w))
    q = dict(Q_DEFAULT)
    q[Q_EIGHT] = {"group_size": 64, "bits": 8}
    q[Q_SKIP] = False
    write_folder("q4", config_json(q), checkpoint(stored))
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                        {k: v.contiguous() for k, v in tensors.items()})
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"seed": seed, **results}, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
