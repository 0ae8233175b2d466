#!/usr/bin/env python3
"""Tiny OmniVoice repositories with random weights, and what a plain torch model of the voice
gives on them.

Written from the voice's equations: the Qwen3 stack run bidirectionally over embeddings that are
either a text token's or the sum of one table per codebook, one head per codebook, the step
schedule, guidance over log-probabilities, the mask exclusion, the layer penalty, the Gumbel
perturbation (fed the uniforms stored here), the choice of the most confident positions and the
final fill; the DAC-style audio tokenizer with channel-first convolutions and snakes, the HuBERT
semantic branch and a residual quantizer by explicit distances; the row-wise int8 packing.

usage: omnivoice_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCore/tests/data", "CorvaneCodecs/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
sys.path.insert(0, HERE)

from higgs_mimo_fixtures import hubert_mean, semantic_encode, sinc_resample  # noqa: E402
from qwen3_voices_reference import encode, qwen3_step, tokenizer_files  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = 64, 2, 4, 2, 16, 128, 400
C, V, M = 3, 17, 16
THETA = 10000.0
MARKERS = ["<|denoise|>", "<|lang_start|>", "<|lang_end|>", "<|instruct_start|>", "<|instruct_end|>",
           "<|text_start|>", "<|text_end|>", "<|endoftext|>"]
ADDED = [(m, 256 + i) for i, m in enumerate(MARKERS)]
CFG = dict(heads=HEADS, kv_heads=KV_HEADS, head_dim=HEAD_DIM, layers=LAYERS, theta=THETA, rope_scale=1.0)

SEMANTIC = dict(hidden_size=48, num_hidden_layers=2, num_attention_heads=3, intermediate_size=32,
                conv_dim=[8, 8], conv_kernel=[10, 3], conv_stride=[5, 2], kernel_size=3)
TOK = dict(codebook_size=16, codebook_dim=4, n_codebooks=3, hop_length=32, encoder_hidden_size=2,
           decoder_hidden_size=56, ratios=[2, 2, 2, 2, 2], sample_rate=24000, semantic_sample_rate=16000,
           downsample_factor=10)


def save(path, tensors):
    """safetensors: F32, BF16 (rounded to nearest even), I8, I32, U32."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        value = tensors[name]
        if isinstance(value, tuple):
            a, code = value
        else:
            a, code = value, None
        a = np.ascontiguousarray(a.numpy() if torch.is_tensor(a) else a)
        if code == "BF16":
            u = a.astype(np.float32).view(np.uint32)
            raw = (((u + np.uint32(0x7FFF) + ((u >> 16) & 1)) >> 16).astype(np.uint16)).tobytes()
        elif a.dtype == np.int8:
            raw, code = a.tobytes(), "I8"
        elif a.dtype == np.uint32:
            raw, code = a.tobytes(), "U32"
        elif a.dtype.kind in "iub":
            raw, code = a.astype(np.int32).tobytes(), "I32"
        else:
            raw, code = a.astype(np.float32).tobytes(), "F32"
        header[name] = {"dtype": code, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for b in blobs:
            f.write(b)


def bf16(t):
    u = t.float().numpy().view(np.uint32)
    r = ((u + np.uint32(0x7FFF) + ((u >> 16) & 1)) & np.uint32(0xFFFF0000)).view(np.float32)
    return torch.tensor(r, dtype=torch.float64)


# ---- the voice model ------------------------------------------------------------------------


def model_weights(seed):
    g = torch.Generator().manual_seed(seed)

    def r(*shape, s):
        return (torch.randn(*shape, generator=g, dtype=torch.float64) * s).float().double()

    W = {"model.embed_tokens.weight": r(VOCAB, WIDTH, s=1.0), "model.norm.weight": 1 + r(WIDTH, s=0.05),
         "lm_head.weight": r(VOCAB, WIDTH, s=0.1)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        W[p + "self_attn.q_proj.weight"] = r(HEADS * HEAD_DIM, WIDTH, s=0.15)
        W[p + "self_attn.k_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.15)
        W[p + "self_attn.v_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.15)
        W[p + "self_attn.o_proj.weight"] = r(WIDTH, HEADS * HEAD_DIM, s=0.15)
        W[p + "self_attn.q_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "self_attn.k_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "mlp.gate_proj.weight"] = r(FFN, WIDTH, s=0.1)
        W[p + "mlp.up_proj.weight"] = r(FFN, WIDTH, s=0.1)
        W[p + "mlp.down_proj.weight"] = r(WIDTH, FFN, s=0.1)
        W[p + "input_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
        W[p + "post_attention_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
    for i in range(C):
        W["audio_embeddings.%d.weight" % i] = r(V, WIDTH, s=1.0)
        W["audio_heads.%d.weight" % i] = r(V, WIDTH, s=0.6)
    return W


def forward(W, ids, mask, target_start=0):
    """ids [1, C, L] long, mask [1, L] bool -> logits [1, L', C, V]."""
    text = W["model.embed_tokens.weight"][ids[:, 0]]
    masked = ids * mask[:, None, :].long()
    audio = sum(W["audio_embeddings.%d.weight" % i][masked[:, i]] for i in range(C))
    e = torch.where(mask[..., None], audio, text)
    h = qwen3_step(W, CFG, e, [None] * LAYERS, causal_mode=False)
    if target_start >= 1:
        h = h[:, target_start:]
    return torch.stack([h @ W["audio_heads.%d.weight" % i].T for i in range(C)], 2)


def schedule(total, steps, shift):
    n = max(steps, 1)
    s = np.float32(shift)
    t = [np.float32(s * np.float32(i / n) / ((s - np.float32(1)) * np.float32(np.float32(i) / np.float32(n)) + np.float32(1)))
         for i in range(n + 1)]
    t = []
    for i in range(n + 1):
        u = np.float32(i) / np.float32(n)
        t.append(np.float32(s * u / ((s - np.float32(1)) * u + np.float32(1))))
    ks, remaining = [], total
    for i in range(1, n + 1):
        if i == n:
            k = remaining
        else:
            k = min(remaining, max(1, int(math.ceil(np.float32(np.float32(t[i] - t[i - 1]) * np.float32(total))))))
        ks.append(k)
        remaining -= k
    return ks


def log_softmax(x):
    return x - torch.logsumexp(x, -1, keepdim=True)


def predict(cond, uncond, g):
    c = log_softmax(cond)
    s = log_softmax(c + g * (c - log_softmax(uncond))) if g != 0 else c
    s = s.clone()
    s[..., M] = -math.inf
    conf, pred = s.max(-1)
    top2 = torch.topk(s, 2, -1).values
    return pred, conf, float((top2[..., 0] - top2[..., 1]).min())


def target_logits(W, ids, mask, T):
    lg = forward(W, ids, mask)[0, -T:]          # [T, C, V]
    return lg.permute(1, 0, 2)[None]            # [1, C, T, V]


def fill(W, ids, mask, T, steps, shift, guidance, penalty, temperature, uniforms):
    L = ids.shape[2]
    S = L - T
    tokens = torch.full((1, C, T), M, dtype=torch.long)
    cond_ids = ids.clone()
    plan = schedule(T * C, steps, shift)
    history, margin = [], math.inf
    for i, k in enumerate(plan, start=1):
        if k == 0:
            continue
        cond = target_logits(W, cond_ids, mask, T)
        uncond = target_logits(W, tokens, torch.ones(1, T, dtype=torch.bool), T)
        pred, conf, m = predict(cond, uncond, guidance)
        margin = min(margin, m)
        scores = conf - torch.arange(C, dtype=torch.float64)[None, :, None] * penalty
        if temperature > 0:
            r = torch.tensor(uniforms[i], dtype=torch.float64)
            scores = scores / temperature + (-torch.log(-torch.log(r + 1e-10) + 1e-10))
        scores = torch.where(tokens != M, torch.tensor(-math.inf, dtype=torch.float64), scores)
        flat = scores.reshape(-1)
        order = sorted(range(C * T), key=lambda j: -float(flat[j]))
        vals = sorted([float(x) for x in flat], reverse=True)
        if k < len(vals) and math.isfinite(vals[k]):
            margin = min(margin, vals[k - 1] - vals[k])
        ft, fp = tokens.reshape(-1).clone(), pred.reshape(-1)
        for j in order[:k]:
            ft[j] = fp[j]
        tokens = ft.reshape(1, C, T)
        cond_ids = torch.cat([cond_ids[:, :, :S], tokens], 2)
        history.append(tokens.clone())
    if (tokens == M).any():
        cond = target_logits(W, cond_ids, mask, T)
        uncond = target_logits(W, tokens, torch.ones(1, T, dtype=torch.bool), T)
        pred, _, m = predict(cond, uncond, guidance)
        tokens = torch.where(tokens == M, pred, tokens)
    codes = tokens[0].clone()
    codes[codes == M] = 0
    return codes, history, margin


def prompt(text, T, ref_text=None, ref_codes=None, language=None, instruct=None, denoise=True):
    style = ("<|denoise|>" if denoise and ref_codes is not None else "")
    style += "<|lang_start|>" + (language or "None") + "<|lang_end|>"
    style += "<|instruct_start|>" + (instruct or "None") + "<|instruct_end|>"
    joined = ((ref_text.strip() + " ") if ref_text else "") + text.strip()
    joined = " ".join(joined.split("\n")).replace("  ", " ")
    rows = encode(style, ADDED) + encode("<|text_start|>" + joined + "<|text_end|>", ADDED)
    parts = [torch.tensor(rows, dtype=torch.long)[None, None, :].expand(1, C, len(rows))]
    F_ = 0
    if ref_codes is not None:
        F_ = ref_codes.shape[1]
        parts.append(ref_codes[:C].long()[None])
    parts.append(torch.full((1, C, T), M, dtype=torch.long))
    ids = torch.cat(parts, 2)
    mask = torch.tensor([False] * len(rows) + [True] * (F_ + T))[None]
    return ids, mask


def rowwise_int8(w):
    rows, cols = w.shape
    g = w.float().numpy().reshape(rows, cols // 64, 64)
    scale = (np.abs(g).max(-1) / 127.0).astype(np.float32)
    q = np.clip(np.round(g / scale[..., None]), -127, 127).astype(np.int8)
    deq = (q.astype(np.float32) * scale[..., None]).reshape(rows, cols)
    return q.reshape(rows, cols), scale, torch.tensor(deq, dtype=torch.float64)


def affine8(w):
    """Affine 8-bit groups of 64 along the row: w ~ scale * q + bias, four codes a word, low byte first."""
    rows, cols = w.shape
    g = w.float().numpy().reshape(rows, cols // 64, 64)
    lo, hi = g.min(-1), g.max(-1)
    scale = np.maximum((hi - lo) / np.float32(255), np.float32(1e-8)).astype(np.float32)
    q = np.clip(np.round((g - lo[..., None]) / scale[..., None]), 0, 255).astype(np.uint32)
    deq = (q.astype(np.float32) * scale[..., None] + lo[..., None]).reshape(rows, cols)
    q = q.reshape(rows, cols // 4, 4)
    words = (q << (8 * np.arange(4, dtype=np.uint32))).sum(-1).astype(np.uint32)
    return words, scale, lo.astype(np.float32), torch.tensor(deq, dtype=torch.float64)


# ---- the audio tokenizer --------------------------------------------------------------------


def snake(x, a):
    return x + (1.0 / (a + 1e-9)) * torch.sin(a * x) ** 2


def tok_weights(seed):
    g = torch.Generator().manual_seed(seed)
    w = {}

    def conv(name, out, inp, k, gain=1.0, bias=True):
        w[name + ".weight"] = gain * torch.randn(out, inp, k, generator=g) / math.sqrt(inp * k)
        if bias:
            w[name + ".bias"] = torch.randn(out, generator=g) * 0.1

    def alpha(name, c):
        w[name + ".alpha"] = 0.5 + torch.rand(1, c, 1, generator=g)

    def lin(name, out, inp):
        w[name + ".weight"] = torch.randn(out, inp, generator=g) / math.sqrt(inp)
        w[name + ".bias"] = torch.randn(out, generator=g) * 0.1

    def norm(name, c):
        w[name + ".weight"] = 1 + 0.1 * torch.randn(c, generator=g)
        w[name + ".bias"] = 0.1 * torch.randn(c, generator=g)

    def units(prefix, c):
        for j in range(3):
            alpha(f"{prefix}res_unit{j + 1}.snake1", c)
            conv(f"{prefix}res_unit{j + 1}.conv1", c, c, 7, gain=0.3)
            alpha(f"{prefix}res_unit{j + 1}.snake2", c)
            conv(f"{prefix}res_unit{j + 1}.conv2", c, c, 1, gain=0.3)

    h, gdim, r = TOK["encoder_hidden_size"], TOK["decoder_hidden_size"], TOK["ratios"]
    conv("acoustic_encoder.conv1", h, 1, 7)
    width = h
    for i, s in enumerate(r):
        units(f"acoustic_encoder.block.{i}.", width)
        alpha(f"acoustic_encoder.block.{i}.snake1", width)
        conv(f"acoustic_encoder.block.{i}.conv1", width * 2, width, 2 * s)
        width *= 2
    alpha("acoustic_encoder.snake1", width)
    conv("acoustic_encoder.conv2", width // 8, width, 3)
    conv("acoustic_decoder.conv1", gdim, 4 * h, 7)
    width = gdim
    for i, s in enumerate(r):
        alpha(f"acoustic_decoder.block.{i}.snake1", width)
        w[f"acoustic_decoder.block.{i}.conv_t1.weight"] = torch.randn(width, width // 2, 2 * s, generator=g) / math.sqrt(width * 2)
        w[f"acoustic_decoder.block.{i}.conv_t1.bias"] = torch.randn(width // 2, generator=g) * 0.1
        units(f"acoustic_decoder.block.{i}.", width // 2)
        width //= 2
    alpha("acoustic_decoder.snake1", width)
    conv("acoustic_decoder.conv2", 1, width, 7)
    for i in range(TOK["n_codebooks"]):
        q = f"quantizer.quantizers.{i}."
        lin(q + "project_in", TOK["codebook_dim"], gdim)
        w[q + "codebook.weight"] = torch.randn(TOK["codebook_size"], TOK["codebook_dim"], generator=g)
        w[q + "codebook.embed_avg"] = torch.randn(TOK["codebook_size"], TOK["codebook_dim"], generator=g)
        w[q + "codebook.cluster_size"] = torch.rand(TOK["codebook_size"], generator=g)
        lin(q + "project_out", gdim, TOK["codebook_dim"])
    lin("fc2", 4 * h, gdim)
    hs = SEMANTIC["hidden_size"]
    j = 4 * h + hs
    lin("fc", j, j)
    lin("fc1", hs, j)
    conv("decoder_semantic.conv", hs, hs, 3)
    p = "semantic_model."
    for i, c in enumerate(SEMANTIC["conv_dim"]):
        inp = 1 if i == 0 else SEMANTIC["conv_dim"][i - 1]
        conv(f"{p}feature_extractor.conv_layers.{i}.conv", c, inp, SEMANTIC["conv_kernel"][i], bias=False)
    norm(f"{p}feature_extractor.conv_layers.0.layer_norm", SEMANTIC["conv_dim"][0])
    norm(f"{p}feature_projection.layer_norm", SEMANTIC["conv_dim"][-1])
    lin(f"{p}feature_projection.projection", hs, SEMANTIC["conv_dim"][-1])
    w[f"{p}encoder.pos_conv_embed.conv.parametrizations.weight.original0"] = 0.5 + torch.rand(1, 1, 128, generator=g)
    w[f"{p}encoder.pos_conv_embed.conv.parametrizations.weight.original1"] = torch.randn(hs, hs // 16, 128, generator=g)
    w[f"{p}encoder.pos_conv_embed.conv.bias"] = 0.1 * torch.randn(hs, generator=g)
    w[f"{p}masked_spec_embed"] = torch.randn(hs, generator=g)
    norm(f"{p}encoder.layer_norm", hs)
    for i in range(SEMANTIC["num_hidden_layers"]):
        l = f"{p}encoder.layers.{i}."
        for n in ["q_proj", "k_proj", "v_proj", "out_proj"]:
            lin(l + "attention." + n, hs, hs)
        norm(l + "layer_norm", hs)
        lin(l + "feed_forward.intermediate_dense", SEMANTIC["intermediate_size"], hs)
        lin(l + "feed_forward.output_dense", hs, SEMANTIC["intermediate_size"])
        norm(l + "final_layer_norm", hs)
    k = SEMANTIC["kernel_size"]
    conv("encoder_semantic.conv", hs, hs, k, bias=False)
    for b in range(2):
        for u in range(2):
            conv(f"encoder_semantic.conv_blocks.{b}.res_units.{u}.conv1", hs, hs, k, bias=False)
            conv(f"encoder_semantic.conv_blocks.{b}.res_units.{u}.conv2", hs, hs, 1, bias=False)
        conv(f"encoder_semantic.conv_blocks.{b}.conv", hs, hs, k)
    # A published convolution without a bias.
    del w["acoustic_encoder.block.1.res_unit2.conv2.bias"]
    return w


def res_unit(w, p, x, d):
    y = snake(x, w[p + "snake1.alpha"])
    y = F.conv1d(y, w[p + "conv1.weight"], w.get(p + "conv1.bias"), padding=3 * d, dilation=d)
    y = snake(y, w[p + "snake2.alpha"])
    y = F.conv1d(y, w[p + "conv2.weight"], w.get(p + "conv2.bias"))
    return x + y


def acoustic_encode(w, x):
    p = "acoustic_encoder."
    y = F.conv1d(x, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=3)
    for i, s in enumerate(TOK["ratios"]):
        b = f"{p}block.{i}."
        for j, d in enumerate([1, 3, 9]):
            y = res_unit(w, f"{b}res_unit{j + 1}.", y, d)
        y = snake(y, w[b + "snake1.alpha"])
        y = F.conv1d(y, w[b + "conv1.weight"], w[b + "conv1.bias"], stride=s, padding=math.ceil(s / 2))
    y = snake(y, w[p + "snake1.alpha"])
    return F.conv1d(y, w[p + "conv2.weight"], w[p + "conv2.bias"], padding=1)


def acoustic_decode(w, x):
    p = "acoustic_decoder."
    y = F.conv1d(x, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=3)
    for i, s in enumerate(TOK["ratios"]):
        b = f"{p}block.{i}."
        y = snake(y, w[b + "snake1.alpha"])
        y = F.conv_transpose1d(y, w[b + "conv_t1.weight"], w[b + "conv_t1.bias"], stride=s,
                               padding=math.ceil(s / 2), output_padding=s % 2)
        for j, d in enumerate([1, 3, 9]):
            y = res_unit(w, f"{b}res_unit{j + 1}.", y, d)
    y = snake(y, w[p + "snake1.alpha"])
    return F.conv1d(y, w[p + "conv2.weight"], w[p + "conv2.bias"], padding=3)


def rvq_encode(w, x):
    r, codes, margins = x, [], []
    for i in range(TOK["n_codebooks"]):
        q = f"quantizer.quantizers.{i}."
        z = F.linear(r, w[q + "project_in.weight"], w[q + "project_in.bias"])
        e = w[q + "codebook.weight"]
        d = (z * z).sum(-1, keepdim=True) + (e * e).sum(-1) - 2 * z @ e.T
        top = torch.topk(-d, 2, -1).values
        margins.append(float((top[..., 0] - top[..., 1]).min()))
        idx = d.argmin(-1)
        r = r - F.linear(e[idx], w[q + "project_out.weight"], w[q + "project_out.bias"])
        codes.append(idx)
    return torch.stack(codes, -1), min(margins)


def rvq_decode(w, codes):
    """codes [K, T] -> [1, outputDim, T]."""
    out = 0
    for k in range(codes.shape[0]):
        q = f"quantizer.quantizers.{k}."
        out = out + F.linear(w[q + "codebook.weight"][codes[k].long()], w[q + "project_out.weight"], w[q + "project_out.bias"])
    return out.T[None]


def tok_encode(w, wave):
    """wave [B, 1, S] -> codes [K, F] of item 0, with the smallest quantizer margin."""
    rows = [sinc_resample(wave[b, 0].numpy(), TOK["sample_rate"], TOK["semantic_sample_rate"]) for b in range(wave.shape[0])]
    n = min(len(r) for r in rows)
    half = TOK["downsample_factor"] // 2
    sem_in = torch.tensor(np.stack([np.pad(r[:n], (half, half)) for r in rows]), dtype=torch.float64)
    mean = hubert_mean(w, SEMANTIC, sem_in)
    stride = round((TOK["semantic_sample_rate"] / TOK["downsample_factor"]) / (TOK["sample_rate"] / TOK["hop_length"]))
    kept = mean[:, ::stride] if stride >= 2 else mean
    sem = semantic_encode(w, SEMANTIC, kept)
    ac = acoustic_encode(w, wave.double()).transpose(1, 2)
    f = min(sem.shape[1], ac.shape[1])
    joint = F.linear(torch.cat([ac[:, :f], sem[:, :f]], -1), w["fc.weight"], w["fc.bias"])
    codes, margin = rvq_encode(w, joint)
    return codes[0].T.contiguous(), margin


def tok_decode(w, codes):
    feats = rvq_decode(w, codes).transpose(1, 2)
    proj = F.linear(feats, w["fc2.weight"], w["fc2.bias"]).transpose(1, 2)
    return acoustic_decode(w, proj).reshape(-1)


def postprocess(x):
    peak = float(x.abs().max())
    if peak > 1e-6:
        x = x * (0.5 / peak)
    n = x.shape[0]
    if n >= 2:
        f = 480 if n >= 960 else n // 2
        j = torch.arange(f, dtype=x.dtype)
        x = torch.cat([x[:f] * (j / f), x[f:n - f], x[n - f:] * ((f - 1 - j) / f)])
    return x


def tok_config(with_semantic=True):
    acoustic = {"codebook_size": TOK["codebook_size"], "codebook_dim": TOK["codebook_dim"], "n_codebooks": 9,
                "hop_length": 960, "downsampling_ratios": TOK["ratios"], "upsampling_ratios": TOK["ratios"],
                "encoder_hidden_size": TOK["encoder_hidden_size"], "decoder_hidden_size": TOK["decoder_hidden_size"],
                "kernel_size": SEMANTIC["kernel_size"], "sampling_rate": 16000}
    semantic = {k: SEMANTIC[k] for k in ["hidden_size", "num_hidden_layers", "num_attention_heads", "intermediate_size",
                                         "conv_dim", "conv_kernel", "conv_stride"]}
    return {"hop_length": TOK["hop_length"], "sample_rate": TOK["sample_rate"],
            "semantic_sample_rate": TOK["semantic_sample_rate"], "downsample_factor": TOK["downsample_factor"],
            "acoustic_model_config": acoustic, "semantic_model_config": semantic}


def llm_config():
    return {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS,
            "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM, "intermediate_size": FFN, "vocab_size": VOCAB,
            "rms_norm_eps": 1e-6, "rope_theta": THETA, "tie_word_embeddings": False, "max_position_embeddings": 4096}


def write_repo(folder, tensors, config, tok_tensors):
    os.makedirs(folder, exist_ok=True)
    save(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    tokenizer_files(folder, ADDED, "<|endoftext|>")
    at = os.path.join(folder, "audio_tokenizer")
    os.makedirs(at, exist_ok=True)
    save(os.path.join(at, "model.safetensors"), tok_tensors)
    with open(os.path.join(at, "config.json"), "w") as f:
        json.dump(tok_config(), f)


def main(out):
    os.makedirs(out, exist_ok=True)
    expected = {}
    # ---- audio tokenizer, weights with clear nearest codes
    wave = 0.3 * torch.randn(2, 1, 640, generator=torch.Generator().manual_seed(5))
    for seed in range(200):
        tw = {k: v.float().double() for k, v in tok_weights(100 + seed).items()}
        codes, margin = tok_encode(tw, wave)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no tokenizer weights with clear nearest codes")
    tok_tensors = {k: v.float() for k, v in tw.items()}
    # The alpha of one snake stored flat, as some exports do.
    tok_tensors["acoustic_decoder.snake1.alpha"] = tok_tensors["acoustic_decoder.snake1.alpha"].reshape(-1)
    expected["tok_wave"] = wave.float()
    expected["tok_codes"] = codes.to(torch.int32)
    expected["tok_decoded"] = tok_decode(tw, codes).float()

    # ---- the model, weights whose choices are clear of ties
    text, T = "Hi there.", 5
    ref_codes = torch.randint(0, 16, (3, 4), generator=torch.Generator().manual_seed(9))
    rng = np.random.default_rng(3)
    uniforms = {i: rng.uniform(1e-10, 1.0, (1, C, T)).astype(np.float32) for i in range(1, 5)}
    for seed in range(300):
        W = model_weights(1000 + seed)
        ids_a, mask_a = prompt(text, T, language="en")
        codes_a, hist_a, m1 = fill(W, ids_a, mask_a, T, 4, 0.5, 2.0, 5.0, 0.0, None)
        codes_b, hist_b, m2 = fill(W, ids_a, mask_a, T, 4, 0.5, 2.0, 5.0, 5.0, uniforms)
        ids_c, mask_c = prompt(text, T, ref_text="Ok.", ref_codes=ref_codes, language="en", instruct="calm")
        codes_c, hist_c, m3 = fill(W, ids_c, mask_c, T, 4, 0.5, 2.0, 5.0, 0.0, None)
        if min(m1, m2, m3) > 1e-3:
            break
    else:
        raise SystemExit("no model weights with clear choices")
    for name, ids, mask, codes, hist in [("a", ids_a, mask_a, codes_a, hist_a), ("b", ids_a, mask_a, codes_b, hist_b),
                                         ("c", ids_c, mask_c, codes_c, hist_c)]:
        expected["gen_%s_ids" % name] = ids.to(torch.int32)
        expected["gen_%s_mask" % name] = mask.to(torch.int32)
        expected["gen_%s_codes" % name] = codes.to(torch.int32)
        for i, h in enumerate(hist, start=1):
            expected["gen_%s_step%d" % (name, i)] = h.to(torch.int32)
    for i, u in uniforms.items():
        expected["gen_uniforms%d" % i] = torch.tensor(u)
    expected["gen_ref_codes"] = ref_codes.to(torch.int32)
    expected["gen_c_wave"] = postprocess(tok_decode(tw, codes_c)).float()

    # The forward pass on a grid of text and audio positions.
    fwd_ids, fwd_mask = ids_c, mask_c
    expected["fwd_logits"] = forward(W, fwd_ids, fwd_mask).float()
    expected["fwd_embed_text"] = W["model.embed_tokens.weight"][5].float()

    # ---- full precision: "llm." and "backbone." names, per-codebook tables, one more codebook configured
    full = {}
    for k, v in W.items():
        if k == "model.embed_tokens.weight":
            full["backbone.embed_tokens.weight"] = v.float()
        elif k.startswith("model."):
            full["llm." + k[6:]] = v.float()
        else:
            full[k] = v.float()
    full["codebook_layer_offsets"] = torch.arange(C, dtype=torch.int32) * V
    cfg = {"model_type": "omnivoice", "llm_config": llm_config(), "num_audio_codebook": 4,
           "audio_codebook_weights": [8, 8, 6, 6], "audio_vocab_size": V, "audio_mask_id": M}
    write_repo(os.path.join(out, "full"), full, cfg, tok_tensors)

    # ---- bfloat16: "model." names, stacked audio tables
    Wb = {k: bf16(v) for k, v in W.items()}
    stacked = {k: (v.float(), "BF16") for k, v in W.items() if not k.startswith("audio_")}
    stacked["audio_embeddings.weight"] = (torch.cat([W["audio_embeddings.%d.weight" % i] for i in range(C)]).float(), "BF16")
    stacked["audio_heads.weight"] = (torch.cat([W["audio_heads.%d.weight" % i] for i in range(C)]).float(), "BF16")
    cfg_b = dict(cfg, num_audio_codebook=C)
    write_repo(os.path.join(out, "bf16"), stacked, cfg_b, tok_tensors)
    expected["fwd_logits_bf16"] = forward(Wb, fwd_ids, fwd_mask).float()

    # ---- row-wise int8: bare names, int8 matrices with [rows, columns / 64] scales
    Wq, q8 = {}, {}
    for k, v in W.items():
        if v.ndim == 2:
            q, s, deq = rowwise_int8(v)
            Wq[k] = deq
            bare = k[6:] if k.startswith("model.") else k
            q8[bare] = q
            q8[bare + ".scales"] = s
        else:
            Wq[k] = v
            q8[k[6:] if k.startswith("model.") else k] = v.float()
    write_repo(os.path.join(out, "int8"), q8, cfg_b, tok_tensors)
    expected["fwd_logits_int8"] = forward(Wq, fwd_ids, fwd_mask).float()
    # ---- full-precision names quantized at load from the top-level "group_size" and "bits"
    Wa, qa = {}, {}
    for k, v in full.items():
        if v.ndim == 2 and v.dtype == torch.float32:
            words, scales, biases, deq = affine8(v)
            stem = k[:-len(".weight")]
            qa[k], qa[stem + ".scales"], qa[stem + ".biases"] = words, scales, biases
            Wa[k] = deq
        else:
            qa[k] = v
            Wa[k] = v.double() if torch.is_tensor(v) and v.is_floating_point() else v
    Wa = {("model." + k[4:] if k.startswith("llm.") else "model.embed_tokens.weight" if k.startswith("backbone.") else k): v
          for k, v in Wa.items()}
    write_repo(os.path.join(out, "q8"), qa, dict(cfg, group_size=64, bits=8), tok_tensors)
    expected["fwd_logits_q8"] = forward(Wa, fwd_ids, fwd_mask).float()
    # A tokenizer without the semantic branch.
    plain = {k: v for k, v in tok_tensors.items() if not k.startswith("semantic_model.")}
    write_repo(os.path.join(out, "nosemantic"), full, cfg, plain)

    # Row-wise packing examples, checked against numpy words.
    vals = np.arange(1, 9, dtype=np.int8).reshape(1, 8) * np.array([1, -1, 1, -1, 1, -1, 1, -1], np.int8)
    stored = (vals.astype(np.int32) + 128).astype(np.uint32).reshape(1, 2, 4)
    expected["pack_values"] = vals
    expected["pack_words"] = (stored << (8 * np.arange(4, dtype=np.uint32))).sum(-1).astype(np.uint32)
    save(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main(sys.argv[1])
