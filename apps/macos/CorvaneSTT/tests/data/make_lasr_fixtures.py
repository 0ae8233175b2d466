#!/usr/bin/python3
"""Writes a small random-weight LASR folder and its expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_lasr_fixtures.py
The front end is the NeMo log-mel reference of make_parakeet_fixtures.py; the subsampling, the
rotary tables and half rotation, the weighted conformer blocks with grouped key-value heads and
batch normalisation, the CTC head and the greedy collapse are plain torch written from the
model's equations. Writes under lasr/:
- model/: config.json (every key), tokenizer.json (32 SentencePiece pieces) and
  model.safetensors in the checkpoint layout: convolutions [out, in, kernel], "ctc_head.weight"
  [vocab, hidden, 1], "num_batches_tracked" (int64) and "encoder.rotary_emb.inv_freq" entries;
- rope_config.json: the same model with its rotary base given inside "rope_parameters" over a
  wrong flat one;
- short.wav (1.5 s) and long.wav (7 s), expected.safetensors (features, subsampler output, the
  first block's output on it, encoder output and scores per recording) and expected.json (frame
  ids, collapsed ids and text per recording).
Weights are redrawn until every frame's two best scores differ by more than 1e-3.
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
import make_parakeet_fixtures as pk  # noqa: E402  (front end, files, recordings)

OUT = os.path.join(HERE, "lasr")
H, LAYERS, HEADS, KV, INNER, W, MELS = 64, 2, 4, 2, 128, 8, 32
C, K, S, V = 32, 5, 2, 32
D = H // HEADS
THETA, EPS = 10000.0, 1e-6
CONV_RES, FF_RES = [2.0, 1.0, 7.0], [1.25, 0.5]  # the third conv weight is never read
BLANK = 1
MARGIN = 1e-3
PRE = {"window_size": 0.025, "window_stride": 0.01, "n_fft": 512, "features": MELS}
WORDS = ["\u2581the", "\u2581cat", "\u2581sat", "\u2581on", "\u2581a", "\u2581mat", "s", "ing", "ed",
         "\u2581run", "\u2581big", "\u2581red", "er", "ly", "\u2581no", "\u2581yes", "\u2581up", "\u2581hi",
         "\u2581sun", "\u2581tea", "\u2581cup", "\u2581day", "\u2581we", "\u2581go", "a", "b", "c", "\u2581fox",
         "\u2581end", "\u2581ok"]
PIECES = ["<unk>", "<pad>"] + WORDS
assert len(PIECES) == V


def config_json():
    return {
        "vocab_size": V, "ctc_loss_reduction": "mean", "ctc_zero_infinity": True, "pad_token_id": BLANK,
        "initializer_range": 0.02, "model_type": "lasr_ctc",
        "encoder_config": {
            "hidden_size": H, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
            "num_key_value_heads": KV, "intermediate_size": INNER, "hidden_act": "silu",
            "conv_kernel_size": W, "convolution_bias": False, "num_mel_bins": MELS,
            "subsampling_conv_channels": C, "subsampling_conv_kernel_size": K, "subsampling_conv_stride": S,
            "dropout": 0.1, "attention_dropout": 0.1, "activation_dropout": 0.1, "layer_norm_eps": EPS,
            "batch_norm_momentum": 0.01, "max_position_embeddings": 10000, "attention_bias": True,
            "rope_theta": THETA, "rope_type": "default", "conv_residual_weights": CONV_RES,
            "feed_forward_residual_weights": FF_RES,
        },
    }


def rope_config_json():
    c = config_json()
    e = dict(c["encoder_config"])
    e["rope_theta"] = 500.0
    e["rope_parameters"] = {"rope_theta": THETA, "rope_type": "default"}
    c["encoder_config"] = e
    return c


def tokenizer_json():
    return {"version": "1.0", "model": {"type": "Unigram", "unk_id": 0,
                                        "vocab": [[p, -float(i)] for i, p in enumerate(PIECES)]}}


# ---------------------------------------------------------------- network

def linear(x, w, p):
    b = w.get(p + ".bias")
    y = x @ w[p + ".weight"].t()
    return y if b is None else y + b


def conv(x, w, p, stride=1, groups=1):
    # x [B, C, T], weight in the checkpoint layout [out, in / groups, kernel]
    return torch.nn.functional.conv1d(x, w[p + ".weight"], w.get(p + ".bias"), stride=stride, groups=groups)


def layer_norm(x, w, p):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + EPS) * w[p + ".weight"] + w[p + ".bias"]


def subsample(feats, w):
    p = "encoder.subsampler."
    x = torch.relu(linear(feats, w, p + "dense_0")).transpose(1, 2)
    x = torch.relu(conv(x, w, p + "conv_0", stride=S))
    x = torch.relu(conv(x, w, p + "conv_1", stride=S))
    return linear(x.transpose(1, 2), w, p + "dense_1")


def rotary(T):
    inv = 1.0 / THETA ** (torch.arange(0, D, 2, dtype=torch.float32) / D)
    angles = torch.arange(T, dtype=torch.float32)[:, None] * inv[None, :]
    emb = torch.cat([angles, angles], -1)
    return torch.cos(emb)[None, :, None, :], torch.sin(emb)[None, :, None, :]


def rotate_half(x):
    n = x.shape[-1]
    return torch.cat([-x[..., n // 2:], x[..., :n // 2]], -1)


def attention(x, w, p, cos, sin):
    B, T, _ = x.shape
    q = linear(x, w, p + "q_proj").view(B, T, HEADS, D)
    k = linear(x, w, p + "k_proj").view(B, T, KV, D)
    v = linear(x, w, p + "v_proj").view(B, T, KV, D)
    q = q * cos + rotate_half(q) * sin
    k = k * cos + rotate_half(k) * sin
    q, k, v = q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)
    k = torch.repeat_interleave(k, HEADS // KV, dim=1)
    v = torch.repeat_interleave(v, HEADS // KV, dim=1)
    att = torch.softmax(q @ k.transpose(-1, -2) * D ** -0.5, -1)
    o = (att @ v).transpose(1, 2).reshape(B, T, HEADS * D)
    return linear(o, w, p + "o_proj")


def conv_module(x, w, p):
    y = conv(x.transpose(1, 2), w, p + "pointwise_conv1")
    a, b = y[:, :H], y[:, H:]
    y = a * torch.sigmoid(b)
    left = (W - 1) // 2
    y = torch.nn.functional.pad(y, (left, W - left - 1))
    y = conv(y, w, p + "depthwise_conv", groups=H)
    mean, var = w[p + "norm.running_mean"], w[p + "norm.running_var"]
    y = (y - mean[:, None]) / torch.sqrt(var[:, None] + 1e-5) * w[p + "norm.weight"][:, None] + w[p + "norm.bias"][:, None]
    y = torch.nn.functional.silu(y)
    return conv(y, w, p + "pointwise_conv2").transpose(1, 2)


def feed_forward(x, w, p):
    return linear(torch.nn.functional.silu(linear(x, w, p + "linear1")), w, p + "linear2")


def block(x, w, n, cos, sin):
    p = f"encoder.layers.{n}."
    f0, f1 = FF_RES[0], FF_RES[1]
    c0, c1 = CONV_RES[0], CONV_RES[1]
    x = f0 * x + f1 * feed_forward(layer_norm(x, w, p + "norm_feed_forward1"), w, p + "feed_forward1.")
    x = x + attention(layer_norm(x, w, p + "norm_self_att"), w, p + "self_attn.", cos, sin)
    x = c0 * x + c1 * conv_module(layer_norm(x, w, p + "norm_conv"), w, p + "conv.")
    x = f0 * x + f1 * feed_forward(layer_norm(x, w, p + "norm_feed_forward2"), w, p + "feed_forward2.")
    return layer_norm(x, w, p + "norm_out")


def run(feats, w):
    sub = subsample(feats, w)
    cos, sin = rotary(sub.shape[1])
    first = block(sub, w, 0, cos, sin)
    x = first
    for n in range(1, LAYERS):
        x = block(x, w, n, cos, sin)
    enc = layer_norm(x, w, "encoder.out_norm")
    scores = enc @ w["ctc_head.weight"][:, :, 0].t() + w["ctc_head.bias"]
    return sub, first, enc, scores


def collapse(frames):
    out, previous = [], -1
    for f in frames:
        if f != previous and f != BLANK:
            out.append(f)
        previous = f
    return out


def text_of(ids):
    return "".join(PIECES[i] for i in ids).replace("\u2581", " ").strip(" \t")


# ---------------------------------------------------------------- weights

def weights(g):
    def uniform(*shape, scale):
        return (torch.rand(*shape, generator=g) * 2 - 1) * scale

    def fan(*shape):
        return uniform(*shape, scale=1 / math.sqrt(int(np.prod(shape[1:]))))

    def norm(p):
        w[p + ".weight"] = 1 + uniform(H, scale=0.2)
        w[p + ".bias"] = uniform(H, scale=0.1)

    w = {}
    def he(*shape):
        # Keeps the frames apart through the ReLU stack, so the encoder does not see one frame.
        return fan(*shape) * math.sqrt(6)

    p = "encoder.subsampler."
    w[p + "dense_0.weight"], w[p + "dense_0.bias"] = he(H, MELS), uniform(H, scale=0.02)
    w[p + "conv_0.weight"], w[p + "conv_0.bias"] = he(H, H, K), uniform(H, scale=0.02)
    w[p + "conv_1.weight"], w[p + "conv_1.bias"] = he(C, H, K), uniform(C, scale=0.02)
    w[p + "dense_1.weight"], w[p + "dense_1.bias"] = he(H, C), uniform(H, scale=0.02)
    for n in range(LAYERS):
        p = f"encoder.layers.{n}."
        for ff in ("feed_forward1", "feed_forward2"):
            w[p + ff + ".linear1.weight"], w[p + ff + ".linear1.bias"] = fan(INNER, H), uniform(INNER, scale=0.1)
            w[p + ff + ".linear2.weight"], w[p + ff + ".linear2.bias"] = fan(H, INNER), uniform(H, scale=0.1)
        for name, rows in (("q_proj", HEADS * D), ("k_proj", KV * D), ("v_proj", KV * D)):
            w[p + "self_attn." + name + ".weight"] = fan(rows, H)
            w[p + "self_attn." + name + ".bias"] = uniform(rows, scale=0.1)
        w[p + "self_attn.o_proj.weight"], w[p + "self_attn.o_proj.bias"] = fan(H, HEADS * D), uniform(H, scale=0.1)
        w[p + "conv.pointwise_conv1.weight"] = fan(2 * H, H, 1)
        w[p + "conv.depthwise_conv.weight"] = fan(H, 1, W)
        w[p + "conv.pointwise_conv2.weight"] = fan(H, H, 1)
        norm(p + "conv.norm")
        w[p + "conv.norm.running_mean"] = uniform(H, scale=0.2)
        w[p + "conv.norm.running_var"] = 0.5 + torch.rand(H, generator=g)
        w[p + "conv.norm.num_batches_tracked"] = torch.tensor(1234, dtype=torch.int64)
        for name in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            norm(p + name)
    norm("encoder.out_norm")
    w["encoder.rotary_emb.inv_freq"] = 1.0 / THETA ** (torch.arange(0, D, 2, dtype=torch.float32) / D)
    w["ctc_head.weight"] = uniform(V, H, 1, scale=6 / math.sqrt(H))
    w["ctc_head.bias"] = uniform(V, scale=0.2)
    w["ctc_head.bias"][BLANK] += 2.0
    w["ctc_head.bias"][0] -= 3.0
    return w


def margin_ok(scores):
    top = torch.topk(scores, 2, -1).values
    return bool((top[..., 0] - top[..., 1] > MARGIN).all())


def main():
    os.makedirs(os.path.join(OUT, "model"), exist_ok=True)
    clips = {"short": pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 41)),
             "long": pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 42))}
    feats = {name: torch.from_numpy(pk.log_mel(samples, PRE))[None] for name, samples in clips.items()}
    for seed in range(1, 500):
        w = weights(torch.Generator().manual_seed(seed))
        with torch.no_grad():
            outs = {name: run(f, w) for name, f in feats.items()}
        if not all(margin_ok(o[3]) for o in outs.values()):
            continue
        frames = {name: torch.argmax(o[3][0], -1).tolist() for name, o in outs.items()}
        ids = {name: collapse(f) for name, f in frames.items()}
        if all(len(set(i)) >= 6 for i in ids.values()) and all(BLANK in f for f in frames.values()):
            break
    else:
        raise SystemExit("no weights with clear scores")
    print("seed", seed, {name: len(i) for name, i in ids.items()})
    expected = {}
    for name, (sub, first, enc, scores) in outs.items():
        expected[name + ".features"] = feats[name][0]
        expected[name + ".subsampled"] = sub[0]
        expected[name + ".block0"] = first[0]
        expected[name + ".encoded"] = enc[0]
        expected[name + ".scores"] = scores[0]
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), expected)
    pk.save_safetensors(os.path.join(OUT, "model", "model.safetensors"), w)
    with open(os.path.join(OUT, "model", "config.json"), "w") as f:
        json.dump(config_json(), f, indent=1)
    with open(os.path.join(OUT, "model", "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    with open(os.path.join(OUT, "rope_config.json"), "w") as f:
        json.dump(rope_config_json(), f, indent=1)
    summary = {}
    for name in outs:
        summary[name + ".frames"] = frames[name]
        summary[name + ".ids"] = ids[name]
        summary[name + ".text"] = text_of(ids[name])
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(summary, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
