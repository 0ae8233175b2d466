#!/usr/bin/env python3
# Plain-torch reference of the two VoxCPM voices at tiny sizes, from their equations: LongRoPE
# tables, the MiniCPM stack, the local encoder, time embeddings, the local DiT, the warped grid
# and the guided Euler solve, the causal audio VAE with its sample-rate conditioning, and whole
# generations with given flow noise. Writes model folders in the real layouts (the VAE in the
# sequential weight-norm naming and in the converted one) and their expected outputs.
import copy
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import mlx_quant  # noqa: E402
import speech_reference_io as sio  # noqa: E402
from lm_reference import attend, causal, rms, split_heads  # noqa: E402

OUT = sys.argv[1]
sio.CODES[np.dtype("uint32")] = "U32"
torch.manual_seed(82)
np.random.seed(82)
D64 = torch.float64

H, LAYERS, HEADS, KV, HD, FFN, VOCAB = 64, 2, 4, 2, 16, 128, 600
EH, EFFN, EHEADS, ELAYERS = 32, 64, 2, 2
P, FEAT, FSQ_LATENT, FSQ_SCALE, RES_LAYERS = 2, 8, 16, 9, 1
ORIG, MAXPOS = 32, 64
EPS, THETA = 1e-5, 10000.0
SCALE_EMB, SCALE_DEPTH = 12, 1.4
LONG = [1.0 + 0.25 * i for i in range(HD // 2)]
SHORT = [1.0 + 0.05 * i for i in range(HD // 2)]

# ---- the "▁" BPE tokenizer with byte fallback --------------------------------------------------

MARK = "\u2581"
LETTERS = list("abcdefghijklmnopqrstuvwxyz") + [MARK, ",", "."]
MERGES = [(MARK, "t"), ("h", "e"), (MARK + "t", "he"), ("i", "n"), (MARK, "s"), ("e", "r"),
          ("a", "l"), ("o", "u"), ("中", "国"), (MARK, "中国"), ("你", "好"), (MARK, "你好")]
CJK = ["中", "国", "你", "好", "人"]


def tokenizer_vocab():
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    while len(vocab) < 101:
        vocab["<reserved_%d>" % len(vocab)] = len(vocab)
    for t in ["<|audio_start|>", "<|audio_end|>", "<|ref_audio_start|>", "<|ref_audio_end|>"]:
        vocab[t] = len(vocab)
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in LETTERS + CJK:
        vocab[c] = len(vocab)
    for a, b in MERGES:
        vocab[a + b] = len(vocab)
    vocab[MARK + "中a"] = len(vocab)  # mixes an ideograph with a letter
    vocab["人国"] = len(vocab)
    while len(vocab) < VOCAB:
        vocab["<extra_%d>" % len(vocab)] = len(vocab)
    return vocab


TOKENS = tokenizer_vocab()


def bpe(text):
    symbols = list(MARK + text.replace(" ", MARK))
    ranks = {pair: i for i, pair in enumerate(MERGES)}
    while len(symbols) > 1:
        best = min(range(len(symbols) - 1), key=lambda i: ranks.get((symbols[i], symbols[i + 1]), 1 << 30))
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
        if s in TOKENS:
            ids.append(TOKENS[s])
        else:
            ids.extend(TOKENS["<0x%02X>" % b] for b in s.encode("utf-8"))
    return ids


def encode(text, eos=False):
    return [1] + bpe(text) + ([2] if eos else [])


def write_tokenizer(folder, eos=False):
    specials = ["<unk>", "<s>", "</s>", "<|audio_start|>", "<|audio_end|>", "<|ref_audio_start|>",
                "<|ref_audio_end|>"]
    added = [{"id": TOKENS[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in specials]
    data = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
            "normalizer": {"type": "Sequence", "normalizers": [
                {"type": "Prepend", "prepend": MARK},
                {"type": "Replace", "pattern": {"String": " "}, "content": MARK}]},
            "pre_tokenizer": None, "post_processor": None,
            "decoder": {"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": MARK}, "content": " "},
                {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>",
                      "continuing_subword_prefix": None, "end_of_word_suffix": None,
                      "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                      "vocab": TOKENS, "merges": [a + " " + b for a, b in MERGES]}}
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "LlamaTokenizer", "add_bos_token": True, "add_eos_token": eos,
                   "bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>"}, f)


# ---- weights -------------------------------------------------------------------------------------


def rnd(*shape, scale=0.1):
    return torch.randn(*shape, dtype=D64) * scale


def linear(W, prefix, i, o, bias=True):
    W[prefix + ".weight"] = rnd(o, i, scale=i ** -0.5)
    if bias:
        W[prefix + ".bias"] = rnd(o)


def stack_weights(W, prefix, hidden, layers, heads, ffn, vocab):
    hd = hidden // heads
    if vocab:
        W[prefix + ".embed_tokens.weight"] = rnd(vocab, hidden, scale=1.0)
    for n in range(layers):
        p = "%s.layers.%d." % (prefix, n)
        linear(W, p + "self_attn.q_proj", hidden, heads * hd, False)
        linear(W, p + "self_attn.k_proj", hidden, KV * hd, False)
        linear(W, p + "self_attn.v_proj", hidden, KV * hd, False)
        linear(W, p + "self_attn.o_proj", heads * hd, hidden, False)
        linear(W, p + "mlp.gate_proj", hidden, ffn, False)
        linear(W, p + "mlp.up_proj", hidden, ffn, False)
        linear(W, p + "mlp.down_proj", ffn, hidden, False)
        W[p + "input_layernorm.weight"] = 1.0 + rnd(hidden)
        W[p + "post_attention_layernorm.weight"] = 1.0 + rnd(hidden)
    W[prefix + ".norm.weight"] = 1.0 + rnd(hidden)
    inv = 1.0 / (THETA ** (torch.arange(hd // 2, dtype=D64) / (hd // 2)))
    W[prefix + ".rope.inv_freq"] = inv
    W[prefix + ".rope.long_factor"] = torch.tensor(LONG, dtype=D64)
    W[prefix + ".rope.short_factor"] = torch.tensor(SHORT, dtype=D64)


# ---- the networks --------------------------------------------------------------------------------


def rope_tables(prefix, W, positions, hd):
    n = max(positions) + 1
    factors = W[prefix + ".rope.long_factor"] if n > ORIG else W[prefix + ".rope.short_factor"]
    scale = MAXPOS / ORIG
    sf = math.sqrt(1 + math.log(scale) / math.log(ORIG)) if scale > 1 else 1.0
    t = torch.arange(n, dtype=D64)
    freqs = t[:, None] * (1.0 / factors)[None, :] * W[prefix + ".rope.inv_freq"][None, :]
    emb = torch.cat([freqs, freqs], -1)
    idx = torch.tensor(positions)
    return emb.cos()[idx] * sf, emb.sin()[idx] * sf


def half_rotate(x):
    h = x.shape[-1] // 2
    return torch.cat([-x[..., h:], x[..., :h]], -1)


def stack(W, prefix, x, layers, heads, use_mup, causal_on, memory=None, rope_on=True):
    """x [B, L, hidden]; memory: per layer (k, v) [B, S, KV, hd]."""
    B, L, hidden = x.shape
    hd = hidden // heads
    offset = memory[0][0].shape[1] if memory else 0
    cos = sin = None
    if rope_on:
        cos, sin = rope_tables(prefix, W, list(range(offset, offset + L)), hd)
        cos, sin = cos[None, :, None, :], sin[None, :, None, :]
    s = SCALE_DEPTH / math.sqrt(layers) if use_mup else 1.0
    h = x
    out_mem = []
    for n in range(layers):
        p = "%s.layers.%d." % (prefix, n)
        a = rms(h, W[p + "input_layernorm.weight"], EPS)
        q = (a @ W[p + "self_attn.q_proj.weight"].T).reshape(B, L, heads, hd)
        k = (a @ W[p + "self_attn.k_proj.weight"].T).reshape(B, L, KV, hd)
        v = (a @ W[p + "self_attn.v_proj.weight"].T).reshape(B, L, KV, hd)
        if rope_on:
            q = q * cos + half_rotate(q) * sin
            k = k * cos + half_rotate(k) * sin
        if memory:
            k = torch.cat([memory[n][0], k], 1)
            v = torch.cat([memory[n][1], v], 1)
        out_mem.append((k, v))
        S = k.shape[1]
        allowed = (causal(S)[S - L:] if (causal_on and L > 1) else torch.ones(L, S, dtype=torch.bool))
        o = attend(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), hd ** -0.5, allowed)
        o = o.transpose(1, 2).reshape(B, L, heads * hd) @ W[p + "self_attn.o_proj.weight"].T
        h = h + o * s
        m = rms(h, W[p + "post_attention_layernorm.weight"], EPS)
        f = (F.silu(m @ W[p + "mlp.gate_proj.weight"].T) * (m @ W[p + "mlp.up_proj.weight"].T)) @ W[p + "mlp.down_proj.weight"].T
        h = h + f * s
    return rms(h, W[prefix + ".norm.weight"], EPS), out_mem


def lin(W, prefix, x):
    y = x @ W[prefix + ".weight"].T
    if prefix + ".bias" in W:
        y = y + W[prefix + ".bias"]
    return y


def loc_enc(W, x, use_mup):
    B, T_, P_, _ = x.shape
    h = lin(W, "feat_encoder.in_proj", x)
    s = W["feat_encoder.special_token"].expand(B, T_, 1, EH)
    seq = torch.cat([s, h], 2).reshape(B * T_, P_ + 1, EH)
    out, _ = stack(W, "feat_encoder.encoder", seq, ELAYERS, EHEADS, use_mup, False)
    return out[:, 0, :].reshape(B, T_, EH)


def fsq(W, x):
    h = torch.tanh(lin(W, "fsq_layer.in_proj", x))
    return lin(W, "fsq_layer.out_proj", torch.round(h * FSQ_SCALE) / FSQ_SCALE)


def sinusoidal(t, dim, scale):
    half = dim // 2
    s = np.float32(-9.2103405) / np.float32(half - 1)
    freqs = torch.exp(torch.arange(half, dtype=torch.float32) * float(s)).to(D64)
    e = (scale * t[:, None]) * freqs[None, :]
    return torch.cat([e.sin(), e.cos()], -1)


def time_mlp(W, prefix, x):
    return lin(W, prefix + ".linear_2", F.silu(lin(W, prefix + ".linear_1", x)))


def dit(W, x, mu, t, cond, dt, tokens, use_mup):
    e = "feat_decoder.estimator"
    xh = lin(W, e + ".in_proj", x.transpose(1, 2))
    ch = lin(W, e + ".cond_proj", cond.transpose(1, 2))
    temb = time_mlp(W, e + ".time_mlp", sinusoidal(t, EH, 1000.0)) + time_mlp(W, e + ".delta_time_mlp", sinusoidal(dt, EH, 1000.0))
    B = x.shape[0]
    lead = torch.cat([mu.reshape(B, -1, EH), temb[:, None]], 1) if tokens else (mu + temb)[:, None]
    seq = torch.cat([lead, ch, xh], 1)
    h, _ = stack(W, e + ".decoder", seq, ELAYERS, EHEADS, use_mup, False)
    return lin(W, e + ".out_proj", h[:, lead.shape[1] + ch.shape[1]:]).transpose(1, 2)


def grid(n):
    g = torch.linspace(1.0, 0.0, n + 1, dtype=torch.float32)
    return (g + (torch.cos(g * np.float32(1.5707963)) - 1 + g)).to(D64)


def solve(W, noise, g, mu, cond, cfg, tokens, mean_mode, use_mup):
    N = g.shape[0]
    if N == 1:
        return noise
    t, dt = float(g[0]), float(g[0] - g[1])
    zero_steps = max(1, int(np.float32(N) * np.float32(0.04)))
    x = noise
    B = noise.shape[0]
    for step in range(1, N):
        if step <= zero_steps:
            v = torch.zeros_like(x)
        else:
            out = dit(W, torch.cat([x, x]), torch.cat([mu, torch.zeros_like(mu)]),
                      torch.full((2 * B,), t, dtype=D64), torch.cat([cond, cond]),
                      torch.full((2 * B,), dt if mean_mode else 0.0, dtype=D64), tokens, use_mup)
            vc, vu = out[:B], out[B:]
            p, q = vc.reshape(B, -1), vu.reshape(B, -1)
            s = ((p * q).sum(1, keepdim=True) / ((q * q).sum(1, keepdim=True) + 1e-8)).reshape(B, 1, 1)
            v = vu * s + cfg * (vc - vu * s)
        x = x - dt * v
        t = t - dt
        if step < N - 1:
            dt = t - float(g[step + 1])
    return x


# ---- the audio VAE, in module naming with torch layouts -----------------------------------------


def snake(x, alpha):  # x [B, C, T], alpha [1, C, 1]
    return x + (1.0 / (alpha + 1e-9)) * torch.sin(alpha * x) ** 2


def cconv(W, p, x, stride=1, dilation=1, groups=1, pad=0):
    if pad:
        x = F.pad(x, (2 * pad, 0))
    return F.conv1d(x, W[p + ".conv.weight"], W.get(p + ".conv.bias"), stride=stride, dilation=dilation, groups=groups)


def ctconv(W, p, x, s, built_op):
    y = F.conv_transpose1d(x, W[p + ".conv.weight"], W[p + ".conv.bias"], stride=s, output_padding=built_op)
    drop = 2 * ((s + 1) // 2) - s % 2
    return y[..., :-drop] if drop > 0 else y


def res_unit(W, p, x, dil, groups):
    y = cconv(W, p + ".conv1", snake(x, W[p + ".snake1.alpha"]), dilation=dil, groups=groups, pad=3 * dil)
    return x + cconv(W, p + ".conv2", snake(y, W[p + ".snake2.alpha"]))


def vae_weights(W, cfg):
    e, enc_rates, lat, d, dec_rates = cfg["encoder_dim"], cfg["encoder_rates"], cfg["latent_dim"], cfg["decoder_dim"], cfg["decoder_rates"]

    def conv(p, i, o, k, groups=1, bias=True):
        W[p + ".conv.weight"] = rnd(o, i // groups, k, scale=(i // groups * k) ** -0.5)
        if bias:
            W[p + ".conv.bias"] = rnd(o)

    def snake_w(p, c):
        W[p + ".alpha"] = 1.0 + 0.2 * torch.rand(1, c, 1, dtype=D64)

    def res(p, c):
        snake_w(p + ".snake1", c)
        conv(p + ".conv1", c, c, 7, groups=c)
        snake_w(p + ".snake2", c)
        conv(p + ".conv2", c, c, 1)

    conv("encoder.conv_in", 1, e, 7)
    c = e
    for j, s in enumerate(enc_rates):
        for r in range(3):
            res("encoder.blocks.%d.res%d" % (j, r + 1), c)
        snake_w("encoder.blocks.%d.snake" % j, c)
        conv("encoder.blocks.%d.conv" % j, c, 2 * c, 2 * s)
        c *= 2
    conv("encoder.fc_mu", c, lat, 3)
    conv("decoder.conv_in.layers.0", lat, lat, 7, groups=lat)
    conv("decoder.conv_in.layers.1", lat, d, 1)
    for i, s in enumerate(dec_rates):
        a, b = d >> i, d >> (i + 1)
        snake_w("decoder.blocks.%d.snake" % i, a)
        W["decoder.blocks.%d.conv_t.conv.weight" % i] = rnd(a, b, 2 * s, scale=(a * 2) ** -0.5)
        W["decoder.blocks.%d.conv_t.conv.bias" % i] = rnd(b)
        for r in range(3):
            res("decoder.blocks.%d.res%d" % (i, r + 1), b)
        if cfg.get("sr_bin_boundaries"):
            bins = len(cfg["sr_bin_boundaries"]) + 1
            W["decoder.srCondLayers.%d.scale_embed.weight" % i] = 1.0 + rnd(bins, a)
            W["decoder.srCondLayers.%d.bias_embed.weight" % i] = rnd(bins, a)
    last = d >> len(dec_rates)
    snake_w("decoder.snake_out", last)
    conv("decoder.conv_out", last, 1, 7)


def vae_encode(W, cfg, audio):  # audio [B, T] -> [B, frames, latent]
    hop = math.prod(cfg["encoder_rates"])
    pad = (hop - audio.shape[1] % hop) % hop
    x = F.pad(audio, (0, pad))[:, None, :]
    x = cconv(W, "encoder.conv_in", x, pad=3)
    c = cfg["encoder_dim"]
    for j, s in enumerate(cfg["encoder_rates"]):
        for r, dil in enumerate([1, 3, 9]):
            x = res_unit(W, "encoder.blocks.%d.res%d" % (j, r + 1), x, dil, c)
        x = cconv(W, "encoder.blocks.%d.conv" % j, snake(x, W["encoder.blocks.%d.snake.alpha" % j]), stride=s, pad=(s + 1) // 2)
        c *= 2
    return cconv(W, "encoder.fc_mu", x, pad=1).transpose(1, 2)


def vae_decode(W, cfg, z, out_rate, op):
    x = z.transpose(1, 2)
    lat = cfg["latent_dim"]
    x = cconv(W, "decoder.conv_in.layers.0", x, groups=lat, pad=3)
    x = cconv(W, "decoder.conv_in.layers.1", x)
    bounds = cfg.get("sr_bin_boundaries")
    k = sum(1 for b in bounds if out_rate >= b) if bounds else None
    d = cfg["decoder_dim"]
    for i, s in enumerate(cfg["decoder_rates"]):
        if k is not None:
            x = x * W["decoder.srCondLayers.%d.scale_embed.weight" % i][k][None, :, None] + W["decoder.srCondLayers.%d.bias_embed.weight" % i][k][None, :, None]
        x = ctconv(W, "decoder.blocks.%d.conv_t" % i, snake(x, W["decoder.blocks.%d.snake.alpha" % i]), s, s % 2 if op else 0)
        for r, dil in enumerate([1, 3, 9]):
            x = res_unit(W, "decoder.blocks.%d.res%d" % (i, r + 1), x, dil, d >> (i + 1))
    x = cconv(W, "decoder.conv_out", snake(x, W["decoder.snake_out.alpha"]), pad=3)
    return torch.tanh(x)[:, 0, :]


def converted_name(n):
    for suffix in (".conv.weight", ".conv.bias"):
        if n.endswith(suffix):
            return n[: -len(suffix)] + suffix[5:]
    return n


def sequential_name(n, K):
    parts = converted_name(n).split(".")
    if parts[0] == "encoder" and parts[1] == "conv_in":
        head, rest = ["encoder", "block", "0"], parts[2:]
    elif parts[0] == "encoder" and parts[1] == "blocks":
        head, rest = ["encoder", "block", str(int(parts[2]) + 1)], parts[3:]
    elif parts[0] == "decoder" and parts[1] == "conv_in":
        head, rest = ["decoder", "model", parts[3]], parts[4:]
    elif parts[0] == "decoder" and parts[1] == "blocks":
        head, rest = ["decoder", "model", str(int(parts[2]) + 2)], parts[3:]
    elif parts[:2] == ["decoder", "snake_out"]:
        head, rest = ["decoder", "model", str(K + 2)], parts[2:]
    elif parts[:2] == ["decoder", "conv_out"]:
        head, rest = ["decoder", "model", str(K + 3)], parts[2:]
    elif parts[:2] == ["decoder", "srCondLayers"]:
        head, rest = ["decoder", "sr_cond_model", str(int(parts[2]) + 2)], parts[3:]
    else:
        return converted_name(n)
    enc = {"res1": 0, "res2": 1, "res3": 2, "snake": 3, "conv": 4}
    dec = {"snake": 0, "conv_t": 1, "res1": 2, "res2": 3, "res3": 4}
    unit = {"snake1": 0, "conv1": 1, "snake2": 2, "conv2": 3}
    out = list(head)
    for i, p in enumerate(rest):
        table = enc if head[0] == "encoder" and head[1] == "block" and i == 0 and head[2] != "0" else \
            dec if head[0] == "decoder" and i == 0 and head[1] == "model" and 2 <= int(head[2]) < K + 2 else \
            unit if i == 1 and (p in unit) else None
        if table is not None and p in table and not (i == len(rest) - 1):
            out += ["block", str(table[p])]
        else:
            out.append(p)
    return ".".join(out)


def sequential_vae(W, K, boundaries_key):
    """Module-named VAE weights -> the reference checkpoint's names with weight norm."""
    out = {}
    for n, v in W.items():
        if n == "decoder.srBoundaries":
            out[boundaries_key] = v
            continue
        s = sequential_name(n, K)
        if s.endswith(".weight") and v.dim() == 3:
            # Any direction along W with g = |W| per output row fuses back to W.
            norm = v.reshape(v.shape[0], -1).norm(dim=1).reshape(-1, 1, 1)
            out[s[:-7] + ".weight_g"] = norm
            out[s[:-7] + ".weight_v"] = v * (torch.rand(v.shape[0], 1, 1, dtype=D64) + 0.5)
        elif s.endswith(".alpha"):
            out[s] = v
        else:
            out[s] = v
    out["encoder.fc_logvar.weight_v"] = rnd(2, 2, 3)
    out["encoder.fc_logvar.weight_g"] = rnd(2, 1, 1)
    return out


def f32(d):
    return {k: (v.to(torch.float32) if v.dtype == D64 else v) for k, v in d.items()}


def write_folder(name, config, weights, eos=False, files=None):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    if config is not None:
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
    write_tokenizer(folder, eos)
    if files is None:
        sio.save_safetensors(os.path.join(folder, "model.safetensors"), f32(weights))
    else:
        for fname, part in files.items():
            sio.save_safetensors(os.path.join(folder, fname), f32(part))
    return folder


EXPECTED = {}


def expect(key, value):
    EXPECTED[key] = value.detach().to(torch.float32) if hasattr(value, "detach") else torch.tensor(value)


# ---- VoxCPM --------------------------------------------------------------------------------------

LM_CFG = {"hidden_size": H, "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "num_key_value_heads": KV,
          "intermediate_size": FFN, "vocab_size": VOCAB, "rms_norm_eps": EPS, "rope_theta": THETA,
          "scale_emb": SCALE_EMB, "scale_depth": SCALE_DEPTH, "max_position_embeddings": MAXPOS,
          "use_mup": False,
          "rope_scaling": {"type": "longrope", "long_factor": LONG, "short_factor": SHORT,
                           "original_max_position_embeddings": ORIG}}
V1_VAE = {"encoder_dim": 4, "encoder_rates": [2, 3], "latent_dim": FEAT, "decoder_dim": 32, "decoder_rates": [3, 2],
          "sample_rate": 16000}
V1_CFG = {"architecture": "voxcpm", "lm_config": LM_CFG,
          "encoder_config": {"hidden_dim": EH, "ffn_dim": EFFN, "num_heads": EHEADS, "num_layers": ELAYERS},
          "dit_config": {"hidden_dim": EH, "ffn_dim": EFFN, "num_heads": EHEADS, "num_layers": ELAYERS,
                         "cfm_config": {"sigma_min": 1e-6, "solver": "euler", "t_scheduler": "log-norm", "inference_cfg_rate": 2.0}},
          "audio_vae_config": V1_VAE, "patch_size": P, "feat_dim": FEAT,
          "scalar_quantization_latent_dim": FSQ_LATENT, "scalar_quantization_scale": FSQ_SCALE,
          "residual_lm_num_layers": RES_LAYERS, "max_length": 60}


def model_weights(v2):
    W = {}
    stack_weights(W, "base_lm", H, LAYERS, HEADS, FFN, VOCAB)
    stack_weights(W, "residual_lm", H, RES_LAYERS, HEADS, FFN, 0)
    W["feat_encoder.special_token"] = rnd(1, 1, 1, EH, scale=1.0)
    linear(W, "feat_encoder.in_proj", FEAT, EH)
    stack_weights(W, "feat_encoder.encoder", EH, ELAYERS, EHEADS, EFFN, 0)
    e = "feat_decoder.estimator"
    linear(W, e + ".in_proj", FEAT, EH)
    linear(W, e + ".cond_proj", FEAT, EH)
    linear(W, e + ".out_proj", EH, FEAT)
    for m in ("time_mlp", "delta_time_mlp"):
        linear(W, e + "." + m + ".linear_1", EH, EH)
        linear(W, e + "." + m + ".linear_2", EH, EH)
    stack_weights(W, e + ".decoder", EH, ELAYERS, EHEADS, EFFN, 0)
    half = EH // 2
    W[e + ".time_embeddings.freqs"] = torch.exp(torch.arange(half, dtype=torch.float32) * float(np.float32(-9.2103405) / np.float32(half - 1))).to(D64)
    linear(W, "fsq_layer.in_proj", H, FSQ_LATENT)
    linear(W, "fsq_layer.out_proj", FSQ_LATENT, H)
    linear(W, "enc_to_lm_proj", EH, H)
    linear(W, "lm_to_dit_proj", H, EH)
    linear(W, "res_to_dit_proj", H, EH)
    if v2:
        linear(W, "fusion_concat_proj", 2 * H, H)
    # The stop head always favours "stop": the minimum patch counts decide the length.
    W["stop_proj.weight"] = torch.zeros(H, H, dtype=D64)
    W["stop_proj.bias"] = torch.full((H,), 1.0, dtype=D64)
    W["stop_head.weight"] = torch.cat([torch.full((1, H), -0.1, dtype=D64), torch.full((1, H), 0.1, dtype=D64)])
    return W


def generate(W, vae_cfg, ids, ref, v2, noises, out_rate, op, use_mup):
    s = (float(SCALE_EMB) if use_mup else 1.0) if v2 else (1.0 if use_mup else float(SCALE_EMB))
    emb = W["base_lm.embed_tokens.weight"]
    n = len(ids)
    if ref is not None:
        T_ = ref.shape[0]
        if v2:
            tokens = [103] + [0] * T_ + [104] + ids
            feats = torch.cat([torch.zeros(1, P, FEAT, dtype=D64), ref, torch.zeros(1, P, FEAT, dtype=D64), torch.zeros(n, P, FEAT, dtype=D64)])
            tmask = torch.tensor([1.0] + [0.0] * T_ + [1.0] + [1.0] * n, dtype=D64)
        else:
            tokens = ids + [0] * T_
            feats = torch.cat([torch.zeros(n, P, FEAT, dtype=D64), ref])
            tmask = torch.tensor([1.0] * n + [0.0] * T_, dtype=D64)
    else:
        tokens, feats, tmask = ids, torch.zeros(n, P, FEAT, dtype=D64), torch.ones(n, dtype=D64)
    S = len(tokens)
    tm, am = tmask.reshape(1, S, 1), (1 - tmask).reshape(1, S, 1)
    feats = feats[None]
    femb = lin(W, "enc_to_lm_proj", loc_enc(W, feats, use_mup))
    x = tm * emb[torch.tensor(tokens)][None] * s + am * femb
    cond = feats[:, -1]
    h, bmem = stack(W, "base_lm", x, LAYERS, HEADS, use_mup, True)
    if v2:
        mixed = fsq(W, h) * am + h * tm
        b = mixed[:, -1]
        rin = lin(W, "fusion_concat_proj", torch.cat([mixed, am * femb], -1))
    elif ref is not None:
        enc = fsq(W, h) * am + h * tm
        b = enc[:, -1]
        rin = enc + am * femb
    else:
        b = fsq(W, h[:, -1])
        rin = h
    rh, rmem = stack(W, "residual_lm", rin, RES_LAYERS, HEADS, use_mup, True)
    r = rh[:, -1]
    patches = []
    minimum = 3 if v2 else 6
    for i, z in enumerate(noises):
        if v2:
            mu = torch.cat([lin(W, "lm_to_dit_proj", b), lin(W, "res_to_dit_proj", r)], -1)
        else:
            mu = lin(W, "lm_to_dit_proj", b) + lin(W, "res_to_dit_proj", r)
        patch = solve(W, z, grid(3 if v2 else 4), mu, cond.transpose(1, 2), 2.0, v2, False, use_mup).transpose(1, 2)
        patches.append(patch)
        e = lin(W, "enc_to_lm_proj", loc_enc(W, patch[:, None], use_mup))
        logits = lin(W, "stop_head", F.silu(lin(W, "stop_proj", b)))
        if i >= minimum and int(logits.argmax(-1)) == 1:
            break
        bh, bmem = stack(W, "base_lm", e, LAYERS, HEADS, use_mup, True, bmem)
        b = fsq(W, bh[:, -1])
        if v2:
            rin = lin(W, "fusion_concat_proj", torch.cat([b[:, None], e], -1))
        else:
            rin = b[:, None] + e
        rh, rmem = stack(W, "residual_lm", rin, RES_LAYERS, HEADS, use_mup, True, rmem)
        r = rh[:, -1]
        cond = patch
    lat = torch.cat(patches, 1)
    return vae_decode(vae_part(W), vae_cfg, lat, out_rate, op).reshape(-1), len(patches)


def mlx_layout(name, v):
    """A converted checkpoint holds the array library's layouts already."""
    if name.endswith(".alpha"):
        return v.permute(0, 2, 1)
    if name.endswith("conv_t.conv.weight"):
        return v.permute(1, 2, 0)
    if name.endswith(".weight") and v.dim() == 3:
        return v.permute(0, 2, 1)
    return v


def vae_part(W):
    return {k[10:]: v for k, v in W.items() if k.startswith("audio_vae.")}


def checkpoint(W, K, boundaries_key="decoder._sr_boundaries", sequential=True):
    out = {k: v for k, v in W.items() if not k.startswith("audio_vae.")}
    vae = vae_part(W)
    named = sequential_vae(vae, K, boundaries_key) if sequential else {converted_name(k): mlx_layout(k, v) for k, v in vae.items()}
    out.update({"audio_vae." + k: v for k, v in named.items()})
    return out


W1 = model_weights(False)
vw = {}
vae_weights(vw, {**V1_VAE, "depthwise": True})
W1.update({"audio_vae." + k: v for k, v in vw.items()})
V1_TEXT = "the cat"
V1_REF_TEXT = "in our."
ids1 = encode(V1_TEXT) + [101]
ref_audio = torch.randn(30, dtype=D64) * 0.3
expect("v1_text_ids", torch.tensor(encode(V1_TEXT), dtype=torch.int32))
NOISE1 = torch.randn(12, 1, FEAT, P, dtype=D64)
expect("v1_noise", NOISE1)
wave, count = generate(W1, V1_VAE, ids1, None, False, list(NOISE1), 16000, True, False)
expect("v1_wave", wave)
expect("v1_patches", torch.tensor(count))
# The reference: padded at the start to whole patches of 2 · 6 samples, then encoded.
Wv = vae_part(W1)
F1 = P * 6
padded = F.pad(ref_audio, ((F1 - 30 % F1) % F1, 0))
ref_lat = vae_encode(Wv, V1_VAE, padded[None])[0]
ref_patches = ref_lat[: (ref_lat.shape[0] // P) * P].reshape(-1, P, FEAT)
expect("v1_ref_audio", ref_audio)
expect("v1_ref_patches", ref_patches)
ids1r = encode(V1_REF_TEXT + V1_TEXT) + [101]
wave_r, _ = generate(W1, V1_VAE, ids1r, ref_patches, False, list(NOISE1), 16000, True, False)
expect("v1_wave_ref", wave_r)

# Network pieces on the VoxCPM weights.
pos_lo, pos_hi = [0, 1, 5, 31], [0, 7, 40]
c, s_ = rope_tables("base_lm", W1, pos_lo, HD)
expect("rope_cos_short", c)
expect("rope_sin_short", s_)
c, s_ = rope_tables("base_lm", W1, pos_hi, HD)
expect("rope_cos_long", c)
expect("rope_sin_long", s_)
xs = torch.randn(1, 5, H, dtype=D64)
expect("stack_in", xs)
for mup in (True, False):
    tag = "mup" if mup else "plain"
    h5, mem = stack(W1, "base_lm", xs, LAYERS, HEADS, mup, True)
    expect("stack_prompt_" + tag, h5)
    x1 = torch.randn(1, 1, H, dtype=D64) if mup else EXPECTED_X1
    if mup:
        EXPECTED_X1 = x1
        expect("stack_step_in", x1)
    h1, _ = stack(W1, "base_lm", x1, LAYERS, HEADS, mup, True, mem)
    expect("stack_step_" + tag, h1)
xe = torch.randn(1, 3, P, FEAT, dtype=D64)
expect("locenc_in", xe)
expect("locenc_out", loc_enc(W1, xe, False))
tt = torch.tensor([0.3, 0.7], dtype=D64)
expect("sin_t", tt)
expect("sin_emb", sinusoidal(tt, EH, 1000.0))
dx, dmu, dcond = torch.randn(2, FEAT, P, dtype=D64), torch.randn(2, EH, dtype=D64), torch.randn(2, FEAT, P, dtype=D64)
dt_ = torch.tensor([0.1, 0.05], dtype=D64)
for k_, v_ in (("dit_x", dx), ("dit_mu", dmu), ("dit_cond", dcond), ("dit_dt", dt_)):
    expect(k_, v_)
expect("dit_summed", dit(W1, dx, dmu, tt, dcond, dt_, False, False))
expect("grid11", grid(10))
sn = torch.randn(1, FEAT, P, dtype=D64)
smu = torch.randn(1, EH, dtype=D64)
scond = torch.randn(1, FEAT, P, dtype=D64)
for k_, v_ in (("solve_noise", sn), ("solve_mu", smu), ("solve_cond", scond)):
    expect(k_, v_)
expect("solve11", solve(W1, sn, grid(10), smu, scond, 2.0, False, False, False))
expect("solve50", solve(W1, sn, grid(49), smu, scond, 2.0, False, False, False))
audio = torch.randn(2, 31, dtype=D64) * 0.3
expect("vae_audio", audio)
expect("vae_latents", vae_encode(Wv, V1_VAE, audio))
zl = torch.randn(1, 4, FEAT, dtype=D64)
expect("vae_z", zl)
expect("vae_samples", vae_decode(Wv, V1_VAE, zl, 16000, True))

K1 = len(V1_VAE["decoder_rates"])
ck1 = checkpoint(W1, K1)
write_folder("voxcpm", V1_CFG, ck1)
keys = sorted(ck1)
write_folder("voxcpm_shards", V1_CFG, None, files={
    "b.safetensors": {k: ck1[k] for k in keys[len(keys) // 2:]},
    "a.safetensors": {**{k: ck1[k] for k in keys[: len(keys) // 2]}, "stop_head.weight": torch.zeros(2, H, dtype=D64)},
    "c.SAFETENSORS": {"bogus": torch.zeros(1, dtype=D64)}})
# Both files hold the stop head: the later name wins, so the shards equal the single file.
write_folder("voxcpm_both", V1_CFG, None, files={"model.safetensors": ck1, "extra.safetensors": {"bogus": torch.zeros(1, dtype=D64)}})
write_folder("voxcpm_bf16", V1_CFG, None, files={"model.safetensors": {k: v.to(torch.bfloat16) for k, v in f32(ck1).items()}})
bf = {k: v.to(torch.float32).to(torch.bfloat16).to(D64) for k, v in W1.items()}
h5b, _ = stack(bf, "base_lm", xs, LAYERS, HEADS, False, True)
expect("stack_prompt_bf16", h5b)
write_folder("voxcpm_norope", V1_CFG, {k: v for k, v in ck1.items() if ".rope." not in k and "time_embeddings.freqs" not in k})
write_folder("voxcpm_novae", V1_CFG, {k: v for k, v in ck1.items() if not k.startswith("audio_vae.")})
write_folder("voxcpm_missing", V1_CFG, {k: v for k, v in ck1.items() if k != "fsq_layer.in_proj.bias"})
# Quantized: the base model's linears at 4 bits in groups of 32; layer 1's q_proj skipped.
qck, deq = dict(ck1), dict(W1)
skipped = "base_lm.layers.1.self_attn.q_proj"
for name in list(W1):
    if name.startswith("base_lm.layers.") and name.endswith("_proj.weight") and not name.startswith(skipped):
        wq, sc, bi = mlx_quant.quantize(W1[name].numpy(), 32, 4)
        stem = name[:-7]
        qck[name] = wq
        qck[stem + ".scales"] = torch.from_numpy(sc)
        qck[stem + ".biases"] = torch.from_numpy(bi)
        deq[name] = torch.from_numpy(mlx_quant.dequantize(wq, sc, bi, 32, 4)).to(D64)
qcfg = copy.deepcopy(V1_CFG)
qcfg["model_type"] = "voxcpm"
qcfg["quantization"] = {"group_size": 32, "bits": 4, skipped: False}
folder = os.path.join(OUT, "voxcpm_quant")
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "config.json"), "w") as f:
    json.dump(qcfg, f)
write_tokenizer(folder)
sio.save_safetensors(os.path.join(folder, "model.safetensors"),
                     {k: (v if isinstance(v, np.ndarray) else v.to(torch.float32)) for k, v in qck.items()})
h5q, _ = stack(deq, "base_lm", xs, LAYERS, HEADS, False, True)
expect("stack_prompt_quant", h5q)

# ---- VoxCPM2 -------------------------------------------------------------------------------------

V2_VAE = {"encoder_dim": 4, "encoder_rates": [2, 3], "latent_dim": FEAT, "decoder_dim": 32,
          "decoder_rates": [3, 2, 3], "depthwise": True, "sample_rate": 16000, "out_sample_rate": 48000,
          "use_noise_block": False, "sr_bin_boundaries": [20000, 30000, 40000], "cond_type": "scale_bias",
          "cond_dim": 4, "cond_out_layer": False}
LM2 = dict(LM_CFG)
LM2["use_mup"] = True
LM2 = {k: v for k, v in LM2.items() if k != "rope_scaling"}
LM2.update({"rope_scaling_type": "longrope", "rope_long_factor": LONG, "rope_short_factor": SHORT,
            "original_max_position_embeddings": ORIG})
V2_CFG = {"model_type": "voxcpm2", "lm_config": LM2,
          "encoder_config": {"hidden_dim": EH, "ffn_dim": EFFN, "num_heads": EHEADS, "num_layers": ELAYERS},
          "dit_config": {"hidden_dim": EH, "ffn_dim": EFFN, "num_heads": EHEADS, "num_layers": ELAYERS},
          "audio_vae_config": V2_VAE, "patch_size": P, "feat_dim": FEAT,
          "scalar_quantization_latent_dim": FSQ_LATENT, "scalar_quantization_scale": FSQ_SCALE,
          "residual_lm_num_layers": RES_LAYERS, "max_length": 60, "inference_timesteps": 3, "cfg_scale": 2.0}
W2 = model_weights(True)
vw2 = {}
vae_weights(vw2, V2_VAE)
vw2["decoder.srBoundaries"] = torch.tensor([20000, 30000, 40000], dtype=torch.int32)
W2.update({"audio_vae." + k: v for k, v in vw2.items()})
Wv2 = vae_part(W2)
V2_TEXT = "the 中国"
ids2 = bpe(V2_TEXT)
# "▁中国" splits into its two ideographs.
split = []
for i in ids2:
    tok = [t for t, j in TOKENS.items() if j == i][0]
    clean = tok.replace(MARK, "")
    if len(clean) >= 2 and all(0x4E00 <= ord(ch) <= 0x9FFF for ch in clean) and clean in TOKENS and all(ch in TOKENS for ch in clean):
        split += [TOKENS[ch] for ch in clean]
    else:
        split.append(i)
expect("v2_text_ids", torch.tensor(split, dtype=torch.int32))
NOISE2 = torch.randn(8, 1, FEAT, P, dtype=D64)
expect("v2_noise", NOISE2)
wave2, count2 = generate(W2, V2_VAE, split + [101], None, True, list(NOISE2), 48000, False, True)
expect("v2_wave", wave2)
expect("v2_patches", torch.tensor(count2))
ref2 = torch.randn(40, dtype=D64) * 0.3
F2 = P * 6
ref2p = F.pad(ref2, (0, (F2 - 40 % F2) % F2))
lat2 = vae_encode(Wv2, V2_VAE, ref2p[None])[0]
rp2 = lat2[: (lat2.shape[0] // P) * P].reshape(-1, P, FEAT)
expect("v2_ref_audio", ref2)
expect("v2_ref_patches", rp2)
wave2r, _ = generate(W2, V2_VAE, split + [101], rp2, True, list(NOISE2), 16000, False, True)
expect("v2_wave_ref_16k", wave2r)
dmu2 = torch.randn(2, 2 * EH, dtype=D64)
expect("dit_mu2", dmu2)
expect("dit_tokens", dit(W2, dx, dmu2, tt, dcond, dt_, True, True))
expect("vae2_z", zl)
expect("vae2_samples", vae_decode(Wv2, V2_VAE, zl, 48000, False))
expect("vae2_samples_20k", vae_decode(Wv2, V2_VAE, zl, 20000, False))

K2 = len(V2_VAE["decoder_rates"])
# VoxCPM2 checkpoints carry no rotary tables: the model computes them.
ck2 = {k: v for k, v in checkpoint(W2, K2).items() if ".rope." not in k}
write_folder("voxcpm2", V2_CFG, ck2)
cfg16 = copy.deepcopy(V2_CFG)
cfg16["audio_vae_config"]["out_sample_rate"] = 16000
write_folder("voxcpm2_16k", cfg16, ck2)
conv2 = {k: v for k, v in checkpoint(W2, K2, sequential=False).items() if ".rope." not in k}
conv2["audio_vae.decoder.srBoundaries"] = conv2.pop("audio_vae.decoder.srBoundaries")
write_folder("voxcpm2_converted", V2_CFG, conv2)
unknown = dict(ck2)
for i in range(12):
    unknown["zz_unknown.%02d" % (11 - i)] = torch.zeros(1, dtype=D64)
write_folder("voxcpm2_unknown", V2_CFG, unknown)
wrong = dict(ck2)
wrong["audio_vae.decoder._sr_boundaries"] = torch.tensor([20000, 30000], dtype=torch.int32)
write_folder("voxcpm2_bounds", V2_CFG, wrong)
write_folder("voxcpm2_missing", V2_CFG, {k: v for k, v in ck2.items() if k != "stop_head.weight"})
write_folder("voxcpm2_eos", V2_CFG, ck2, eos=True)
nocfg = write_folder("voxcpm2_noconfig", None, ck2)
notok = write_folder("voxcpm2_notok", V2_CFG, ck2)
os.remove(os.path.join(notok, "tokenizer.json"))

sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), EXPECTED)
