#!/usr/bin/env python3
"""Tiny Breeze checkpoints with random weights, and their expected outputs.

Plain torch (float64), written from the voice's equations: the bidirectional text encoder (scaled
rows with the end-of-image row, (1 + weight) RMS norms, per-head query and key norms, rotary bases
by layer kind, windowed and full attention, tanh GELU), the Qwen3 backbone over the prompt and
the frames (recomputed causally over the whole sequence, no cache), the depth decoder over a
frame's codes with one head matrix per codebook, masked logits, guidance and the first-code
repetition penalty, greedy decoding. The speech tokenizer is the tests' stand-in: a clip of K·R
samples is read as its codes [1, K, R] and codes [1, F, K] decode to their values / 100.

Folders, in the real layout ("config.json", two safetensors shards, "tokenizer.json" with
"tokenizer_config.json", "audio_tokenizer/config.json"):
  base      float32, the text encoder's window below the prompt length
  proj      audio_embed_size 32, so both projectors exist
  bf16      base's weights in bfloat16
  quant     some layers affine 4-bit (per-layer entries), the rest float32
  ending    base with the end class's head row along the prompt's last state
  minimal   "config.json" with only "backbone_config"

usage: breeze_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, HERE)

from pocket_reference import bf16_round, save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402
import qwen3tts_tokenizer_reference as speech  # noqa: E402

torch.set_num_threads(1)

K, V, CODEBOOK = 4, 67, 64
WIDTH = 64
TEXT = dict(vocab=330, hidden=64, inter=96, layers=4, heads=4, kv=2, head=16, eps=1e-6,
            scalar=16.0, window=5, pattern=2, eoi=300)
BACK = dict(hidden=WIDTH, inter=96, layers=2, heads=4, kv=2, head=16, eps=1e-5, theta=10000.0)
DEPTH = dict(hidden=32, inter=48, layers=2, heads=4, kv=2, head=8, eps=1e-5, theta=10000.0)
TEXT_VOCAB = 40
GUIDANCE = 4

# ---- the "▁" BPE tokenizer with byte fallback ---------------------------------------------------

MARK = "\u2581"
SPECIAL = ["<pad>", "<eos>", "<bos>", "<unk>"]
LETTERS = list("abcdefghijklmnopqrstuvwxyz") + [MARK, ",", "."]
MERGES = [(MARK, "t"), ("h", "e"), (MARK + "t", "he"), ("i", "n"), (MARK, "s"), ("e", "r"),
          ("a", "l"), ("c", "al"), (MARK, "c"), ("o", "u")]
ADDED = ["[S0]", "<ins_bos>", "<ins_eos>"]


def tokenizer_vocab():
    vocab = {}
    for s in SPECIAL:
        vocab[s] = len(vocab)
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in LETTERS:
        vocab[c] = len(vocab)
    for a, b in MERGES:
        vocab[a + b] = len(vocab)
    added = {t: len(vocab) + i for i, t in enumerate(ADDED)}
    return vocab, added


VOCAB, ADDED_IDS = tokenizer_vocab()


def bpe(section):
    symbols = list(section.replace(" ", MARK))
    ranks = {pair: i for i, pair in enumerate(MERGES)}
    while len(symbols) > 1:
        best = min(range(len(symbols) - 1),
                   key=lambda i: ranks.get((symbols[i], symbols[i + 1]), 1 << 30))
        pair = (symbols[best], symbols[best + 1])
        if pair not in ranks:
            break
        merged, i = [], 0
        while i < len(symbols):
            if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == pair:
                merged.append(symbols[i] + symbols[i + 1])
                i += 2
            else:
                merged.append(symbols[i])
                i += 1
        symbols = merged
    ids = []
    for s in symbols:
        if s in VOCAB:
            ids.append(VOCAB[s])
        else:
            ids.extend(VOCAB["<0x%02X>" % b] for b in s.encode("utf-8"))
    return ids


def encode(text):
    """<bos>, then added tokens where they stand and BPE tokens between them."""
    ids, i, start = [VOCAB["<bos>"]], 0, 0
    while i <= len(text):
        hit = next((t for t in ADDED if text.startswith(t, i)), None)
        if hit or i == len(text):
            if start < i:
                ids.extend(bpe(text[start:i]))
            if hit:
                ids.append(ADDED_IDS[hit])
                i += len(hit)
                start = i
                continue
        i += 1
    return ids


def write_tokenizer(folder):
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for t, i in list((s, VOCAB[s]) for s in SPECIAL) + list(ADDED_IDS.items())]
    data = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": MARK},
            "pre_tokenizer": None,
            "post_processor": {"type": "TemplateProcessing",
                               "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}},
                                          {"Sequence": {"id": "A", "type_id": 0}}],
                               "pair": [], "special_tokens": {
                                   "<bos>": {"id": "<bos>", "ids": [VOCAB["<bos>"]],
                                             "tokens": ["<bos>"]}}},
            "decoder": {"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": MARK}, "content": " "},
                {"type": "ByteFallback"}, {"type": "Fuse"}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>",
                      "continuing_subword_prefix": None, "end_of_word_suffix": None,
                      "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                      "vocab": VOCAB, "merges": [a + " " + b for a, b in MERGES]}}
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "GemmaTokenizer", "add_bos_token": True,
                   "add_eos_token": False, "bos_token": "<bos>", "eos_token": "<eos>"}, f)


# ---- the networks, from their equations ---------------------------------------------------------


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, base):
    d = x.shape[-1]
    half = d // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64)
    inv = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def attend(q, k, v, scale, allowed):
    rep = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(rep, 1)
    v = v.repeat_interleave(rep, 1)
    s = (q @ k.transpose(-1, -2)) * scale
    s = s.masked_fill(~allowed, float("-inf"))
    return torch.softmax(s, -1) @ v


def heads(x, n, d):
    b, l, _ = x.shape
    return x.reshape(b, l, n, d).transpose(1, 2)


def merge(x):
    b, h, l, d = x.shape
    return x.transpose(1, 2).reshape(b, l, h * d)


def gelu_tanh(z):
    return 0.5 * z * (1 + torch.tanh(math.sqrt(2 / math.pi) * (z + 0.044715 * z ** 3)))


def layer_types(n, pattern):
    return ["full_attention" if pattern != 0 and k % pattern == 0 else "sliding_attention"
            for k in range(1, n + 1)]


def window_allowed(n, w):
    i = torch.arange(n)[:, None]
    j = torch.arange(n)[None, :]
    d = i - j
    return ((d >= 0) & (d < (w + 1) // 2)) | ((d < 0) & (-d < w // 2 + 1))


def text_encoder(W, ids):
    c, p = TEXT, "text_encoder."
    ids = torch.tensor(ids)
    h = W[p + "embed_tokens.weight"][ids] * math.sqrt(c["hidden"])
    h[ids == c["eoi"]] = W[p + "embed_tokens.eoi_embedding"]
    h = h[None]
    n = h.shape[1]
    norm = lambda x, key: rms(x, 1 + W[key], c["eps"])  # noqa: E731
    for i, kind in enumerate(layer_types(c["layers"], c["pattern"])):
        q_ = p + "layers.%d." % i
        x = norm(h, q_ + "pre_self_attn_layernorm.weight")
        base = 10000.0 if kind == "sliding_attention" else 1000000.0
        q = heads(x @ W[q_ + "self_attn.q_proj.weight"].T, c["heads"], c["head"])
        k = heads(x @ W[q_ + "self_attn.k_proj.weight"].T, c["kv"], c["head"])
        v = heads(x @ W[q_ + "self_attn.v_proj.weight"].T, c["kv"], c["head"])
        q = rope(norm(q, q_ + "self_attn.q_norm.weight"), base)
        k = rope(norm(k, q_ + "self_attn.k_norm.weight"), base)
        allowed = window_allowed(n, c["window"]) if kind == "sliding_attention" else \
            torch.ones(n, n, dtype=torch.bool)
        a = merge(attend(q, k, v, c["scalar"] ** -0.5, allowed)) @ W[q_ + "self_attn.o_proj.weight"].T
        h = h + norm(a, q_ + "post_self_attn_layernorm.weight")
        x = norm(h, q_ + "pre_feedforward_layernorm.weight")
        m = (gelu_tanh(x @ W[q_ + "mlp.gate_proj.weight"].T) * (x @ W[q_ + "mlp.up_proj.weight"].T)) \
            @ W[q_ + "mlp.down_proj.weight"].T
        h = h + norm(m, q_ + "post_feedforward_layernorm.weight")
    return norm(h, p + "norm.weight")


def embed_text(W, text):
    ids = encode(text)
    return text_encoder(W, ids) @ W["text_encoder_proj.weight"].T, ids


def audio_embed(W, codes):
    """codes [T, K] -> [1, T, H]."""
    p = "backbone_model.embed_tokens."
    idx = torch.tensor(codes) + torch.arange(K)[None, :] * V
    e = W[p + "embed_audio_tokens.weight"][idx]
    if p + "audio_embeds_projector.weight" in W:
        e = e @ W[p + "audio_embeds_projector.weight"].T
    return e.sum(-2)[None]


def backbone(W, x):
    """The whole sequence x [1, T, H] causally, as the cached steps see it."""
    c, p = BACK, "backbone_model."
    n = x.shape[1]
    allowed = torch.tril(torch.ones(n, n, dtype=torch.bool))
    h = x
    for i in range(c["layers"]):
        q_ = p + "layers.%d." % i
        y = rms(h, W[q_ + "input_layernorm.weight"], c["eps"])
        q = heads(y @ W[q_ + "self_attn.q_proj.weight"].T, c["heads"], c["head"])
        k = heads(y @ W[q_ + "self_attn.k_proj.weight"].T, c["kv"], c["head"])
        v = heads(y @ W[q_ + "self_attn.v_proj.weight"].T, c["kv"], c["head"])
        q = rope(rms(q, W[q_ + "self_attn.q_norm.weight"], c["eps"]), c["theta"])
        k = rope(rms(k, W[q_ + "self_attn.k_norm.weight"], c["eps"]), c["theta"])
        h = h + merge(attend(q, k, v, c["head"] ** -0.5, allowed)) @ W[q_ + "self_attn.o_proj.weight"].T
        y = rms(h, W[q_ + "post_attention_layernorm.weight"], c["eps"])
        h = h + (torch.nn.functional.silu(y @ W[q_ + "mlp.gate_proj.weight"].T) *
                 (y @ W[q_ + "mlp.up_proj.weight"].T)) @ W[q_ + "mlp.down_proj.weight"].T
    return rms(h, W[p + "norm.weight"], c["eps"])


def depth(W, ids, state):
    """ids list (position 0 a placeholder), state [H] -> logits [V] of codebook len(ids) - 1."""
    c, p = DEPTH, "depth_decoder.model."
    L = len(ids)
    idx = torch.tensor(ids) + torch.clamp(torch.arange(L) - 1, min=0) * V
    e = W[p + "embed_tokens.weight"][idx]
    s = state
    if p + "backbone_hidden_state_projector.weight" in W:
        s = s @ W[p + "backbone_hidden_state_projector.weight"].T
    h = torch.cat([s[None], e[1:]], 0)[None] @ W[p + "inputs_embeds_projector.weight"].T
    allowed = torch.tril(torch.ones(L, L, dtype=torch.bool))
    for i in range(c["layers"]):
        q_ = p + "layers.%d." % i
        y = rms(h, W[q_ + "input_layernorm.weight"], c["eps"])
        q = rope(heads(y @ W[q_ + "self_attn.q_proj.weight"].T, c["heads"], c["head"]), c["theta"])
        k = rope(heads(y @ W[q_ + "self_attn.k_proj.weight"].T, c["kv"], c["head"]), c["theta"])
        v = heads(y @ W[q_ + "self_attn.v_proj.weight"].T, c["kv"], c["head"])
        h = h + merge(attend(q, k, v, c["head"] ** -0.5, allowed)) @ W[q_ + "self_attn.o_proj.weight"].T
        y = rms(h, W[q_ + "post_attention_layernorm.weight"], c["eps"])
        h = h + (torch.nn.functional.silu(y @ W[q_ + "mlp.gate_proj.weight"].T) *
                 (y @ W[q_ + "mlp.up_proj.weight"].T)) @ W[q_ + "mlp.down_proj.weight"].T
    h = rms(h, W[p + "norm.weight"], c["eps"])
    return h[0, -1] @ W["depth_decoder.codebooks_head.weight"][L - 2]


def mask(logits, allow_end):
    out = logits.clone()
    out[CODEBOOK:V] = float("-inf")
    return out[:V + 1] if allow_end else out[:V]


def penalize(logits, tokens, penalty):
    kept = sorted(set(t for t in tokens if 0 <= t < logits.shape[-1]))
    if penalty == 1 or not kept:
        return logits
    out = logits.clone()
    for t in kept:
        out[t] = out[t] * penalty if out[t] < 0 else out[t] / penalty
    return out


def prompt(W, text, instruction=None, clip_codes=None, transcript=None):
    rows = []
    if clip_codes is not None and transcript is not None:
        rows.append(embed_text(W, "[S0]" + transcript)[0])
        rows.append(audio_embed(W, clip_codes))
        rows.append(audio_embed(W, [[0] * K]))
    if instruction is not None and instruction.strip():
        t = "[S0]<ins_bos>" + instruction + "<ins_eos>" + text
    else:
        t = "[S0]" + text
    rows.append(embed_text(W, t)[0])
    return torch.cat(rows, 1)


def generate(W, text, steps, instruction=None, clip_codes=None, transcript=None, penalty=1.0):
    """Greedy: the frames, and the masked head and depth logits of every step."""
    cond = prompt(W, text, instruction, clip_codes, transcript)
    guided = instruction is not None and instruction != ""
    uncond = prompt(W, text, None, clip_codes, transcript) if guided else None
    frames, heads_, depths = [], [], []
    seq_c, seq_u = cond, uncond
    for _ in range(steps):
        hc = backbone(W, seq_c)[0, -1]
        hu = backbone(W, seq_u)[0, -1] if guided else None
        logit = hc @ W["lm_head.weight"].T
        if guided:
            u = hu @ W["lm_head.weight"].T
            logit = u + GUIDANCE * (logit - u)
        logit = mask(penalize(logit, [f[0] for f in frames], penalty), True)
        heads_.append(logit)
        c0 = int(torch.argmax(logit))
        if c0 == V:
            break
        frame, ids = [c0], [0, c0]
        while len(frame) < K:
            d = depth(W, ids, hc)
            if guided:
                du = depth(W, ids, hu)
                d = du + GUIDANCE * (d - du)
            d = mask(d, False)
            depths.append(d)
            code = int(torch.argmax(d))
            frame.append(code)
            ids.append(code)
        frames.append(frame)
        e = audio_embed(W, [frame])
        seq_c = torch.cat([seq_c, e], 1)
        if guided:
            seq_u = torch.cat([seq_u, e], 1)
    return dict(cond=cond, uncond=uncond, frames=frames, heads=torch.stack(heads_),
                depths=torch.stack(depths) if depths else torch.zeros(0, V))


# ---- weights and folders ------------------------------------------------------------------------


def randn(g, *shape, scale=1.0):
    return torch.randn(*shape, generator=g, dtype=torch.float64) * scale


def weights(seed, audio_embed_size=WIDTH):
    g = torch.Generator().manual_seed(seed)
    W = {}
    t, b, d = TEXT, BACK, DEPTH

    def lin(key, out, inp):
        W[key] = randn(g, out, inp, scale=inp ** -0.5)

    def norm(key, n, zero_based):
        W[key] = randn(g, n, scale=0.1) + (0 if zero_based else 1)

    p = "text_encoder."
    W[p + "embed_tokens.weight"] = randn(g, t["vocab"], t["hidden"], scale=0.05)
    W[p + "embed_tokens.eoi_embedding"] = randn(g, t["hidden"])
    for i in range(t["layers"]):
        q = p + "layers.%d." % i
        lin(q + "self_attn.q_proj.weight", t["heads"] * t["head"], t["hidden"])
        lin(q + "self_attn.k_proj.weight", t["kv"] * t["head"], t["hidden"])
        lin(q + "self_attn.v_proj.weight", t["kv"] * t["head"], t["hidden"])
        lin(q + "self_attn.o_proj.weight", t["hidden"], t["heads"] * t["head"])
        norm(q + "self_attn.q_norm.weight", t["head"], True)
        norm(q + "self_attn.k_norm.weight", t["head"], True)
        lin(q + "mlp.gate_proj.weight", t["inter"], t["hidden"])
        lin(q + "mlp.up_proj.weight", t["inter"], t["hidden"])
        lin(q + "mlp.down_proj.weight", t["hidden"], t["inter"])
        for n in ("pre_self_attn_layernorm", "post_self_attn_layernorm",
                  "pre_feedforward_layernorm", "post_feedforward_layernorm"):
            norm(q + n + ".weight", t["hidden"], True)
    norm(p + "norm.weight", t["hidden"], True)
    lin("text_encoder_proj.weight", b["hidden"], t["hidden"])
    W["embed_text_tokens.weight"] = randn(g, TEXT_VOCAB, b["hidden"])
    lin("lm_head.weight", V + 1, b["hidden"])

    p = "backbone_model."
    if audio_embed_size != b["hidden"]:
        lin(p + "embed_tokens.audio_embeds_projector.weight", b["hidden"], audio_embed_size)
    for i in range(b["layers"]):
        q = p + "layers.%d." % i
        lin(q + "self_attn.q_proj.weight", b["heads"] * b["head"], b["hidden"])
        lin(q + "self_attn.k_proj.weight", b["kv"] * b["head"], b["hidden"])
        lin(q + "self_attn.v_proj.weight", b["kv"] * b["head"], b["hidden"])
        lin(q + "self_attn.o_proj.weight", b["hidden"], b["heads"] * b["head"])
        norm(q + "self_attn.q_norm.weight", b["head"], False)
        norm(q + "self_attn.k_norm.weight", b["head"], False)
        lin(q + "mlp.gate_proj.weight", b["inter"], b["hidden"])
        lin(q + "mlp.up_proj.weight", b["inter"], b["hidden"])
        lin(q + "mlp.down_proj.weight", b["hidden"], b["inter"])
        norm(q + "input_layernorm.weight", b["hidden"], False)
        norm(q + "post_attention_layernorm.weight", b["hidden"], False)
    norm(p + "norm.weight", b["hidden"], False)

    p = "depth_decoder.model."
    W[p + "embed_tokens.weight"] = randn(g, V * K, audio_embed_size, scale=0.5)
    if audio_embed_size != b["hidden"]:
        lin(p + "backbone_hidden_state_projector.weight", audio_embed_size, b["hidden"])
    lin(p + "inputs_embeds_projector.weight", d["hidden"], audio_embed_size)
    for i in range(d["layers"]):
        q = p + "layers.%d." % i
        lin(q + "self_attn.q_proj.weight", d["heads"] * d["head"], d["hidden"])
        lin(q + "self_attn.k_proj.weight", d["kv"] * d["head"], d["hidden"])
        lin(q + "self_attn.v_proj.weight", d["kv"] * d["head"], d["hidden"])
        lin(q + "self_attn.o_proj.weight", d["hidden"], d["heads"] * d["head"])
        lin(q + "mlp.gate_proj.weight", d["inter"], d["hidden"])
        lin(q + "mlp.up_proj.weight", d["inter"], d["hidden"])
        lin(q + "mlp.down_proj.weight", d["hidden"], d["inter"])
        norm(q + "input_layernorm.weight", d["hidden"], False)
        norm(q + "post_attention_layernorm.weight", d["hidden"], False)
    norm(p + "norm.weight", d["hidden"], False)
    W["depth_decoder.codebooks_head.weight"] = randn(g, K - 1, d["hidden"], V,
                                                     scale=d["hidden"] ** -0.5)
    # The backbone reads the depth decoder's code table.
    W["backbone_model.embed_tokens.embed_audio_tokens.weight"] = W[p + "embed_tokens.weight"]
    return W


def config(audio_embed_size=WIDTH, quantization=None):
    c = {"model_type": "breeze", "audio_num_codebooks": K, "audio_vocab_size": V,
         "text_vocab_size": TEXT_VOCAB, "audio_token_id": 36, "audio_eos_token_id": 37,
         "codebook_pad_token_id": 66, "codebook_eos_token_id": 0,
         "backbone_config": {"model_type": "qwen3", "vocab_size": 100, "hidden_size": WIDTH,
                             "intermediate_size": BACK["inter"], "num_hidden_layers": BACK["layers"],
                             "num_attention_heads": BACK["heads"], "num_key_value_heads": BACK["kv"],
                             "head_dim": BACK["head"], "rms_norm_eps": BACK["eps"],
                             "max_position_embeddings": 512, "rope_theta": BACK["theta"]},
         "depth_decoder_config": {"vocab_size": V, "num_codebooks": K,
                                  "audio_embed_size": audio_embed_size,
                                  "backbone_hidden_size": WIDTH, "hidden_size": DEPTH["hidden"],
                                  "num_hidden_layers": DEPTH["layers"],
                                  "intermediate_size": DEPTH["inter"],
                                  "num_attention_heads": DEPTH["heads"],
                                  "num_key_value_heads": DEPTH["kv"], "head_dim": DEPTH["head"],
                                  "rms_norm_eps": DEPTH["eps"], "max_position_embeddings": K,
                                  "rope_theta": DEPTH["theta"]},
         "text_encoder_config": {"vocab_size": TEXT["vocab"], "hidden_size": TEXT["hidden"],
                                 "intermediate_size": TEXT["inter"],
                                 "num_hidden_layers": TEXT["layers"],
                                 "num_attention_heads": TEXT["heads"],
                                 "num_key_value_heads": TEXT["kv"], "head_dim": TEXT["head"],
                                 "rms_norm_eps": TEXT["eps"],
                                 "query_pre_attn_scalar": TEXT["scalar"],
                                 "sliding_window": TEXT["window"],
                                 "sliding_window_pattern": TEXT["pattern"],
                                 "eoi_token_index": TEXT["eoi"]},
         "codec_config": {"sampling_rate": 24000, "codebook_size": CODEBOOK}}
    if audio_embed_size != WIDTH:
        c["audio_embed_size"] = audio_embed_size
    if quantization:
        c["quantization"] = quantization
    return c


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


def bf16(t):
    return torch.from_numpy(bf16_round(f32(t)).astype(np.float64))


SPEECH_DECODER = speech.decoder_weights()


def write_folder(folder, W, cfg, dtype="F32", packed=None):
    os.makedirs(os.path.join(folder, "audio_tokenizer"), exist_ok=True)
    tensors = {k: f32(v) for k, v in W.items()}
    for base, (q, sc, bi) in (packed or {}).items():
        tensors[base + ".weight"] = q
        tensors[base + ".scales"] = sc
        tensors[base + ".biases"] = bi
    # Keys the loader drops, and a stale backbone table the depth decoder's replaces.
    tensors["codec_model.decoder.weight"] = np.zeros((2, 2), np.float32)
    tensors["depth_decoder.model.embed_tokens.initialized"] = np.ones((1,), np.float32)
    tensors["backbone_model.layers.0.self_attn.rotary_emb.inv_freq"] = np.ones((8,), np.float32)
    real_table = tensors["backbone_model.embed_tokens.embed_audio_tokens.weight"]
    names = sorted(tensors)
    first = {k: tensors[k] for k in names[: len(names) // 2]}
    second = {k: tensors[k] for k in names[len(names) // 2:]}
    # Both shards hold the norm; the later file (by name) wins.
    first["backbone_model.norm.weight"] = np.full_like(tensors["backbone_model.norm.weight"], 7.0)
    second["backbone_model.norm.weight"] = tensors["backbone_model.norm.weight"]
    first["backbone_model.embed_tokens.embed_audio_tokens.weight"] = np.zeros_like(real_table)
    second.pop("backbone_model.embed_tokens.embed_audio_tokens.weight", None)
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first, dtype=dtype)
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second, dtype=dtype)
    # A small speech tokenizer (decoder only) of its own layout; its weights never reach the
    # voice's map. The tests swap in a stand-in that turns codes into samples directly.
    speech.write_folder(os.path.join(folder, "audio_tokenizer"),
                        dict(speech.TOKENIZER, decoder_config=speech.DECODER), SPEECH_DECODER)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_tokenizer(folder)


TEXT_A = "the cat is here, calm."
TEXT_B = "in the sun \u00e9t\u00e9"
INSTRUCTION = " speak calmly"
TRANSCRIPT = "the sea"
CLIP_CODES = [[3, 10, 20, 30], [63, 0, 5, 9], [1, 2, 3, 4]]  # [R, K]


def record(expected, name, result):
    expected[name + ".cond"] = f32(result["cond"][0])
    if result["uncond"] is not None:
        expected[name + ".uncond"] = f32(result["uncond"][0])
    frames = np.asarray(result["frames"], np.int32).reshape(-1, K)
    expected[name + ".frames"] = frames
    expected[name + ".heads"] = f32(result["heads"])
    expected[name + ".depths"] = f32(result["depths"])


def runs(W, expected, prefix):
    record(expected, prefix + ".greedy", generate(W, TEXT_A, 4))
    record(expected, prefix + ".guided", generate(W, TEXT_A, 3, instruction=INSTRUCTION, penalty=1.3))
    record(expected, prefix + ".clip", generate(W, TEXT_B, 2, clip_codes=CLIP_CODES,
                                                transcript=TRANSCRIPT))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = {}

    W = weights(1)
    write_folder(os.path.join(out, "base"), W, config())
    ids = encode("[S0]" + TEXT_A)
    expected["tokens.plain"] = np.asarray(ids, np.int32)
    expected["tokens.instruct"] = np.asarray(encode("[S0]<ins_bos>" + INSTRUCTION + "<ins_eos>" +
                                                    TEXT_B), np.int32)
    probe = [2, TEXT["eoi"], 280, 17, TEXT["eoi"], 5, 290, 33]
    expected["text.ids"] = np.asarray(probe, np.int32)
    expected["text.hidden"] = f32(text_encoder(W, probe)[0])
    frame_codes = [[0, 66, 5, 9], [12, 3, 0, 60]]
    expected["audio.codes"] = np.asarray(frame_codes, np.int32)
    expected["audio.embedding"] = f32(audio_embed(W, frame_codes)[0])
    runs(W, expected, "base")

    P = weights(2, audio_embed_size=32)
    write_folder(os.path.join(out, "proj"), P, config(32))
    expected["proj.audio.embedding"] = f32(audio_embed(P, frame_codes)[0])
    record(expected, "proj.greedy", generate(P, TEXT_A, 3))

    B = {k: bf16(v) for k, v in weights(1).items()}
    write_folder(os.path.join(out, "bf16"), B, config(), dtype="BF16")
    record(expected, "bf16.greedy", generate(B, TEXT_A, 3))

    Q = weights(3)
    layers = {"lm_head": 64, "backbone_model.layers.0.self_attn.q_proj": 32,
              "depth_decoder.model.layers.0.mlp.gate_proj": 32,
              "text_encoder.layers.1.mlp.up_proj": 32}
    packed = {}
    for base, group in layers.items():
        q, sc, bi, deq = quantize_affine(f32(Q[base + ".weight"]), group, 4)
        Q[base + ".weight"] = torch.from_numpy(deq.astype(np.float64))
        packed[base] = (q, sc, bi)
    qcfg = {"group_size": 32, "bits": 4, "lm_head": {"group_size": 64, "bits": 4},
            "depth_decoder.model.layers.0.mlp.gate_proj": False}
    write_folder(os.path.join(out, "quant"), {k: v for k, v in Q.items() if
                                              not any(k == b + ".weight" for b in layers)},
                 config(quantization=qcfg), packed=packed)
    record(expected, "quant.greedy", generate(Q, TEXT_A, 3))

    E = dict(W)
    state = backbone(E, prompt(E, TEXT_A))[0, -1]
    head = E["lm_head.weight"].clone()
    head[V] = 50 * state / state.norm()
    E["lm_head.weight"] = head
    write_folder(os.path.join(out, "ending"), E, config())
    record(expected, "ending.greedy", generate(E, TEXT_A, 4))

    os.makedirs(os.path.join(out, "minimal"), exist_ok=True)
    with open(os.path.join(out, "minimal", "config.json"), "w") as f:
        json.dump({"backbone_config": {"hidden_size": 1024}}, f)

    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
