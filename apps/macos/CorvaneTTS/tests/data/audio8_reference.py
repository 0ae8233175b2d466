# Reference Audio8 backbone in plain torch (float64), written from the voice's equations: the
# grid embedding with its semantic-column rule, float32 RMS norms, interleaved-pair rotary
# tables rounded to bfloat16, grouped-query attention, the SwiGLU feed-forward, the tied output
# head, the fast codebook transformer, and the Falcon-H1 hybrid stack (Mamba-2 recurrence as a
# plain loop beside rotate-half attention). It writes reduced checkpoint folders in the real
# layout ("config.json", "model.safetensors" with keys under "model.") and the expected outputs.
#
#   audio8_reference.py OUTDIR
#
# Imported, it offers the reference sampler (`sampled_frames`) to tests that hand it our noise.
import json
import math
import os
import re
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import speech_reference_io as sio  # noqa: E402
import make_bpe_tokenizer as bpe  # noqa: E402
import mlx_quant  # noqa: E402

sio.CODES[np.dtype("uint32")] = "U32"

OUT = None  # the output folder, set when run as a script
CODEBOOK = 4096
NCB = 10
SEM_BEGIN = 300
SEM_END = SEM_BEGIN + CODEBOOK - 1
VOCAB = 4400

BASE = {
    "vocab_size": VOCAB, "dim": 64, "n_layer": 2, "n_head": 4, "n_local_heads": 2, "head_dim": 16,
    "intermediate_size": 96, "max_seq_len": 160, "rope_base": 10000.0, "norm_eps": 1e-5,
    "semantic_begin_id": SEM_BEGIN, "semantic_end_id": SEM_END, "eos_token_id": 297,
    "pad_token_id": 4396, "n_fast_layer": 2, "fast_dim": 64, "fast_n_head": 4,
    "fast_n_local_heads": 2, "fast_head_dim": 16, "fast_intermediate_size": 80,
    "codec_post_n_layer": 2, "codec_post_n_head": 4, "codec_post_n_local_heads": 2,
    "codec_post_intermediate_size": 64,
}
VARIANTS = {
    # fast width below the slow one, q/k norms, hidden state handed over before the final norm
    "arktts": dict(BASE, fast_dim=32, norm_fastlayer_input=False, attention_qk_norm=True,
                   fast_attention_qkv_bias=True),
    "falcon": dict(BASE, slow_backbone="falcon_h1", tie_word_embeddings=False, mamba_d_conv=4,
                   mamba_d_head=8, mamba_n_heads=4, mamba_d_ssm=32, mamba_d_state=16,
                   mamba_n_groups=2, mamba_rms_norm=True, mamba_proj_bias=True,
                   embedding_multiplier=0.75),
}


def bf16(a):
    return a.to(torch.float32).to(torch.bfloat16).to(torch.float64)


def rms(x, w, eps):
    f = x.to(torch.float32).to(torch.float64)
    return f / torch.sqrt((f * f).mean(-1, keepdim=True) + eps) * w


def tables(length, d, base):
    exponent = torch.arange(0, d, 2, dtype=torch.float32) / d
    inv = 1.0 / torch.pow(torch.tensor(base, dtype=torch.float32), exponent)
    ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
    return bf16(torch.cos(ang)), bf16(torch.sin(ang))


def rope_pairs(x, cos, sin, offset):
    # x [B, T, H, D]: pairs (x[2i], x[2i + 1]) rotated by the table rows offset ... offset + T − 1
    T, D = x.shape[1], x.shape[3]
    c = cos[offset:offset + T].reshape(1, T, 1, D // 2)
    s = sin[offset:offset + T].reshape(1, T, 1, D // 2)
    x0, x1 = x[..., 0::2], x[..., 1::2]
    return torch.stack([x0 * c - x1 * s, x1 * c + x0 * s], -1).reshape(x.shape)


def attend(q, k, v, causal_from):
    # q [B, H, T, D], k/v [B, Hkv, S, D]; query i sits at position causal_from + i of the keys
    rep = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(rep, 1)
    v = v.repeat_interleave(rep, 1)
    s = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    T, S = q.shape[2], k.shape[2]
    allowed = torch.arange(S)[None, :] <= (causal_from + torch.arange(T))[:, None]
    s = s.masked_fill(~allowed, float("-inf"))
    return torch.softmax(s, -1) @ v


def lin(W, p, x):
    y = x @ W[p + ".weight"].T
    return y + W[p + ".bias"] if p + ".bias" in W else y


def block(W, p, x, heads, kv, hd, eps, cos, sin):
    B, T, _ = x.shape
    n = rms(x, W[p + ".attention_norm.weight"], eps)
    qkv = lin(W, p + ".attention.wqkv", n)
    q = qkv[..., :heads * hd].reshape(B, T, heads, hd)
    k = qkv[..., heads * hd:(heads + kv) * hd].reshape(B, T, kv, hd)
    v = qkv[..., (heads + kv) * hd:].reshape(B, T, kv, hd)
    if p + ".attention.q_norm.weight" in W:
        q = rms(q, W[p + ".attention.q_norm.weight"], eps)
        k = rms(k, W[p + ".attention.k_norm.weight"], eps)
    q = rope_pairs(q, cos, sin, 0).transpose(1, 2)
    k = rope_pairs(k, cos, sin, 0).transpose(1, 2)
    o = attend(q, k, v.transpose(1, 2), 0).transpose(1, 2).reshape(B, T, heads * hd)
    h = x + lin(W, p + ".attention.wo", o)
    f = rms(h, W[p + ".ffn_norm.weight"], eps)
    g = F.silu(f @ W[p + ".feed_forward.w1.weight"].T) * (f @ W[p + ".feed_forward.w3.weight"].T)
    return h + g @ W[p + ".feed_forward.w2.weight"].T


def embed_grid(W, cfg, grid, token_table):
    tokens = grid[:, 0]
    total = 0
    for k in range(NCB):
        total = total + W["codebook_embeddings.weight"][grid[:, k + 1] + k * CODEBOOK]
    semantic = (tokens >= SEM_BEGIN) & (tokens <= SEM_END)
    return token_table[tokens] + torch.where(semantic[..., None], total, torch.zeros_like(total))


def rope_half(x, offset, base):
    # x [B, H, T, D], rotate-half layout in full precision
    D, T = x.shape[-1], x.shape[2]
    inv = 1.0 / base ** (torch.arange(0, D, 2) / D)
    ang = torch.outer(torch.arange(offset, offset + T, dtype=torch.float64), inv)
    c, s = torch.cos(ang), torch.sin(ang)
    x1, x2 = x[..., :D // 2], x[..., D // 2:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def falcon_layer(W, p, cfg, x, state):
    """One Falcon-H1 block over x [B, L, dim]; state = (conv rows, ssm state, keys, values, offset)."""
    eps = cfg["norm_eps"]
    B, L, _ = x.shape
    inner, S, G = cfg["mamba_d_ssm"], cfg["mamba_d_state"], cfg["mamba_n_groups"]
    H, P, K = cfg["mamba_n_heads"], cfg["mamba_d_head"], cfg["mamba_d_conv"]
    convDim = inner + 2 * G * S
    n = rms(x, W[p + ".input_layernorm.weight"], eps)
    # mixer
    proj = lin(W, p + ".mamba.in_proj", n)
    z, xBC, dt = proj[..., :inner], proj[..., inner:inner + convDim], proj[..., inner + convDim:]
    rows, ssm, keys, values, offset = state
    if rows is None:
        rows = torch.zeros(B, K - 1, convDim)
    c = torch.cat([rows, xBC], 1)
    new_rows = c[:, L:]
    w = W[p + ".mamba.conv1d.weight"]  # [C, 1, K] as torch keeps it
    u = F.silu(F.conv1d(c.transpose(1, 2), w, W.get(p + ".mamba.conv1d.bias"), groups=convDim)
               .transpose(1, 2))
    xs = u[..., :inner].reshape(B, L, H, P)
    Bm = u[..., inner:inner + G * S].reshape(B, L, G, S)
    Cm = u[..., inner + G * S:].reshape(B, L, G, S)
    A = torch.exp(W[p + ".mamba.A_log"])
    Dp = W[p + ".mamba.D"]
    h = torch.zeros(B, H, P, S) if ssm is None else ssm.clone()
    ys = []
    for t in range(L):
        delta = F.softplus(dt[:, t] + W[p + ".mamba.dt_bias"])  # [B, H]
        outs = []
        for head in range(H):
            g = head // (H // G)
            decay = torch.exp(-A[head] * delta[:, head])[:, None, None]
            h[:, head] = h[:, head] * decay + (delta[:, head, None] * xs[:, t, head])[..., None] \
                * Bm[:, t, g][:, None, :]
            outs.append((h[:, head] * Cm[:, t, g][:, None, :]).sum(-1) + Dp[head] * xs[:, t, head])
        ys.append(torch.stack(outs, 1))
    y = torch.stack(ys, 1).reshape(B, L, inner)
    gate = F.silu(z) * y
    if p + ".mamba.norm.weight" in W:
        gate = rms(gate, W[p + ".mamba.norm.weight"], eps)
    m = lin(W, p + ".mamba.out_proj", gate)
    # attention
    hd, heads, kv = cfg["head_dim"], cfg["n_head"], cfg["n_local_heads"]
    q = lin(W, p + ".self_attn.q_proj", n).reshape(B, L, heads, hd).transpose(1, 2)
    k = lin(W, p + ".self_attn.k_proj", n).reshape(B, L, kv, hd).transpose(1, 2)
    v = lin(W, p + ".self_attn.v_proj", n).reshape(B, L, kv, hd).transpose(1, 2)
    q, k = rope_half(q, offset, cfg["rope_base"]), rope_half(k, offset, cfg["rope_base"])
    if keys is not None:
        k, v = torch.cat([keys, k], 2), torch.cat([values, v], 2)
    o = attend(q, k, v, offset).transpose(1, 2).reshape(B, L, heads * hd)
    a = lin(W, p + ".self_attn.o_proj", o)
    r = x + m + a
    f = rms(r, W[p + ".pre_ff_layernorm.weight"], eps)
    mlp = lin(W, p + ".feed_forward.down_proj",
              F.silu(lin(W, p + ".feed_forward.gate_proj", f)) * lin(W, p + ".feed_forward.up_proj", f))
    return r + mlp, (new_rows, h, k, v, offset + L)


def weights(cfg, g):
    W = {}

    def rnd(*shape, scale=0.08):
        return torch.randn(*shape, generator=g) * scale

    def norm(n):
        return 1.0 + 0.1 * torch.randn(n, generator=g)

    dim, fd = cfg["dim"], cfg["fast_dim"]
    W["codebook_embeddings.weight"] = rnd(CODEBOOK * NCB, dim, scale=0.05)
    if cfg.get("slow_backbone") == "falcon_h1":
        inner, S, G = cfg["mamba_d_ssm"], cfg["mamba_d_state"], cfg["mamba_n_groups"]
        H, K = cfg["mamba_n_heads"], cfg["mamba_d_conv"]
        convDim = inner + 2 * G * S
        hd, heads, kv = cfg["head_dim"], cfg["n_head"], cfg["n_local_heads"]
        W["slow.embed_tokens.weight"] = rnd(VOCAB, dim, scale=0.5)
        for i in range(cfg["n_layer"]):
            p = f"slow.layers.{i}"
            W[p + ".mamba.in_proj.weight"] = rnd(inner + convDim + H, dim, scale=0.15)
            W[p + ".mamba.in_proj.bias"] = rnd(inner + convDim + H, scale=0.05)
            W[p + ".mamba.out_proj.weight"] = rnd(dim, inner, scale=0.15)
            W[p + ".mamba.conv1d.weight"] = rnd(convDim, 1, K, scale=0.4)
            W[p + ".mamba.conv1d.bias"] = rnd(convDim, scale=0.1)
            W[p + ".mamba.A_log"] = torch.log(torch.rand(H, generator=g) * 3 + 0.5)
            W[p + ".mamba.D"] = rnd(H, scale=0.5)
            W[p + ".mamba.dt_bias"] = rnd(H, scale=0.5)
            W[p + ".mamba.norm.weight"] = norm(inner)
            for name, o, n_in in (("q_proj", heads * hd, dim), ("k_proj", kv * hd, dim),
                                  ("v_proj", kv * hd, dim), ("o_proj", dim, heads * hd)):
                W[f"{p}.self_attn.{name}.weight"] = rnd(o, n_in, scale=0.15)
            ff = cfg["intermediate_size"]
            W[p + ".feed_forward.gate_proj.weight"] = rnd(ff, dim, scale=0.15)
            W[p + ".feed_forward.up_proj.weight"] = rnd(ff, dim, scale=0.15)
            W[p + ".feed_forward.down_proj.weight"] = rnd(dim, ff, scale=0.15)
            W[p + ".input_layernorm.weight"] = norm(dim)
            W[p + ".pre_ff_layernorm.weight"] = norm(dim)
        W["slow.final_layernorm.weight"] = norm(dim)
        W["semantic_output.weight"] = rnd(CODEBOOK + 1, dim, scale=0.3)
    else:
        W["embeddings.weight"] = rnd(VOCAB, dim, scale=0.5)
        for i in range(cfg["n_layer"]):
            block_weights(W, f"layers.{i}", cfg, dim, cfg["n_head"], cfg["n_local_heads"],
                          cfg["head_dim"], cfg["intermediate_size"], cfg.get("attention_qkv_bias", True),
                          cfg.get("attention_qk_norm", False), rnd, norm)
        W["norm.weight"] = norm(dim)
    if fd != dim:
        W["fast_project_in.weight"] = rnd(fd, dim, scale=0.15)
        W["fast_project_in.bias"] = rnd(fd, scale=0.05)
    W["fast_embeddings.weight"] = rnd(CODEBOOK, fd, scale=0.5)
    for i in range(cfg["n_fast_layer"]):
        block_weights(W, f"fast_layers.{i}", cfg, fd, cfg["fast_n_head"], cfg["fast_n_local_heads"],
                      cfg["fast_head_dim"], cfg["fast_intermediate_size"],
                      cfg.get("fast_attention_qkv_bias", False), cfg.get("fast_attention_qk_norm", False),
                      rnd, norm)
    W["fast_norm.weight"] = norm(fd)
    W["fast_output.weight"] = rnd(CODEBOOK, fd, scale=0.3)
    return W


def block_weights(W, p, cfg, d, heads, kv, hd, ff, qkv_bias, qk_norm, rnd, norm):
    W[p + ".attention.wqkv.weight"] = rnd((heads + 2 * kv) * hd, d, scale=0.15)
    if qkv_bias:
        W[p + ".attention.wqkv.bias"] = rnd((heads + 2 * kv) * hd, scale=0.05)
    W[p + ".attention.wo.weight"] = rnd(d, heads * hd, scale=0.15)
    if qk_norm:
        W[p + ".attention.q_norm.weight"] = norm(hd)
        W[p + ".attention.k_norm.weight"] = norm(hd)
    W[p + ".feed_forward.w1.weight"] = rnd(ff, d, scale=0.15)
    W[p + ".feed_forward.w2.weight"] = rnd(d, ff, scale=0.15)
    W[p + ".feed_forward.w3.weight"] = rnd(ff, d, scale=0.15)
    W[p + ".attention_norm.weight"] = norm(d)
    W[p + ".ffn_norm.weight"] = norm(d)


def make_grid(g, T):
    grid = torch.randint(0, CODEBOOK, (1, 1 + NCB, T), generator=g)
    ids = torch.randint(0, SEM_BEGIN, (T,), generator=g)
    semantic_columns = list(range(3, T, 2))
    ids[semantic_columns] = torch.randint(SEM_BEGIN, SEM_END + 1, (len(semantic_columns),), generator=g)
    ids[4] = SEM_END          # the last semantic id counts
    ids[5] = SEM_END + 1      # one past it does not, whatever its code rows hold
    grid[0, 0] = ids
    return grid


def transformer_slow(W, cfg, grid):
    x = embed_grid(W, cfg, grid, W["embeddings.weight"])
    cos, sin = tables(cfg["max_seq_len"], cfg["head_dim"], cfg["rope_base"])
    h = x
    for i in range(cfg["n_layer"]):
        h = block(W, f"layers.{i}", h, cfg["n_head"], cfg["n_local_heads"], cfg["head_dim"],
                  cfg["norm_eps"], cos, sin)
    n = rms(h, W["norm.weight"], cfg["norm_eps"])
    logits = n @ W["embeddings.weight"].T
    return x, logits, (n if cfg.get("norm_fastlayer_input", True) else h)


def falcon_slow(W, cfg, grid, chunks):
    x = embed_grid(W, cfg, grid, W["slow.embed_tokens.weight"])
    states = [(None, None, None, None, 0) for _ in range(cfg["n_layer"])]
    outs = []
    start = 0
    for L in chunks:
        h = x[:, start:start + L] * cfg["embedding_multiplier"]
        for i in range(cfg["n_layer"]):
            h, states[i] = falcon_layer(W, f"slow.layers.{i}", cfg, h, states[i])
        outs.append(rms(h, W["slow.final_layernorm.weight"], cfg["norm_eps"]))
        start += L
    h = torch.cat(outs, 1)
    return x, h @ W["semantic_output.weight"].T, h, states


def fast_stage(W, cfg, hidden_last, codes):
    fd = cfg["fast_dim"]
    x0 = lin(W, "fast_project_in", hidden_last) if "fast_project_in.weight" in W else hidden_last
    inputs = [x0] + [W["fast_embeddings.weight"][codes[k - 1]].reshape(1, 1, fd) for k in range(1, NCB)]
    x = torch.cat(inputs, 1)
    cos, sin = tables(NCB, cfg["fast_head_dim"], cfg["rope_base"])
    h = x
    for i in range(cfg["n_fast_layer"]):
        h = block(W, f"fast_layers.{i}", h, cfg["fast_n_head"], cfg["fast_n_local_heads"],
                  cfg["fast_head_dim"], cfg["norm_eps"], cos, sin)
    return rms(h, W["fast_norm.weight"], cfg["norm_eps"]) @ W["fast_output.weight"].T


def fast_inputs(W, cfg, hidden_last, codes):
    fd = cfg["fast_dim"]
    x0 = lin(W, "fast_project_in", hidden_last) if "fast_project_in.weight" in W else hidden_last
    return torch.cat([x0] + [W["fast_embeddings.weight"][c].reshape(1, 1, fd) for c in codes], 1)


def fast_run(W, cfg, x):
    cos, sin = tables(NCB, cfg["fast_head_dim"], cfg["rope_base"])
    h = x
    for i in range(cfg["n_fast_layer"]):
        h = block(W, f"fast_layers.{i}", h, cfg["fast_n_head"], cfg["fast_n_local_heads"],
                  cfg["fast_head_dim"], cfg["norm_eps"], cos, sin)
    return rms(h, W["fast_norm.weight"], cfg["norm_eps"]) @ W["fast_output.weight"].T


def slow_all(W, cfg, grid):
    if cfg.get("slow_backbone") == "falcon_h1":
        _, logits, hidden, _ = falcon_slow(W, cfg, grid, [grid.shape[2]])
    else:
        _, logits, hidden = transformer_slow(W, cfg, grid)
    return logits, hidden


def greedy_frames(W, cfg, grid, max_frames):
    """Frame generation without sampling: the most likely semantic token (or the end), then the
    most likely code of each further codebook."""
    falcon = cfg.get("slow_backbone") == "falcon_h1"
    stop = CODEBOOK if falcon else cfg["eos_token_id"]
    frames, margin = [], float("inf")

    def top_gap(v):
        top = torch.topk(v, 2).values
        return float(top[0] - top[1])

    for f in range(max_frames):
        logits, hidden = slow_all(W, cfg, grid)
        last = logits[0, -1].clone()
        if not falcon:
            keep = torch.zeros_like(last, dtype=torch.bool)
            keep[SEM_BEGIN:SEM_END + 1] = True
            keep[cfg["eos_token_id"]] = True
            last[~keep] = float("-inf")
        token = int(torch.argmax(last))
        margin = min(margin, top_gap(last))
        if token == stop:
            break
        codes = [min(max(token if falcon else token - SEM_BEGIN, 0), CODEBOOK - 1)]
        for i in range(1, NCB):
            fl = fast_run(W, cfg, fast_inputs(W, cfg, hidden[:, -1:], codes))
            codes.append(int(torch.argmax(fl[0, i])))
            margin = min(margin, top_gap(fl[0, i]))
        frames.append(codes)
        column = torch.tensor([token + SEM_BEGIN if falcon else token] + codes).reshape(1, NCB + 1, 1)
        grid = torch.cat([grid, column], 2)
    return torch.tensor(frames, dtype=torch.int32).T.reshape(1, NCB, len(frames)), margin


def filter_logits(logits, top_k, top_p, temperature):
    """Top-k and top-p filtering over the last axis, then the temperature; the most likely token
    always stays, and the token whose running probability first exceeds top_p goes."""
    W = logits.shape[-1]
    order = torch.argsort(-logits, dim=-1)
    running = torch.cumsum(torch.softmax(torch.gather(logits, -1, order), -1), -1)
    rank = torch.arange(W)
    remove_sorted = ((running > top_p) | (rank >= max(1, min(W, top_k)))) & (rank > 0)
    remove = torch.zeros_like(remove_sorted).scatter(-1, order, remove_sorted)
    return logits.masked_fill(remove, float("-inf")) / max(temperature, 1e-5)


def draw(filtered, u):
    """The exponential race: index i wins with probability p_i given uniform noise u."""
    return int(torch.argmax(torch.softmax(filtered, -1) / -torch.log(u)))


def load_weights(folder):
    raw = sio.load_safetensors(os.path.join(folder, "model.safetensors"))
    return {k[len("model."):]: torch.as_tensor(v, dtype=torch.float64) for k, v in raw.items()}


def sampled_frames(W, cfg, grid, max_frames, noises, top_k, top_p, temperature):
    """Frame generation with sampling on the given uniform noises, in the order they are drawn:
    per frame the main draw, the repetition-aware draw, then one per further codebook. Returns
    the frames and how many times the repetition-aware draw replaced the main one."""
    falcon = cfg.get("slow_backbone") == "falcon_h1"
    stop = CODEBOOK if falcon else cfg["eos_token_id"]
    ras_window, ras_top_p = cfg.get("ras_window_size", 10), cfg.get("ras_top_p", 0.9)
    ras_temperature = cfg.get("ras_temperature", 1.0)
    noises = iter(noises)
    frames, window, replaced = [], [], 0
    for f in range(max_frames):
        logits, hidden = slow_all(W, cfg, grid)
        last = logits[0, -1:].clone()
        if not falcon:
            keep = torch.zeros(last.shape[-1], dtype=torch.bool)
            keep[SEM_BEGIN:SEM_END + 1] = True
            keep[cfg["eos_token_id"]] = True
            last[:, ~keep] = float("-inf")
        candidate = draw(filter_logits(last, top_k, top_p, temperature), next(noises))
        ras = draw(filter_logits(last, top_k, ras_top_p, ras_temperature), next(noises))
        semantic = 0 <= candidate < CODEBOOK if falcon else SEM_BEGIN <= candidate <= SEM_END
        token = ras if semantic and candidate in window else candidate
        replaced += token != candidate
        if token == stop:
            break
        codes = [min(max(token if falcon else token - SEM_BEGIN, 0), CODEBOOK - 1)]
        for i in range(1, NCB):
            fl = fast_run(W, cfg, fast_inputs(W, cfg, hidden[:, -1:], codes))[:, i]
            codes.append(draw(filter_logits(fl, top_k, top_p, temperature), next(noises)))
        frames.append(codes)
        window = [0] * ras_window if f == 0 else window[1:] + [token]
        column = torch.tensor([token + SEM_BEGIN if falcon else token] + codes).reshape(1, NCB + 1, 1)
        grid = torch.cat([grid, column], 2)
    return torch.tensor(frames, dtype=torch.int32).T.reshape(1, NCB, len(frames)), replaced


# ---- codec ----------------------------------------------------------------------------------
# Reduced widths (the strides are the published ones, so a frame is still 2048 samples); the
# windows are shortened so that the short test signals exercise them.
CODEC = {"enc": 4, "strides": [2, 4, 8, 8], "enc_layers": 1, "enc_window": 8, "head": 16,
         "dec": 96, "rates": [8, 8, 4, 2], "cb_dim": 8, "sem_size": 4096, "res": 9,
         "res_size": 1024, "pre_layers": 1, "pre_heads": 4, "pre_kv": 4, "pre_hidden": 96,
         "q_window": 3}
LATENT = CODEC["enc"] << len(CODEC["strides"])


def causal_conv(W, p, x, stride=1, dilation=1, groups=1):
    # x [B, T, C]; weight stored [out, k, in/groups]
    w = W[p + ".conv.weight"]
    k = (w.shape[1] - 1) * dilation + 1
    left = k - stride
    T = x.shape[1]
    n = math.ceil((T - k + left) / stride + 1)
    extra = (n - 1) * stride + k - left - T
    xt = F.pad(x.transpose(1, 2), (left, max(extra, 0)))
    y = F.conv1d(xt, w.permute(0, 2, 1), W[p + ".conv.bias"], stride=stride, dilation=dilation,
                 groups=groups)
    return y.transpose(1, 2)


def causal_transpose(W, p, x, stride, crop):
    w = W[p + ".conv.weight"]  # [out, k, in]
    y = F.conv_transpose1d(x.transpose(1, 2), w.permute(2, 0, 1), W[p + ".conv.bias"], stride=stride)
    y = y.transpose(1, 2)
    return y[:, :y.shape[1] - crop] if crop > 0 else y


def snake(W, p, x):
    a = W[p + ".alpha"]
    return x + torch.sin(a * x) ** 2 / (a + 1e-9)


def residual(W, p, x, d):
    y = snake(W, p + ".block.0", x)
    y = causal_conv(W, p + ".block.1", y, dilation=d)
    y = snake(W, p + ".block.2", y)
    y = causal_conv(W, p + ".block.3", y)
    return x + y


def windowed_attend(q, k, v, window):
    rep = q.shape[1] // k.shape[1]
    k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
    s = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    T = q.shape[2]
    i, j = torch.arange(T)[:, None], torch.arange(T)[None, :]
    allowed = (j <= i) & (j >= i - window + 1)
    return torch.softmax(s.masked_fill(~allowed, float("-inf")), -1) @ v


def codec_transformer(W, p, x, heads, kv, window):
    hd = CODEC["head"]
    B, T, Wd = x.shape
    cos, sin = tables(T, hd, 10000.0)
    h = x
    i = 0
    while p + f".layers.{i}.attention_norm.weight" in W:
        b = p + f".layers.{i}"
        n = rms(h, W[b + ".attention_norm.weight"], 1e-5)
        qkv = n @ W[b + ".attention.wqkv.weight"].T
        q = qkv[..., :heads * hd].reshape(B, T, heads, hd)
        k = qkv[..., heads * hd:(heads + kv) * hd].reshape(B, T, kv, hd)
        v = qkv[..., (heads + kv) * hd:].reshape(B, T, kv, hd)
        q = rope_pairs(q, cos, sin, 0).transpose(1, 2)
        k = rope_pairs(k, cos, sin, 0).transpose(1, 2)
        o = windowed_attend(q, k, v.transpose(1, 2), window).transpose(1, 2).reshape(B, T, heads * hd)
        hh = h + (o @ W[b + ".attention.wo.weight"].T) * W[b + ".attention_layer_scale.gamma"]
        f = rms(hh, W[b + ".ffn_norm.weight"], 1e-5)
        g = F.silu(f @ W[b + ".feed_forward.w1.weight"].T) * (f @ W[b + ".feed_forward.w3.weight"].T)
        h = hh + (g @ W[b + ".feed_forward.w2.weight"].T) * W[b + ".ffn_layer_scale.gamma"]
        i += 1
    return rms(h, W[p + ".norm.weight"], 1e-5)


def convnext(W, p, x):
    C = x.shape[-1]
    y = causal_conv(W, p + ".dwconv", x, groups=C)
    y = F.layer_norm(y, (C,), W[p + ".norm.weight"], W[p + ".norm.bias"], 1e-6)
    y = F.gelu(lin(W, p + ".pwconv1", y))
    return x + W[p + ".gamma"] * lin(W, p + ".pwconv2", y)


def encoder(W, x):
    h = causal_conv(W, "encoder.block.0", x)
    for bi, s in enumerate(CODEC["strides"], start=1):
        p = f"encoder.block.{bi}.block"
        for ri, d in enumerate((1, 3, 9)):
            h = residual(W, f"{p}.{ri}", h, d)
        h = snake(W, f"{p}.3", h)
        h = causal_conv(W, f"{p}.4", h, stride=s)
        if f"{p}.5.norm.weight" in W:
            heads = h.shape[-1] // CODEC["head"]
            h = codec_transformer(W, f"{p}.5", h, heads, heads, CODEC["enc_window"])
    h = snake(W, "encoder.block.5", h)
    return causal_conv(W, "encoder.block.6", h)


def vq(W, p, x, margins):
    B, T, _ = x.shape
    z = (x @ W[p + ".in_proj.weight"][:, 0, :].T + W[p + ".in_proj.bias"]).reshape(B * T, -1)
    cb = W[p + ".codebook.weight"]
    zn = z / torch.clamp(z.norm(dim=-1, keepdim=True), min=1e-12)
    cn = cb / torch.clamp(cb.norm(dim=-1, keepdim=True), min=1e-12)
    d = (zn ** 2).sum(-1, keepdim=True) - 2 * zn @ cn.T + (cn ** 2).sum(-1)[None, :]
    best = torch.topk(-d, 2, dim=-1).values
    margins.append(float((best[:, 0] - best[:, 1]).min()))
    code = torch.argmax(-d, -1).reshape(B, T)
    return vq_out(W, p, code), code


def vq_out(W, p, code):
    size = W[p + ".codebook.weight"].shape[0]
    e = W[p + ".codebook.weight"][code.clamp(0, size - 1)]
    return e @ W[p + ".out_proj.weight"][:, 0, :].T + W[p + ".out_proj.bias"]


def rvq(W, p, count, x, margins):
    total, r, codes = torch.zeros_like(x), x, []
    for i in range(count):
        q, c = vq(W, f"{p}.quantizers.{i}", r, margins)
        total, r = total + q, r - q
        codes.append(c)
    return total, torch.stack(codes, 1)


def quantizer_encode(W, cfg, h, margins):
    for i in range(2):
        h = causal_conv(W, f"quantizer.downsample.{i}.layers.0", h, stride=2)
        h = convnext(W, f"quantizer.downsample.{i}.layers.1", h)
    h = codec_transformer(W, "quantizer.pre_module", h, CODEC["pre_heads"], CODEC["pre_kv"], CODEC["q_window"])
    s, c0 = rvq(W, "quantizer.semantic_quantizer", 1, h, margins)
    _, cr = rvq(W, "quantizer.quantizer", CODEC["res"], h - s, margins)
    return torch.cat([c0, cr], 1)


def quantizer_decode(W, cfg, codes):
    h = vq_out(W, "quantizer.semantic_quantizer.quantizers.0", codes[:, 0])
    for i in range(CODEC["res"]):
        h = h + vq_out(W, f"quantizer.quantizer.quantizers.{i}", codes[:, 1 + i])
    h = codec_transformer(W, "quantizer.post_module", h, cfg["codec_post_n_head"],
                          cfg["codec_post_n_local_heads"], CODEC["q_window"])
    for i in range(2):
        h = causal_transpose(W, f"quantizer.upsample.{i}.layers.0", h, 2, 0)
        h = convnext(W, f"quantizer.upsample.{i}.layers.1", h)
    return h


def decoder(W, h):
    h = causal_conv(W, "decoder.model.0", h)
    for bi, r in enumerate(CODEC["rates"], start=1):
        p = f"decoder.model.{bi}.block"
        h = snake(W, f"{p}.0", h)
        h = causal_transpose(W, f"{p}.1", h, r, r)
        for ri, d in enumerate((1, 3, 9)):
            h = residual(W, f"{p}.{2 + ri}", h, d)
    h = snake(W, "decoder.model.5", h)
    return torch.tanh(causal_conv(W, "decoder.model.6", h))


def codec_weights(cfg, g):
    W = {}

    def rnd(*shape, scale):
        return torch.randn(*shape, generator=g) * scale

    def conv(p, cin, cout, k, groups=1, gain=1.0):
        W[p + ".conv.weight"] = rnd(cout, k, cin // groups, scale=gain / math.sqrt(k * cin / groups))
        W[p + ".conv.bias"] = rnd(cout, scale=0.02)

    def tconv(p, cin, cout, k):
        W[p + ".conv.weight"] = rnd(cout, k, cin, scale=0.7 / math.sqrt(cin))
        W[p + ".conv.bias"] = rnd(cout, scale=0.02)

    def snake_w(p, c):
        W[p + ".alpha"] = 1.0 + 0.3 * torch.rand(1, 1, c, generator=g)

    def res_w(p, c):
        snake_w(p + ".block.0", c)
        conv(p + ".block.1", c, c, 7)
        snake_w(p + ".block.2", c)
        conv(p + ".block.3", c, c, 1, gain=0.3)  # small residual branches keep the signal O(1)

    def tr_w(p, n, width, heads, kv, hidden):
        hd = CODEC["head"]
        for i in range(n):
            b = f"{p}.layers.{i}"
            W[b + ".attention.wqkv.weight"] = rnd((heads + 2 * kv) * hd, width, scale=0.15)
            W[b + ".attention.wo.weight"] = rnd(width, heads * hd, scale=0.15)
            W[b + ".feed_forward.w1.weight"] = rnd(hidden, width, scale=0.15)
            W[b + ".feed_forward.w2.weight"] = rnd(width, hidden, scale=0.15)
            W[b + ".feed_forward.w3.weight"] = rnd(hidden, width, scale=0.15)
            W[b + ".attention_norm.weight"] = 1 + 0.1 * torch.randn(width, generator=g)
            W[b + ".ffn_norm.weight"] = 1 + 0.1 * torch.randn(width, generator=g)
            W[b + ".attention_layer_scale.gamma"] = rnd(width, scale=0.3)
            W[b + ".ffn_layer_scale.gamma"] = rnd(width, scale=0.3)
        W[p + ".norm.weight"] = 1 + 0.1 * torch.randn(width, generator=g)

    def convnext_w(p, c):
        conv(p + ".dwconv", c, c, 7, groups=c)
        W[p + ".norm.weight"] = 1 + 0.1 * torch.randn(c, generator=g)
        W[p + ".norm.bias"] = rnd(c, scale=0.05)
        W[p + ".pwconv1.weight"] = rnd(4 * c, c, scale=0.15)
        W[p + ".pwconv1.bias"] = rnd(4 * c, scale=0.02)
        W[p + ".pwconv2.weight"] = rnd(c, 4 * c, scale=0.1)
        W[p + ".pwconv2.bias"] = rnd(c, scale=0.02)
        W[p + ".gamma"] = rnd(c, scale=0.5)

    def vq_w(p, size):
        W[p + ".in_proj.weight"] = rnd(CODEC["cb_dim"], 1, LATENT, scale=1.0 / math.sqrt(LATENT))
        W[p + ".in_proj.bias"] = rnd(CODEC["cb_dim"], scale=0.02)
        W[p + ".out_proj.weight"] = rnd(LATENT, 1, CODEC["cb_dim"], scale=0.3)
        W[p + ".out_proj.bias"] = rnd(LATENT, scale=0.02)
        W[p + ".codebook.weight"] = rnd(size, CODEC["cb_dim"], scale=1.0)

    width = CODEC["enc"]
    conv("encoder.block.0", 1, width, 7)
    for bi, s in enumerate(CODEC["strides"], start=1):
        p = f"encoder.block.{bi}.block"
        for ri in range(3):
            res_w(f"{p}.{ri}", width)
        snake_w(f"{p}.3", width)
        conv(f"{p}.4", width, 2 * width, 2 * s)
        width *= 2
        if bi == len(CODEC["strides"]):
            tr_w(f"{p}.5", CODEC["enc_layers"], width, width // CODEC["head"], width // CODEC["head"], 3 * width)
    snake_w("encoder.block.5", width)
    conv("encoder.block.6", width, width, 3)
    vq_w("quantizer.semantic_quantizer.quantizers.0", CODEC["sem_size"])
    for i in range(CODEC["res"]):
        vq_w(f"quantizer.quantizer.quantizers.{i}", CODEC["res_size"])
    for i in range(2):
        conv(f"quantizer.downsample.{i}.layers.0", LATENT, LATENT, 2)
        convnext_w(f"quantizer.downsample.{i}.layers.1", LATENT)
        tconv(f"quantizer.upsample.{i}.layers.0", LATENT, LATENT, 2)
        convnext_w(f"quantizer.upsample.{i}.layers.1", LATENT)
    tr_w("quantizer.pre_module", CODEC["pre_layers"], LATENT, CODEC["pre_heads"], CODEC["pre_kv"], CODEC["pre_hidden"])
    tr_w("quantizer.post_module", cfg["codec_post_n_layer"], LATENT, cfg["codec_post_n_head"],
         cfg["codec_post_n_local_heads"], cfg["codec_post_intermediate_size"])
    width = CODEC["dec"]
    conv("decoder.model.0", LATENT, width, 7)
    for bi, r in enumerate(CODEC["rates"], start=1):
        p = f"decoder.model.{bi}.block"
        snake_w(f"{p}.0", width)
        tconv(f"{p}.1", width, width // 2, 2 * r)
        width //= 2
        for ri in range(3):
            res_w(f"{p}.{2 + ri}", width)
    snake_w("decoder.model.5", width)
    conv("decoder.model.6", width, 1, 7)
    return W


def training_name(key):
    # The training code keeps each resampling stage's modules directly under its index.
    return key.replace(".layers.", ".", 1) if key.startswith(("quantizer.downsample.", "quantizer.upsample.")) else key


def write_codec(folder, cfg, seed):
    N = 3 * 2048 + 5
    while True:
        g = torch.Generator().manual_seed(seed)
        W = codec_weights(cfg, g)
        t = torch.arange(N) / 44100.0
        audio = 0.4 * torch.sin(2 * math.pi * 220 * t) + 0.1 * torch.randn(N, generator=g)
        x = F.pad(audio.reshape(1, N, 1), (0, 0, 0, (-N) % 2048))
        latents = encoder(W, x)
        margins = []
        codes = quantizer_encode(W, cfg, latents, margins)
        if min(margins) > 1e-3:
            break
        seed += 1
    given = torch.randint(0, 1024, (2, 10, 3), generator=g)
    given[0, 0] = torch.tensor([5000, 17, 4095])  # past the semantic codebook: clipped
    given[0, 1, 0] = -3
    sio.save_safetensors(os.path.join(folder, "codec.safetensors"),
                         {"codec." + training_name(k): v for k, v in W.items()})
    return {"codec_audio": audio.to(torch.float32), "codec_latents": latents,
            "codec_codes": codes.to(torch.int32), "codec_waveform": decoder(W, quantizer_decode(W, cfg, codes))[0, :, 0],
            "codec_given_codes": given.to(torch.int32),
            "codec_decoded_latents": quantizer_decode(W, cfg, codes), "_W": W,
            "codec_given_waveform": decoder(W, quantizer_decode(W, cfg, given))[0, :, 0]}


# ---- tokenizer and prompts ------------------------------------------------------------------
CHAT = {"<|im_start|>": 296, "<|im_end|>": 297, "<|voice|>": 298, "<|speaker:0|>": 299}


def tokenizer_files():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    assert len(vocab) <= 296
    added = [{"id": i, "content": t, "special": True} for t, i in CHAT.items()]
    added += [{"id": SEM_BEGIN + c, "content": "<|semantic:%d|>" % c, "special": True} for c in range(CODEBOOK)]
    added.append({"id": 4396, "content": "<|endoftext|>", "special": True})
    data = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>"}
    return data, config


TEXT = "  Hello\tthere,\n  world  "
REF_TEXT = "the  theme of\tspeech"


def normalize(text):
    return " ".join(text.split())


def prompt_ids(ref, text, ref_text):
    enc = lambda segments: [i for segment in segments for i in ref.encode(segment)]
    user = ["<|im_end|>\n", "<|im_start|>user\n", normalize(text), "<|im_end|>\n",
            "<|im_start|>assistant\n<|voice|>"]
    if ref_text is None:
        return enc(["<|im_start|>system\n", "convert the provided text to speech"] + user), []
    prepared = normalize(ref_text)
    if not re.search(r"<\|speaker:\d+\|>", prepared):
        prepared = "<|speaker:0|>" + prepared
    prefix = enc(["<|im_start|>system\n",
                  "convert the provided text to speech reference to the following:\n\nText:\n",
                  prepared, "\n\nSpeech:\n"])
    return prefix, enc(user)


def grid_of(prefix, suffix, ref_codes):
    R = 0 if ref_codes is None else ref_codes.shape[2]
    T = len(prefix) + R + len(suffix)
    grid = torch.zeros(1, NCB + 1, T, dtype=torch.long)
    grid[0, 0, :len(prefix)] = torch.tensor(prefix)
    grid[0, 0, len(prefix) + R:] = torch.tensor(suffix, dtype=torch.long)
    if R:
        grid[0, 0, len(prefix):len(prefix) + R] = SEM_BEGIN + ref_codes[0, 0]
        grid[0, 1:, len(prefix):len(prefix) + R] = ref_codes[0]
    return grid


def write(name, cfg, seed):
    # Weights are redrawn until every greedy choice wins by more than 1e-3, so float32 and
    # float64 agree on each argmax.
    while True:
        if write_once(name, cfg, seed):
            return
        seed += 1000


def write_once(name, cfg, seed):
    g = torch.Generator().manual_seed(seed)
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    W = weights(cfg, g)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    sio.save_safetensors(os.path.join(folder, "model.safetensors"),
                         {"model." + k: v for k, v in W.items()})
    T = 12
    grid = make_grid(g, T + 1)
    prompt = grid[..., :T]
    codes = torch.randint(0, CODEBOOK, (NCB,), generator=g)
    E = {"grid": grid.to(torch.int32), "fast_codes": codes.to(torch.int32)}
    if cfg.get("slow_backbone") == "falcon_h1":
        x, logits, hidden, _ = falcon_slow(W, cfg, grid, [T + 1])
        _, _, _, states = falcon_slow(W, cfg, prompt, [T])
        E["conv_state0"], E["ssm_state0"] = states[0][0], states[0][1]
    else:
        x, logits, hidden = transformer_slow(W, cfg, grid)
    E["embedding"], E["logits"], E["hidden"] = x, logits, hidden
    E["fast_logits"] = fast_stage(W, cfg, hidden[:, T - 1:T], codes)
    E["greedy_frames"], margin = greedy_frames(W, cfg, prompt, 4)
    if margin <= 1e-3:
        return False
    C = write_codec(folder, cfg, seed)
    E.update({k: v for k, v in C.items() if k != "_W"})
    CW = C["_W"]
    data, tconfig = tokenizer_files()
    ref = bpe.Reference(data)
    plain = prompt_ids(ref, TEXT, None)
    cloned = prompt_ids(ref, TEXT, REF_TEXT)
    frames, m1 = greedy_frames(W, cfg, grid_of(*plain, None), 3)
    ref_grid = grid_of(*cloned, C["codec_codes"].long())
    ref_frames, m2 = greedy_frames(W, cfg, ref_grid, 2)
    if min(m1, m2) <= 1e-3:
        return False
    E["voice_frames"], E["voice_ref_frames"] = frames, ref_frames
    E["voice_waveform"] = decoder(CW, quantizer_decode(CW, cfg, frames.long()))[0, :, 0]
    E["voice_ref_waveform"] = decoder(CW, quantizer_decode(CW, cfg, ref_frames.long()))[0, :, 0]
    E["voice_ref_grid"] = ref_grid.to(torch.int32)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(tconfig, f)
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump({"text": TEXT, "ref_text": REF_TEXT, "plain_prefix": plain[0], "clone_prefix": cloned[0],
                   "clone_suffix": cloned[1]}, f)
    sio.save_safetensors(os.path.join(folder, "expected.safetensors"), E)
    return True


def write_precision(name, seed, quantization=None):
    """The arktts voice with 4-bit weights (affine, groups of 32; embeddings and layers whose
    width the group does not divide stay dense) or with bfloat16 weights, beside the arktts
    codec and tokenizer. The expected outputs come from the dequantized or rounded weights."""
    cfg = dict(VARIANTS["arktts"])
    if quantization:
        cfg["quantization"] = quantization
    g = torch.Generator().manual_seed(seed)
    W = weights(cfg, g)
    stored, used = {}, {}
    for k, v in W.items():
        name2 = k[:-len(".weight")]
        if quantization and k.endswith(".weight") and v.dim() == 2 and "embeddings" not in k \
                and v.shape[1] % quantization["group_size"] == 0:
            gs, bits = quantization["group_size"], quantization["bits"]
            wq, sc, bi = mlx_quant.quantize(v.numpy().astype(np.float32), gs, bits)
            stored[k] = wq
            stored[name2 + ".scales"] = torch.from_numpy(sc.astype(np.float32))
            stored[name2 + ".biases"] = torch.from_numpy(bi.astype(np.float32))
            used[k] = torch.from_numpy(mlx_quant.dequantize(wq, sc, bi, gs, bits).astype(np.float64))
        elif quantization:
            stored[k], used[k] = v, v
        else:
            stored[k], used[k] = v.to(torch.float32).to(torch.bfloat16), bf16(v)
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    for f in ("codec.safetensors", "tokenizer.json", "tokenizer_config.json"):
        with open(os.path.join(OUT, "arktts", f), "rb") as src, open(os.path.join(folder, f), "wb") as dst:
            dst.write(src.read())
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    sio.save_safetensors(os.path.join(folder, "model.safetensors"),
                         {"model." + k: v for k, v in stored.items()})
    T = 12
    grid = make_grid(g, T)
    codes = torch.randint(0, CODEBOOK, (NCB,), generator=g)
    x, logits, hidden = transformer_slow(used, cfg, grid)
    E = {"grid": grid.to(torch.int32), "fast_codes": codes.to(torch.int32), "embedding": x,
         "logits": logits, "hidden": hidden,
         "fast_logits": fast_stage(used, cfg, hidden[:, T - 1:T], codes)}
    sio.save_safetensors(os.path.join(folder, "expected.safetensors"), E)


if __name__ == "__main__":
    OUT = sys.argv[1]
    for i, (name, cfg) in enumerate(VARIANTS.items()):
        write(name, cfg, 100 + i)
    write_precision("arktts_q4", 300, {"group_size": 32, "bits": 4})
    write_precision("arktts_bf16", 301)
