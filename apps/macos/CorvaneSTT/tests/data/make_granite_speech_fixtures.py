#!/usr/bin/python3
"""Writes small random-weight Granite Speech folders and the expected outputs of their networks.

Run with Debian's python3 (torch 1.13, numpy):  /usr/bin/python3 make_granite_speech_fixtures.py
Everything is plain numpy/torch written from the model's equations, in float64: the stacked
log-mel front end, the conformer encoder with block-local attention over learned relative
positions and mid-stack self-conditioning (both settings of its non-autoregressive flag), the
windowed Q-Former projector, and the Granite language model with its four multipliers and plain or
YaRN rotary positions. The YaRN periods and magnitude are numpy in float32.

Writes under granite_speech/:
  short.wav (1.5 s), long.wav (7 s);
  model/      nested config.json and model.safetensors in the published layout: convolutions as
              [out, in, kernel], a "num_batches_tracked" per batch norm, a bare "weight", the
              language model's inner keys under "language_model.model.model.";
  model_q4/   model/ with the language model's matrices affine-quantized in group 32 at 4 bits, the head
              at 8 bits in group 64 by its own per-layer entry, one projection skipped by another;
  plus/       flat config.json (model type "granite_speech_plus", encoder states 0 and 1 concatenated,
              a projector input of 192) and its weights;
  tokenizer.json, tokenizer_config.json in every folder: a 300-entry byte-level BPE tokenizer with
              "<|audio|>" as the audio token and "<|end_of_text|>" as the end token, and a chat
              template;
  expected.safetensors, expected.json: features, encoder outputs, projector outputs, a conformer
              block under both flag values, a kernel-4 convolution module, language-model logits of
              one causal pass (plain and YaRN), of one unmasked pass, and YaRN tables.
"""

import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer, recordings, wav files)
import lm_reference as lm  # noqa: E402  (rms, attend, causal)
import make_bpe_tokenizer as bpe  # noqa: E402  (byte alphabet, merges, reference encoder)
import make_chat_templates as chat  # noqa: E402  (jinja2 environment, Granite template)

OUT = os.path.join(HERE, "granite_speech")
SR = 16000

# Encoder
IN, ENC_L, ENC_D, ENC_H, ENC_DH, ENC_OUT, CTX, MAXPOS, KERNEL, FFM, CEF = 160, 2, 64, 2, 32, 12, 8, 16, 5, 4, 2
# Projector
P_D, P_L, P_H, P_I, WINDOW, DOWN = 64, 2, 4, 128, 15, 5
NQ = WINDOW // DOWN
# Language model
V, D, I, L, H, KV = 300, 64, 128, 2, 4, 2
HD = D // H
ATT_MULT, EMB_MULT, RES_MULT, LOGIT_SCALE, THETA, EPS = 1.0 / 16, 12.0, 0.22, 8.0, 10000.0, 1e-5
AUDIO_TOKEN = 299
YARN = {"factor": 4.0, "original_max_position_embeddings": 32, "beta_fast": 32.0, "beta_slow": 1.0,
        "mscale": 1.0, "mscale_all_dim": 0.0}


def t64(a):
    return a.to(torch.float64)


def draw(shape, g, scale):
    return (torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1) * scale


# ---------------------------------------------------------------- front end (numpy)

def htk_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def htk_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def mel_filters_htk(n_fft=512, n_mels=80):
    freqs = np.arange(n_fft // 2 + 1) * SR / n_fft
    corners = htk_hz(np.linspace(htk_mel(0.0), htk_mel(SR / 2), n_mels + 2))
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for m in range(n_mels):
        lo, mid, hi = corners[m], corners[m + 1], corners[m + 2]
        fb[:, m] = np.maximum(0.0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return fb


def features(samples):
    """Stacked log-mel frames [1, U, 160]."""
    x = samples.astype(np.float64).reshape(-1)
    w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    window = np.concatenate([np.zeros(56), w, np.zeros(56)])
    padded = np.pad(x, (256, 256), mode="reflect")
    frames = 1 + (padded.size - 512) // 160
    spectrum = np.stack([np.fft.rfft(padded[i * 160:i * 160 + 512] * window) for i in range(frames)])
    mel = (np.abs(spectrum) ** 2) @ mel_filters_htk()
    logmel = np.log10(np.maximum(mel, 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    logmel = logmel / 4.0 + 1.0
    if logmel.shape[0] % 2 == 1:
        logmel = logmel[:-1]
    return logmel.reshape(1, -1, 160).astype(np.float32)


def audio_tokens(u):
    return -(-u // WINDOW) * NQ


# ---------------------------------------------------------------- weights (published layout)

def norm_pair(w, key, n, g):
    w[key + ".weight"] = 1 + draw((n,), g, 0.2)
    w[key + ".bias"] = draw((n,), g, 0.1)


def linear_pair(w, key, out, inp, g, bias=True, gain=1.0):
    w[key + ".weight"] = draw((out, inp), g, gain / math.sqrt(inp))
    if bias:
        w[key + ".bias"] = draw((out,), g, 0.1)


def encoder_weights(g, kernel=KERNEL, prefix="encoder."):
    w = {}
    linear_pair(w, prefix + "input_linear", ENC_D, IN, g, gain=2.0)
    inner = ENC_D * CEF
    for n in range(ENC_L):
        p = f"{prefix}layers.{n}."
        for ff in ("ff1", "ff2"):
            norm_pair(w, p + ff + ".pre_norm", ENC_D, g)
            linear_pair(w, p + ff + ".up_proj", ENC_D * FFM, ENC_D, g)
            linear_pair(w, p + ff + ".down_proj", ENC_D, ENC_D * FFM, g)
        norm_pair(w, p + "attn.pre_norm", ENC_D, g)
        linear_pair(w, p + "attn.to_q", ENC_H * ENC_DH, ENC_D, g, bias=False, gain=2.0)
        linear_pair(w, p + "attn.to_kv", 2 * ENC_H * ENC_DH, ENC_D, g, bias=False, gain=2.0)
        linear_pair(w, p + "attn.to_out", ENC_D, ENC_H * ENC_DH, g)
        w[p + "attn.rel_pos_emb.weight"] = draw((2 * MAXPOS + 1, ENC_DH), g, 1.0)
        c = p + "conv."
        norm_pair(w, c + "norm", ENC_D, g)
        w[c + "up_conv.weight"] = draw((2 * inner, ENC_D, 1), g, 1.0 / math.sqrt(ENC_D))
        w[c + "up_conv.bias"] = draw((2 * inner,), g, 0.1)
        w[c + "depth_conv.conv.weight"] = draw((inner, 1, kernel), g, 0.5)
        norm_pair(w, c + "batch_norm", inner, g)
        w[c + "batch_norm.running_mean"] = draw((inner,), g, 0.2)
        w[c + "batch_norm.running_var"] = 1 + draw((inner,), g, 0.5).abs()
        w[c + "batch_norm.num_batches_tracked"] = torch.tensor(1000, dtype=torch.int64)
        w[c + "down_conv.weight"] = draw((ENC_D, inner, 1), g, 1.0 / math.sqrt(inner))
        w[c + "down_conv.bias"] = draw((ENC_D,), g, 0.1)
        norm_pair(w, p + "post_norm", ENC_D, g)
    linear_pair(w, prefix + "out", ENC_OUT, ENC_D, g, gain=3.0)
    linear_pair(w, prefix + "out_mid", ENC_D, ENC_OUT, g, gain=3.0)
    return w


def projector_weights(g, enc_width):
    w = {"projector.query": draw((1, NQ, P_D), g, 1.0)}
    p = "projector.qformer."
    norm_pair(w, p + "layernorm", P_D, g)
    for n in range(P_L):
        q = f"{p}encoder.layer.{n}."
        for att, width in (("attention", P_D), ("crossattention", enc_width)):
            linear_pair(w, q + att + ".attention.query", P_D, P_D, g, gain=2.0)
            linear_pair(w, q + att + ".attention.key", P_D, width, g, gain=2.0)
            linear_pair(w, q + att + ".attention.value", P_D, width, g)
            linear_pair(w, q + att + ".output.dense", P_D, P_D, g)
            norm_pair(w, q + att + ".output.LayerNorm", P_D, g)
        linear_pair(w, q + "intermediate_query.dense", P_I, P_D, g)
        linear_pair(w, q + "output_query.dense", P_D, P_I, g)
        norm_pair(w, q + "output_query.LayerNorm", P_D, g)
    linear_pair(w, "projector.linear", D, P_D, g)
    return w


def lm_weights(g):
    inner = "language_model.model.model."
    w = {inner + "embed_tokens.weight": draw((V, D), g, 0.15)}
    for n in range(L):
        p = f"{inner}layers.{n}."
        w[p + "input_layernorm.weight"] = 1 + draw((D,), g, 0.2)
        w[p + "post_attention_layernorm.weight"] = 1 + draw((D,), g, 0.2)
        linear_pair(w, p + "self_attn.q_proj", H * HD, D, g, bias=False, gain=3.0)
        linear_pair(w, p + "self_attn.k_proj", KV * HD, D, g, bias=False, gain=3.0)
        linear_pair(w, p + "self_attn.v_proj", KV * HD, D, g, bias=False, gain=2.0)
        linear_pair(w, p + "self_attn.o_proj", D, H * HD, g, bias=False, gain=2.0)
        linear_pair(w, p + "mlp.gate_proj", I, D, g, bias=False, gain=2.0)
        linear_pair(w, p + "mlp.up_proj", I, D, g, bias=False, gain=2.0)
        linear_pair(w, p + "mlp.down_proj", D, I, g, bias=False, gain=2.0)
    w[inner + "norm.weight"] = 1 + draw((D,), g, 0.2)
    w["language_model.lm_head.weight"] = draw((V, D), g, 3.0 / math.sqrt(D))
    return w


# ---------------------------------------------------------------- encoder (torch)

def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def linear(x, w, key, bias=True):
    y = x @ w[key + ".weight"].t()
    return y + w[key + ".bias"] if bias else y


def feed_forward(x, w, p):
    h = linear(layer_norm(x, w[p + "pre_norm.weight"], w[p + "pre_norm.bias"]), w, p + "up_proj")
    return linear(h * torch.sigmoid(h), w, p + "down_proj")


def block_attention(x, w, p, nar):
    """Attention inside blocks of CTX frames with the learned table of offsets i - j."""
    B, T, _ = x.shape
    x = layer_norm(x, w[p + "pre_norm.weight"], w[p + "pre_norm.bias"])
    r = T % CTX
    if r:
        x = torch.cat([x, torch.zeros(B, CTX - r, x.shape[2], dtype=x.dtype)], 1)
    n = x.shape[1] // CTX

    def blocks(y):
        return y.reshape(B, n, CTX, ENC_H, ENC_DH).permute(0, 1, 3, 2, 4)

    q = blocks(linear(x, w, p + "to_q", bias=False))
    kv = linear(x, w, p + "to_kv", bias=False)
    k, v = blocks(kv[..., :ENC_H * ENC_DH]), blocks(kv[..., ENC_H * ENC_DH:])
    i = torch.arange(CTX).view(-1, 1)
    j = torch.arange(CTX).view(1, -1)
    table = w[p + "rel_pos_emb.weight"][(i - j).clamp(-CTX, CTX) + MAXPOS]  # [c, c, d]
    scale = ENC_DH ** -0.5
    pos = torch.einsum("bnhid,ijd->bnhij", q, table) * scale
    if r and not nar:
        valid = (i < r) & (j < r)
        pos[:, -1] = torch.where(valid, pos[:, -1], torch.tensor(-1e9, dtype=pos.dtype))
    scores = q @ k.transpose(-1, -2) * scale + pos
    o = torch.softmax(scores, -1) @ v
    o = o.permute(0, 1, 3, 2, 4).reshape(B, n * CTX, ENC_H * ENC_DH)[:, :T]
    return linear(o, w, p + "to_out")


def conv_module(x, w, p, kernel):
    """Published layout: pointwise convolutions [out, in, 1], the depth-wise one [C, 1, k]."""
    h = layer_norm(x, w[p + "norm.weight"], w[p + "norm.bias"]).transpose(1, 2)
    h = F.conv1d(h, w[p + "up_conv.weight"], w[p + "up_conv.bias"])
    half = h.shape[1] // 2
    h = h[:, :half] * torch.sigmoid(h[:, half:])
    h = F.pad(h, (kernel // 2, kernel // 2 - (kernel + 1) % 2))
    h = F.conv1d(h, w[p + "depth_conv.conv.weight"], groups=half)
    h = h.transpose(1, 2)
    h = (h - w[p + "batch_norm.running_mean"]) / torch.sqrt(w[p + "batch_norm.running_var"] + 1e-5)
    h = h * w[p + "batch_norm.weight"] + w[p + "batch_norm.bias"]
    h = h * torch.sigmoid(h)
    return F.conv1d(h.transpose(1, 2), w[p + "down_conv.weight"], w[p + "down_conv.bias"]).transpose(1, 2)


def conformer_block(x, w, p, nar=False, kernel=KERNEL):
    x = x + 0.5 * feed_forward(x, w, p + "ff1.")
    x = x + block_attention(x, w, p + "attn.", nar)
    x = x + conv_module(x, w, p + "conv.", kernel)
    x = x + 0.5 * feed_forward(x, w, p + "ff2.")
    return layer_norm(x, w[p + "post_norm.weight"], w[p + "post_norm.bias"])


def encode(feats, w, cat_layers=()):
    h = linear(feats, w, "encoder.input_linear")
    kept = [h] if 0 in cat_layers else []
    for n in range(1, ENC_L + 1):
        h = conformer_block(h, w, f"encoder.layers.{n - 1}.")
        if n == ENC_L // 2:
            h = h + linear(torch.softmax(linear(h, w, "encoder.out"), -1), w, "encoder.out_mid")
        if n in cat_layers:
            kept.append(h)
    return torch.cat(kept + [h], -1) if kept else h


# ---------------------------------------------------------------- projector (torch)

def mha(x, s, w, p):
    B, Tq, _ = x.shape
    hd = P_D // P_H

    def heads(y):
        return y.reshape(B, -1, P_H, hd).transpose(1, 2)

    q = heads(linear(x, w, p + "query")) * hd ** -0.5
    k, v = heads(linear(s, w, p + "key")), heads(linear(s, w, p + "value"))
    o = torch.softmax(q @ k.transpose(-1, -2), -1) @ v
    return o.transpose(1, 2).reshape(B, Tq, P_D)


def post_norm(x, residual, w, p, eps=1e-12):
    return layer_norm(linear(x, w, p + "dense") + residual, w[p + "LayerNorm.weight"], w[p + "LayerNorm.bias"], eps)


def project(enc, w):
    B, T, E = enc.shape
    n = -(-T // WINDOW)
    x = torch.cat([enc, torch.zeros(B, n * WINDOW - T, E, dtype=enc.dtype)], 1).reshape(B * n, WINDOW, E)
    p = "projector.qformer."
    h = layer_norm(w["projector.query"].expand(B * n, NQ, P_D), w[p + "layernorm.weight"],
                   w[p + "layernorm.bias"], 1e-12)
    for layer in range(P_L):
        q = f"{p}encoder.layer.{layer}."
        a = post_norm(mha(h, h, w, q + "attention.attention."), h, w, q + "attention.output.")
        b = post_norm(mha(a, x, w, q + "crossattention.attention."), a, w, q + "crossattention.output.")
        f = linear(b, w, q + "intermediate_query.dense")
        h = post_norm(0.5 * f * (1 + torch.erf(f / math.sqrt(2))), b, w, q + "output_query.")
    return linear(h.reshape(B, n * NQ, P_D), w, "projector.linear")


# ---------------------------------------------------------------- language model (torch)

def yarn_tables(d, base, s):
    """(periods float32 [d / 2], magnitude float32) of the YaRN record s."""
    f32 = np.float32
    pi = f32(3.1415925)
    dd, b, L0 = f32(d), f32(base), f32(s["original_max_position_embeddings"])
    lb = f32(np.log(b))
    low = f32(np.floor(dd * f32(np.log(L0 / (f32(2) * pi * f32(s["beta_fast"])))) / (f32(2) * lb)))
    high = f32(np.ceil(dd * f32(np.log(L0 / (f32(2) * pi * f32(s["beta_slow"])))) / (f32(2) * lb)))
    low = max(low, f32(0))
    high = min(high, dd - f32(1))
    if low == high:
        high = f32(high + f32(0.001))
    i = np.arange(d // 2, dtype=np.float32)
    ramp = np.clip((i - low) / f32(high - low), f32(0), f32(1)).astype(np.float32)
    mask = f32(1) - ramp
    e = np.power(b, (f32(2) * i / dd).astype(np.float32)).astype(np.float32)
    p = (f32(s["factor"]) * e).astype(np.float32)
    periods = ((p * e) / (p * mask + e * (f32(1) - mask))).astype(np.float32)
    factor = f32(s["factor"])
    if factor <= 1:
        mag = f32(1)
    else:
        lf = f32(np.log(factor))
        mag = f32((f32(0.1) * f32(s["mscale"]) * lf + f32(1)) / (f32(0.1) * f32(s["mscale_all_dim"]) * lf + f32(1)))
    return periods, mag


def rotate(x, periods, offset=0):
    """Halves turned against each other: feature j with j + d / 2, pair i at rate 1 / periods[i]."""
    half = x.shape[-1] // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / torch.from_numpy(np.asarray(periods, dtype=np.float64))[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def granite(w, embeddings, yarn=None, masked=True):
    """Logits [1, n, V] of one pass over input embeddings (before the embedding multiplier)."""
    inner = "language_model.model.model."
    if yarn is None:
        periods, mag = THETA ** (2.0 * np.arange(HD // 2) / HD), 1.0
    else:
        periods, mag = yarn_tables(HD, THETA, yarn)
        mag = float(mag)
    h = embeddings * EMB_MULT
    n = h.shape[1]
    allowed = lm.causal(n) if masked else torch.ones(n, n, dtype=torch.bool)
    for layer in range(L):
        p = f"{inner}layers.{layer}."
        x = lm.rms(h, w[p + "input_layernorm.weight"], EPS)
        q = lm.split_heads(linear(x, w, p + "self_attn.q_proj", bias=False), H, HD)
        k = lm.split_heads(linear(x, w, p + "self_attn.k_proj", bias=False), KV, HD)
        v = lm.split_heads(linear(x, w, p + "self_attn.v_proj", bias=False), KV, HD)
        q, k = rotate(q * mag, periods), rotate(k * mag, periods)
        a = linear(lm.merge_heads(lm.attend(q, k, v, ATT_MULT, allowed)), w, p + "self_attn.o_proj", bias=False)
        h = h + a * RES_MULT
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], EPS)
        m = F.silu(linear(x, w, p + "mlp.gate_proj", bias=False)) * linear(x, w, p + "mlp.up_proj", bias=False)
        h = h + linear(m, w, p + "mlp.down_proj", bias=False) * RES_MULT
    h = lm.rms(h, w[inner + "norm.weight"], EPS)
    return (h @ w["language_model.lm_head.weight"].t()) / LOGIT_SCALE


# ---------------------------------------------------------------- configurations

def encoder_config(cat=()):
    return {"input_dim": IN, "num_layers": ENC_L, "hidden_dim": ENC_D, "feedforward_mult": FFM,
            "num_heads": ENC_H, "dim_head": ENC_DH, "output_dim": ENC_OUT, "context_size": CTX,
            "max_pos_emb": MAXPOS, "dropout": 0.1, "conv_kernel_size": KERNEL, "conv_expansion_factor": CEF,
            "cat_hidden_layers": list(cat)}


def projector_config(enc_width):
    return {"hidden_size": P_D, "num_hidden_layers": P_L, "num_attention_heads": P_H, "intermediate_size": P_I,
            "hidden_act": "gelu", "layer_norm_eps": 1e-12, "encoder_hidden_size": enc_width,
            "cross_attention_frequency": 1}


def text_config(yarn=None):
    c = {"model_type": "granite", "vocab_size": V, "hidden_size": D, "intermediate_size": I,
         "num_hidden_layers": L, "num_attention_heads": H, "num_key_value_heads": KV, "hidden_act": "silu",
         "max_position_embeddings": 256, "rms_norm_eps": EPS, "rope_theta": THETA, "attention_bias": False,
         "mlp_bias": False, "attention_multiplier": ATT_MULT, "embedding_multiplier": EMB_MULT,
         "residual_multiplier": RES_MULT, "logits_scaling": LOGIT_SCALE, "tie_word_embeddings": False}
    if yarn is not None:
        c["rope_scaling"] = dict(yarn, type="yarn")
    return c


def nested_config():
    return {"model_type": "granite_speech", "encoder_config": encoder_config(),
            "projector_config": projector_config(ENC_D), "text_config": text_config(),
            "audio_token_index": AUDIO_TOKEN, "downsample_rate": DOWN, "window_size": WINDOW}


def flat_plus_config():
    # Projector and language model share their widths, head counts and depths, so one flat object
    # serves all three sections.
    c = {"model_type": "granite_speech_plus", "audio_token_index": AUDIO_TOKEN, "downsample_rate": DOWN,
         "window_size": WINDOW}
    c.update(encoder_config(cat=(0, 1)))
    c.update(projector_config(3 * ENC_D))
    t = text_config()
    del t["model_type"]
    c.update(t)
    return c


Q4_SKIP = "language_model.model.layers.1.mlp.down_proj"
Q8_HEAD = "language_model.lm_head"


def quantized_language_model(w):
    """(stored weights, dequantized weights): the folder's arrays and the values the layers compute with."""
    stored, effective = dict(w), dict(w)
    for name, t in w.items():
        if not name.startswith("language_model.") or not name.endswith(".weight") or t.dim() != 2:
            continue
        base = name[:-len(".weight")]
        path = base.replace("language_model.model.model.", "language_model.model.")
        if path == Q4_SKIP or "layernorm" in name or name.endswith("norm.weight"):
            continue
        group, bits = (64, 8) if path == Q8_HEAD else (32, 4)
        packed, scales, biases, deq = pk.quantize_affine(t.to(torch.float32), group, bits)
        stored[name], stored[base + ".scales"], stored[base + ".biases"] = packed, scales, biases
        effective[name] = t64(deq)
    return stored, effective


def quantized_config():
    c = nested_config()
    c["quantization"] = {"group_size": 32, "bits": 4, "mode": "affine", Q4_SKIP: False,
                         Q8_HEAD: {"group_size": 64, "bits": 8}}
    return c


def f32(t):
    return t.to(torch.float32).contiguous() if t.is_floating_point() else t.contiguous()


def write_folder(name, config, weights, packed=()):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), {k: f32(v) for k, v in weights.items()}, packed)


# ---------------------------------------------------------------- tokenizer and recognition

EOS_TEXT = "<|end_of_text|>"
INSTRUCTION = "can you transcribe the speech into a written format?"
PLUS_SYSTEM = ("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\n"
               "You are Granite, developed by IBM. You are a helpful AI assistant")
MAX_NEW = 6


def tokenizer_files():
    """(tokenizer.json, tokenizer_config.json): 256 byte symbols, 40 merges, then the end and role
    tokens and last the audio placeholder, so that it takes the configuration's audio id."""
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    specials = [(EOS_TEXT, True, False), ("<|start_of_role|>", True, False),
                ("<|end_of_role|>", True, True), ("<|audio|>", False, False)]
    added = [{"id": len(vocab) + n, "content": c, "special": s, "lstrip": False, "rstrip": r,
              "normalized": False, "single_word": False} for n, (c, s, r) in enumerate(specials)]
    assert len(vocab) + len(added) == V and added[-1]["id"] == AUDIO_TOKEN
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                        "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab,
                      "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "GPT2Tokenizer", "eos_token": EOS_TEXT,
              "bos_token": {"content": EOS_TEXT, "special": True}, "chat_template": chat.GRANITE}
    return data, config


def write_tokenizer(folders):
    data, config = tokenizer_files()
    for name in folders:
        for file, doc in (("tokenizer.json", data), ("tokenizer_config.json", config)):
            with open(os.path.join(OUT, name, file), "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False, indent=1)
                f.write("\n")
    return bpe.Reference(data), added_id(data, EOS_TEXT)


def added_id(data, content):
    return next(t["id"] for t in data["added_tokens"] if t["content"] == content)


def messages(count, plus):
    placeholders = "<|audio|>" * count
    if plus:
        return [{"role": "system", "content": PLUS_SYSTEM},
                {"role": "user", "content": placeholders + " " + INSTRUCTION}]
    return [{"role": "user", "content": placeholders + INSTRUCTION}]


def greedy(w, embeddings, eos):
    """Greedy ids of one causal pass per step, and the smallest margin of a chosen token."""
    table = w["language_model.model.model.embed_tokens.weight"]
    ids, margin, seq = [], float("inf"), embeddings
    for _ in range(MAX_NEW):
        logits = granite(w, seq)[0, -1]
        top = torch.topk(logits, 2).values
        margin = min(margin, float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t == eos:
            break
        ids.append(t)
        seq = torch.cat([seq, table[t].view(1, 1, -1)], 1)
    return ids, margin


def recognition(w, feats, ref, eos, plus):
    audio = project(encode(feats, w, cat_layers=(0, 1) if plus else ()), w)
    text = chat.ENV.from_string(chat.GRANITE).render(
        messages=messages(audio.shape[1], plus), add_generation_prompt=True,
        bos_token=EOS_TEXT, eos_token=EOS_TEXT)
    ids = ref.encode(text)
    table = w["language_model.model.model.embed_tokens.weight"]
    rows, used = [], 0
    for i in ids:
        if i == AUDIO_TOKEN and used < audio.shape[1]:
            rows.append(audio[0, used])
            used += 1
        else:
            rows.append(table[0 if i == AUDIO_TOKEN else i])
    generated, margin = greedy(w, torch.stack(rows).unsqueeze(0), eos)
    assert margin > 1e-3, margin  # far above float32 rounding of the logits
    content = messages(audio.shape[1], plus)[-1]["content"]
    return {"audio_tokens": int(audio.shape[1]), "prompt_ids": ids,
            "fallback_prompt_ids": ref.encode("USER: " + content + "\nASSISTANT:"),
            "generated_ids": generated, "text": ref.decode(generated, False),
            "token_texts": [ref.decode([t], False) for t in generated], "margin": margin}


def recognitions(w, plus, expected):
    ref, eos = write_tokenizer(("model", "model_q4", "plus"))
    out = {"eos_token_id": eos, "max_new_tokens": MAX_NEW}
    for name in ("short", "long"):
        out["model_" + name] = recognition(w, t64(expected["features_" + name]), ref, eos, False)
    out["plus_short"] = recognition(plus, t64(expected["features_short"]), ref, eos, True)
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    g = torch.Generator().manual_seed(47)
    expected, meta = {}, {}

    recordings = {}
    for name, seconds, seed in (("short", 1.5, 1), ("long", 7.0, 2)):
        recordings[name] = pk.write_wav(os.path.join(OUT, name + ".wav"), pk.recording(seconds, seed))
        feats = features(recordings[name])
        expected["features_" + name] = torch.from_numpy(feats)
        meta["audio_tokens_" + name] = int(audio_tokens(feats.shape[1]))

    w = {}
    w.update(encoder_weights(g))
    w.update(projector_weights(g, ENC_D))
    w.update(lm_weights(g))
    w["weight"] = torch.zeros(3, dtype=torch.float64)  # a stray bare key the clean-up drops
    write_folder("model", nested_config(), w)
    q4_stored, q4 = quantized_language_model(w)
    write_folder("model_q4", quantized_config(), q4_stored,
                 packed=[k for k, v in q4_stored.items() if v.dtype == torch.int64 and v.dim() == 2])

    plus = {}
    plus.update(encoder_weights(g))
    plus.update(projector_weights(g, 3 * ENC_D))
    plus.update(lm_weights(g))
    write_folder("plus", flat_plus_config(), plus)

    # The networks see the features as the C++ side reads them: float32 values.
    for name in ("short", "long"):
        feats = t64(expected["features_" + name])
        enc = encode(feats, w)
        expected["encoder_" + name] = enc
        expected["projector_" + name] = project(enc, w)
    feats = t64(expected["features_short"])
    plus_enc = encode(feats, plus, cat_layers=(0, 1))
    expected["plus_encoder_short"] = plus_enc
    expected["plus_projector_short"] = project(plus_enc, plus)

    # One block under both flag values on a length that ends in a padded block, and on one block
    # shorter than the context.
    for T in (21, 5):
        x = draw((1, T, ENC_D), g, 1.0)
        expected[f"block_input_{T}"] = x
        expected[f"block_ar_{T}"] = conformer_block(x, w, "encoder.layers.0.", nar=False)
        expected[f"block_nar_{T}"] = conformer_block(x, w, "encoder.layers.0.", nar=True)

    # A convolution module with an even kernel (two zeros before, one after).
    k4 = {}
    inner = ENC_D * CEF
    norm_pair(k4, "kernel4.norm", ENC_D, g)
    k4["kernel4.up_conv.weight"] = draw((2 * inner, ENC_D, 1), g, 1.0 / math.sqrt(ENC_D))
    k4["kernel4.up_conv.bias"] = draw((2 * inner,), g, 0.1)
    k4["kernel4.depth_conv.conv.weight"] = draw((inner, 1, 4), g, 0.5)
    norm_pair(k4, "kernel4.batch_norm", inner, g)
    k4["kernel4.batch_norm.running_mean"] = draw((inner,), g, 0.2)
    k4["kernel4.batch_norm.running_var"] = 1 + draw((inner,), g, 0.5).abs()
    k4["kernel4.down_conv.weight"] = draw((ENC_D, inner, 1), g, 1.0 / math.sqrt(inner))
    k4["kernel4.down_conv.bias"] = draw((ENC_D,), g, 0.1)
    x = draw((1, 13, ENC_D), g, 1.0)
    expected["kernel4_input"] = x
    expected["kernel4_output"] = conv_module(x, k4, "kernel4.", 4)
    for key, value in k4.items():
        expected["weights." + key] = value

    # Language model: a prefix of given embeddings (audio-like rows among token rows), then token ids,
    # in one causal pass; the C++ side runs the prefix as a prefill and each id as a cached step.
    table = w["language_model.model.model.embed_tokens.weight"]
    prefix_ids = torch.tensor([3, 17, AUDIO_TOKEN, AUDIO_TOKEN, AUDIO_TOKEN, 42, 99, 7, 250, 1])
    prefix = table[prefix_ids].unsqueeze(0).clone()
    prefix[0, 2:5] = t64(expected["projector_short"][0, :3])
    steps = torch.tensor([12, 180, 33, 77])
    sequence = torch.cat([prefix, table[steps].unsqueeze(0)], 1)
    expected["lm_prefix_embeddings"] = prefix
    expected["lm_step_ids"] = steps.to(torch.int32)
    expected["lm_logits"] = granite(w, sequence)
    expected["lm_yarn_logits"] = granite(w, sequence, yarn=YARN)
    expected["lm_unmasked_logits"] = granite(w, sequence, masked=False)
    q4_table = q4["language_model.model.model.embed_tokens.weight"]
    expected["lm_q4_logits"] = granite(q4, torch.cat([prefix, q4_table[steps].unsqueeze(0)], 1))
    ids = torch.tensor([[5, 9, 200, 31, 31, 64]])
    expected["lm_ids"] = ids.to(torch.int32)
    expected["lm_ids_logits"] = granite(w, table[ids])

    # YaRN tables for head widths of 16 and 128, and one whose correction range collapses.
    yarn_cases = {"d16": (16, THETA, YARN), "d128": (128, 500000.0, dict(YARN, original_max_position_embeddings=4096)),
                  "factor1": (16, THETA, dict(YARN, factor=1.0)),
                  "collapsed": (8, THETA, dict(YARN, beta_fast=1.0, beta_slow=1.0, mscale=0.5, mscale_all_dim=1.0))}
    meta["yarn"] = {}
    for name, (d, base, s) in yarn_cases.items():
        periods, mag = yarn_tables(d, base, s)
        expected["yarn_" + name] = torch.from_numpy(periods.copy())
        meta["yarn"][name] = {"dimensions": d, "rope_theta": base, "rope_scaling": dict(s, rope_type="yarn"),
                              "magnitude": float(mag)}
    meta["yarn_text_config"] = text_config(YARN)

    meta["recognition"] = recognitions(w, plus, expected)

    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), {k: f32(v) for k, v in expected.items()})
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    main()
