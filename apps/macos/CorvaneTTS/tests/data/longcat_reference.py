# Reference LongCat voice in plain torch (float64) and numpy, written from the voice's equations:
# the UMT5 encoder with per-block relative-position buckets, the adaptive-norm diffusion
# transformer with rotate-half positions, the waveform VAE with Snake, ELU and its two
# shortcuts, text cleaning and the duration estimate, the CFG and APG Euler samplers with an
# in-painted prompt, and the chunked decoder with its raised-cosine fade. It writes small model
# folders in the real layout (config.json, weights under "transformer.", "text_encoder.",
# "vae.", a unigram tokenizer.json) and the expected outputs.
#
#   longcat_reference.py OUTDIR
import copy
import json
import math
import os
import re
import shutil
import sys
import unicodedata

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import speech_reference_io as sio  # noqa: E402
import mlx_quant  # noqa: E402

sio.CODES[np.dtype("uint32")] = "U32"

OUT = sys.argv[1]
F32 = np.float32

# ---- configuration --------------------------------------------------------------------------

BASE = {
    "model_type": "longcat_audiodit",
    "dit_dim": 64, "dit_depth": 2, "dit_heads": 4, "dit_text_dim": 32, "latent_dim": 8,
    "latent_hop": 8, "sampling_rate": 24000, "max_wav_duration": 0.15, "repa_dit_layer": 1,
    "text_encoder_model": "acme/umt5-tiny",
    "vae_config": {"channels": 8, "c_mults": [1, 2], "strides": [2, 4], "latent_dim": 8,
                   "encoder_latent_dim": 16, "downsampling_ratio": 8, "sample_rate": 24000},
    "text_encoder_config": {"vocab_size": 300, "d_model": 32, "d_kv": 8, "d_ff": 48, "num_layers": 2,
                            "num_heads": 4, "relative_attention_num_buckets": 16,
                            "relative_attention_max_distance": 16},
}

DEFAULTS = {
    "dit_ff_mult": 4.0, "dit_bias": True, "dit_cross_attn": True, "dit_adaln_type": "global",
    "dit_adaln_use_text_cond": True, "dit_long_skip": True, "dit_text_conv": True, "dit_qk_norm": True,
    "dit_cross_attn_norm": False, "dit_eps": 1e-6, "dit_use_latent_condition": True,
    "text_add_embed": True, "text_norm_feat": True, "vae_scale": 0.71,
}
VAE_DEFAULTS = {"in_channels": 1, "use_snake": True, "downsample_shortcut": "averaging",
                "upsample_shortcut": "duplicating", "out_shortcut": "averaging", "in_shortcut": "duplicating",
                "final_tanh": False, "scale": 0.71}
TE_DEFAULTS = {"layer_norm_epsilon": 1e-6, "is_gated_act": True}


def resolved(cfg):
    c = dict(DEFAULTS)
    c.update({k: v for k, v in cfg.items() if k not in ("vae_config", "text_encoder_config")})
    v = dict(VAE_DEFAULTS)
    v.update(cfg["vae_config"])
    t = dict(TE_DEFAULTS)
    t.update(cfg["text_encoder_config"])
    c["vae"], c["te"] = v, t
    return c


def variant(**changes):
    cfg = copy.deepcopy(BASE)
    for k, v in changes.items():
        if k in ("vae_config", "text_encoder_config"):
            cfg[k].update(v)
        else:
            cfg[k] = v
    return cfg


# ---- tokenizer ------------------------------------------------------------------------------

PIECES = (["<pad>", "</s>", "<unk>", "\u2581"] + list("abcdefghijklmnopqrstuvwxyz0123456789.,!?'")
          + ["\u4e2d", "\u6587", "<extra_id_0>", "<s>"])


def tokenizer_json(pieces=PIECES):
    return {"version": "1.0", "model": {"type": "Unigram", "unk_id": 2,
                                        "vocab": [[p, 0.0 if i < 4 else -1.0] for i, p in enumerate(pieces)]}}


def encode_plain(text):
    ids = []
    for ch in "\u2581" + text.replace(" ", "\u2581"):
        ids += [PIECES.index(ch)] if ch in PIECES else [2] * len(ch.encode())
    return ids


def normalize_text(text):
    s = text.lower()
    s = re.sub("[\"\u2018\u2019]", " ", s)
    s = re.sub(r"\s+", " ", s)
    return s.strip()


def tokenize(text):
    ids, cut = [], 0
    for m in re.finditer(r"<(?:pad|s|unk)>|</s>|<extra_id_[0-9]+>", text):
        if m.group(0) not in PIECES:
            continue
        head = text[cut:m.start()].strip()
        if head:
            ids += encode_plain(head)
        ids.append(PIECES.index(m.group(0)))
        cut = m.end()
    rest = text[cut:].strip()
    if rest:
        ids += encode_plain(rest)
    return ids + [1]


def estimate_duration(text, maximum):
    letters = cjk = other = 0
    for ch in text:
        if ch.isspace():
            continue
        if 0x4E00 <= ord(ch) <= 0x9FFF:
            cjk += 1
        elif unicodedata.category(ch)[0] in "LM":
            letters += 1
        else:
            other += 1
    if letters >= cjk:
        letters += other
    else:
        cjk += other
    return min(0.082 * letters + 0.21 * cjk, maximum)


# ---- weights --------------------------------------------------------------------------------

def make_weights(cfg, seed):
    c = resolved(cfg)
    g = torch.Generator().manual_seed(seed)
    w = {}

    def rnd(name, *shape, scale=None):
        fan = shape[-1] if len(shape) > 1 else shape[0]
        s = scale if scale is not None else 1.0 / math.sqrt(fan)
        w[name] = (torch.randn(*shape, generator=g, dtype=torch.float32) * s).double()

    def lin(name, i, o, bias=True):
        rnd(name + ".weight", o, i)
        if bias:
            rnd(name + ".bias", o, scale=0.1)

    D, Dt, C = c["dit_dim"], c["dit_text_dim"], c["latent_dim"]
    FF = int(np.float32(c["dit_ff_mult"]) * np.float32(D))
    p = "transformer."
    lin(p + "time_embed.time_mlp.0", 256, D)
    lin(p + "time_embed.time_mlp.1", D, D)
    for e, i in (("input_embed", C), ("text_embed", Dt)):
        lin(p + e + ".proj.0", i, D)
        lin(p + e + ".proj.1", D, D)
    b = c["dit_bias"]
    for k in range(c["dit_depth"]):
        q = p + "blocks.%d." % k
        if c["dit_adaln_type"] == "global":
            rnd(q + "adaln_scale_shift", 6 * D, scale=0.1)
        else:
            lin(q + "adaln_mlp.mlp.0", D, 6 * D)
        attns = ["self_attn"] + (["cross_attn"] if c["dit_cross_attn"] else [])
        for a in attns:
            for n in ("to_q", "to_k", "to_v", "to_out"):
                lin(q + a + "." + n, D, D, b)
            if c["dit_qk_norm"]:
                w[q + a + ".q_norm.weight"] = 1 + 0.1 * torch.randn(D, generator=g, dtype=torch.float32).double()
                w[q + a + ".k_norm.weight"] = 1 + 0.1 * torch.randn(D, generator=g, dtype=torch.float32).double()
        if c["dit_cross_attn"] and c["dit_cross_attn_norm"]:
            for n in ("cross_attn_norm", "cross_attn_norm_c"):
                w[q + n + ".weight"] = 1 + 0.1 * torch.randn(D, generator=g, dtype=torch.float32).double()
                rnd(q + n + ".bias", D, scale=0.1)
        lin(q + "ffn.ff.0", D, FF, b)
        lin(q + "ffn.ff.1", FF, D, b)
    lin(p + "norm_out.linear", D, 2 * D)
    lin(p + "proj_out", D, C)
    if c["dit_adaln_type"] == "global":
        lin(p + "adaln_global_mlp.mlp.0", D, 6 * D)
    if c["dit_text_conv"]:
        for k in range(4):
            q = p + "text_conv_layer.%d." % k
            rnd(q + "dwconv_weight", D, 7, 1, scale=0.3)
            rnd(q + "dwconv_bias", D, scale=0.1)
            w[q + "norm.weight"] = 1 + 0.1 * torch.randn(D, generator=g, dtype=torch.float32).double()
            rnd(q + "norm.bias", D, scale=0.1)
            lin(q + "pwconv1", D, 2 * D, b)
            lin(q + "pwconv2", 2 * D, D, b)
            rnd(q + "grn.gamma", 1, 1, 2 * D, scale=0.3)
            rnd(q + "grn.beta", 1, 1, 2 * D, scale=0.1)
    if c["dit_use_latent_condition"]:
        lin(p + "latent_embed.proj.0", C, D)
        lin(p + "latent_embed.proj.1", D, D)
        lin(p + "latent_cond_embedder.proj.0", 2 * D, D)
        lin(p + "latent_cond_embedder.proj.1", D, D)

    t = c["te"]
    p = "text_encoder."
    d, H, dk, f = t["d_model"], t["num_heads"], t["d_kv"], t["d_ff"]
    rnd(p + "shared.weight", t["vocab_size"], d, scale=1.0)
    for k in range(t["num_layers"]):
        q = p + "block.%d." % k
        for n in ("q", "k", "v"):
            lin(q + "SelfAttention." + n, d, H * dk, False)
        lin(q + "SelfAttention.o", H * dk, d, False)
        rnd(q + "SelfAttention.relative_attention_bias.weight", t["relative_attention_num_buckets"], H, scale=0.5)
        for n in ("layer_norm_sa", "layer_norm_ff"):
            w[q + n + ".weight"] = 1 + 0.1 * torch.randn(d, generator=g, dtype=torch.float32).double()
        if t["is_gated_act"]:
            lin(q + "DenseReluDense.wi_0", d, f, False)
            lin(q + "DenseReluDense.wi_1", d, f, False)
        else:
            lin(q + "DenseReluDense.wi", d, f, False)
        lin(q + "DenseReluDense.wo", f, d, False)
    w[p + "final_layer_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=g, dtype=torch.float32).double()

    v = c["vae"]
    ladder = [v["channels"]] + [v["channels"] * m for m in v["c_mults"]]
    n = len(v["strides"])

    def act(name, ch):
        if v["use_snake"]:
            rnd(name + ".alpha", ch, scale=0.3)
            rnd(name + ".beta", ch, scale=0.3)

    def conv(name, i, o, k, bias=True):
        rnd(name + ".weight", o, k, i, scale=1.0 / math.sqrt(i * k))
        if bias:
            rnd(name + ".bias", o, scale=0.05)

    def res_unit(name, ch):
        act(name + ".layers.0", ch)
        conv(name + ".layers.1", ch, ch, 7)
        act(name + ".layers.2", ch)
        conv(name + ".layers.3", ch, ch, 1)

    p = "vae.encoder.layers."
    conv(p + "0", v["in_channels"], ladder[0], 7)
    for i in range(n):
        q = p + "%d.layers." % (i + 1)
        for j in range(3):
            res_unit(q + str(j), ladder[i])
        act(q + "3", ladder[i])
        conv(q + "4", ladder[i], ladder[i + 1], 2 * v["strides"][i])
    conv(p + str(n + 1), ladder[n], v["encoder_latent_dim"], 3)
    p = "vae.decoder.layers."
    conv(p + "0", v["latent_dim"], ladder[n], 7)
    for idx, i in enumerate(reversed(range(n))):
        q = p + "%d.layers." % (idx + 1)
        act(q + "0", ladder[i + 1])
        conv(q + "1", ladder[i + 1], ladder[i], 2 * v["strides"][i])
        for j in range(3):
            res_unit(q + str(j + 2), ladder[i])
    act(p + str(n + 1), ladder[0])
    conv(p + str(n + 2), ladder[0], v["in_channels"], 7, bias=False)
    return w


# ---- UMT5 encoder ---------------------------------------------------------------------------

def buckets(L, nb, md):
    half, exact = nb // 2, nb // 4
    den = math.log(md / exact)
    out = np.zeros((L, L), dtype=np.int32)
    for i in range(L):
        for j in range(L):
            r = j - i
            n = abs(r)
            if n < exact:
                b = n
            else:
                b = min(exact + int(math.log(n / exact) / den * (half - exact)), half - 1)
            if r > 0:
                b += half
            out[i, j] = b
    return out


def t5_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def gelu_exact(u):
    return 0.5 * u * (1 + torch.erf(u / math.sqrt(2)))


def umt5(w, c, ids, mask):
    t = c["te"]
    H, dk, eps = t["num_heads"], t["d_kv"], t["layer_norm_epsilon"]
    e = w["text_encoder.shared.weight"][ids]
    B, L, _ = e.shape
    table = torch.from_numpy(buckets(L, t["relative_attention_num_buckets"],
                                     t["relative_attention_max_distance"])).long()
    h = e
    for k in range(t["num_layers"]):
        p = "text_encoder.block.%d." % k
        x = t5_norm(h, w[p + "layer_norm_sa.weight"], eps)

        def proj(n, x=x):
            return (x @ w[p + "SelfAttention." + n + ".weight"].T).reshape(B, L, H, dk).transpose(1, 2)

        q, kk, v = proj("q"), proj("k"), proj("v")
        bias = w[p + "SelfAttention.relative_attention_bias.weight"][table].permute(2, 0, 1)[None]
        s = q @ kk.transpose(-1, -2) + bias
        if mask is not None:
            s = s + (1 - mask.double()).reshape(B, 1, 1, L) * -1e9
        a = torch.softmax(s, -1) @ v
        h = h + a.transpose(1, 2).reshape(B, L, H * dk) @ w[p + "SelfAttention.o.weight"].T
        x = t5_norm(h, w[p + "layer_norm_ff.weight"], eps)
        if t["is_gated_act"]:
            u = gelu_exact(x @ w[p + "DenseReluDense.wi_0.weight"].T) * (x @ w[p + "DenseReluDense.wi_1.weight"].T)
        else:
            u = gelu_exact(x @ w[p + "DenseReluDense.wi.weight"].T)
        h = h + u @ w[p + "DenseReluDense.wo.weight"].T
    return t5_norm(h, w["text_encoder.final_layer_norm.weight"], eps), e


def normalize_features(x):
    m = x.mean(-1, keepdim=True)
    v = ((x - m) ** 2).mean(-1, keepdim=True)
    return (x - m) / torch.sqrt(v + 1e-6)


def encode_text(w, c, ids):
    h, e = umt5(w, c, ids, torch.ones(ids.shape))
    if c["text_norm_feat"]:
        f = normalize_features(h)
        if c["text_add_embed"]:
            f = f + normalize_features(e)
    else:
        f = h + e if c["text_add_embed"] else h
    return f


# ---- diffusion transformer ------------------------------------------------------------------

def linear(w, name, x):
    y = x @ w[name + ".weight"].T
    return y + w[name + ".bias"] if name + ".bias" in w else y


def layer_norm(x, eps):
    m = x.mean(-1, keepdim=True)
    v = ((x - m) ** 2).mean(-1, keepdim=True)
    return (x - m) / torch.sqrt(v + eps)


def rms(x, wt, eps):
    return x / torch.sqrt(x.pow(2).mean(-1, keepdim=True) + eps) * wt


def rotary(x):
    N, Dh = x.shape[-2], x.shape[-1]
    k = np.arange(Dh // 2, dtype=np.float32)
    inv = np.power(np.float32(100000.0), -(np.float32(2) * k) / np.float32(Dh)).astype(np.float32)
    a = np.arange(N, dtype=np.float64)[:, None] * inv.astype(np.float64)[None]
    table = torch.from_numpy(np.concatenate([a, a], -1))
    x1, x2 = x[..., :Dh // 2], x[..., Dh // 2:]
    rot = torch.cat([-x2, x1], -1)
    return x * torch.cos(table) + rot * torch.sin(table)


def attention(w, p, c, x, context=None, mask=None):
    D, H = c["dit_dim"], c["dit_heads"]
    Dh = D // H
    src = x if context is None else context
    q, k, v = linear(w, p + ".to_q", x), linear(w, p + ".to_k", src), linear(w, p + ".to_v", src)
    if p + ".q_norm.weight" in w:
        q = rms(q, w[p + ".q_norm.weight"], c["dit_eps"])
        k = rms(k, w[p + ".k_norm.weight"], c["dit_eps"])
    B, T, S = x.shape[0], x.shape[1], src.shape[1]
    q = rotary(q.reshape(B, T, H, Dh).transpose(1, 2))
    k = rotary(k.reshape(B, S, H, Dh).transpose(1, 2))
    v = v.reshape(B, S, H, Dh).transpose(1, 2)
    s = q @ k.transpose(-1, -2) / math.sqrt(Dh)
    if mask is not None:
        s = torch.where(mask.reshape(B, 1, 1, S), s, torch.tensor(-math.inf))
    o = torch.softmax(s, -1) @ v
    return linear(w, p + ".to_out", o.transpose(1, 2).reshape(B, T, D))


def gelu_tanh(u):
    return 0.5 * u * (1 + torch.tanh(math.sqrt(2 / math.pi) * (u + 0.044715 * u ** 3)))


def time_embedding(w, t):
    half = 128
    k = np.arange(half, dtype=np.float32)
    freqs = np.exp(k * (np.float32(-9.2103405) / np.float32(half - 1))).astype(np.float32)
    args = (1000 * t)[:, None] * torch.from_numpy(freqs.astype(np.float64))[None]
    e = torch.cat([torch.sin(args), torch.cos(args)], -1)
    return linear(w, "transformer.time_embed.time_mlp.1", F.silu(linear(w, "transformer.time_embed.time_mlp.0", e)))


def embedder(w, p, x, mask=None):
    if mask is not None:
        x = torch.where(mask[..., None], x, torch.zeros(()))
    y = linear(w, p + ".proj.1", F.silu(linear(w, p + ".proj.0", x)))
    if mask is not None:
        y = torch.where(mask[..., None], y, torch.zeros(()))
    return y


def convnext(w, p, c, x):
    D = c["dit_dim"]
    dw = w[p + ".dwconv_weight"].permute(0, 2, 1)  # [D, 1, 7]
    y = F.conv1d(x.transpose(1, 2), dw, w[p + ".dwconv_bias"], padding=3, groups=D).transpose(1, 2)
    y = layer_norm(y, c["dit_eps"]) * w[p + ".norm.weight"] + w[p + ".norm.bias"]
    y = F.silu(linear(w, p + ".pwconv1", y))
    g = torch.sqrt((y ** 2).sum(1, keepdim=True))
    r = g / (g.mean(-1, keepdim=True) + 1e-6)
    y = w[p + ".grn.gamma"] * (y * r) + w[p + ".grn.beta"] + y
    y = linear(w, p + ".pwconv2", y)
    return x + y


def dit_block(w, p, c, x, t, ctx, mask, ctx_mask, g):
    D, eps = c["dit_dim"], c["dit_eps"]
    m = g + w[p + ".adaln_scale_shift"] if g is not None else linear(w, p + ".adaln_mlp.mlp.0", F.silu(t))
    ga, sa, sha, gf, sf, shf = [u[:, None] for u in m.split(D, -1)]
    x = x + ga * attention(w, p + ".self_attn", c, layer_norm(x, eps) * (1 + sa) + sha, None, mask)
    if c["dit_cross_attn"]:
        qi, ki = x, ctx
        if c["dit_cross_attn_norm"]:
            qi = layer_norm(x, eps) * w[p + ".cross_attn_norm.weight"] + w[p + ".cross_attn_norm.bias"]
            ki = layer_norm(ctx, eps) * w[p + ".cross_attn_norm_c.weight"] + w[p + ".cross_attn_norm_c.bias"]
        x = x + attention(w, p + ".cross_attn", c, qi, ki, ctx_mask)
    f = linear(w, p + ".ffn.ff.1", gelu_tanh(linear(w, p + ".ffn.ff.0", layer_norm(x, eps) * (1 + sf) + shf)))
    return x + gf * f


def dit(w, c, x, text, lengths, time, mask, text_mask, cond, repa):
    D = c["dit_dim"]
    B = x.shape[0]
    t = time_embedding(w, time.expand(B) if time.dim() == 0 else time)
    s = embedder(w, "transformer.text_embed", text, text_mask)
    if c["dit_text_conv"]:
        for k in range(4):
            s = convnext(w, "transformer.text_conv_layer.%d" % k, c, s)
        if text_mask is not None:
            s = torch.where(text_mask[..., None], s, torch.zeros(()))
    h = embedder(w, "transformer.input_embed", x, mask)
    if cond is not None and c["dit_use_latent_condition"]:
        l = embedder(w, "transformer.latent_embed", cond, mask)
        h = embedder(w, "transformer.latent_cond_embedder", torch.cat([h, l], -1))
    h0 = h
    glob = c["dit_adaln_type"] == "global"
    cc = t + s.sum(1) / lengths[:, None] if (c["dit_adaln_use_text_cond"] and glob) else t
    g = linear(w, "transformer.adaln_global_mlp.mlp.0", F.silu(cc)) if glob else None
    hidden = None
    for i in range(1, c["dit_depth"] + 1):
        h = dit_block(w, "transformer.blocks.%d" % (i - 1), c, h, t, s, mask, text_mask, g)
        if repa == i:
            hidden = h
            if c["dit_long_skip"]:
                h = h + h0
    if c["dit_long_skip"]:
        h = h + h0
    pp = linear(w, "transformer.norm_out.linear", F.silu(cc))
    scale, shift = [u[:, None] for u in pp.split(D, -1)]
    out = linear(w, "transformer.proj_out", layer_norm(h, c["dit_eps"]) * (1 + scale) + shift)
    return out, hidden


# ---- waveform VAE ---------------------------------------------------------------------------

def vae_act(w, name, c, x):
    if c["vae"]["use_snake"]:
        return x + torch.sin(x * torch.exp(w[name + ".alpha"])) ** 2 / (torch.exp(w[name + ".beta"]) + 1e-9)
    return F.elu(x)


def vae_conv(w, name, x, stride=1, padding=0, dilation=1, transposed=False):
    b = w.get(name + ".bias")
    xt = x.transpose(1, 2)
    if transposed:
        y = F.conv_transpose1d(xt, w[name + ".weight"].permute(2, 0, 1), b, stride=stride, padding=padding)
    else:
        y = F.conv1d(xt, w[name + ".weight"].permute(0, 2, 1), b, stride=stride, padding=padding, dilation=dilation)
    return y.transpose(1, 2)


def space_to_channel(x, f):
    B, T, C = x.shape
    return x.reshape(B, T // f, f, C).transpose(-1, -2).reshape(B, T // f, C * f)


def channel_to_space(x, f):
    B, T, C = x.shape
    return x.reshape(B, T, C // f, f).transpose(-1, -2).reshape(B, T * f, C // f)


def averaging(x, i, o, f):
    y = space_to_channel(x, f)
    B, T, _ = y.shape
    return y.reshape(B, T, o, i * f // o).mean(-1)


def duplicating(x, i, o, f):
    return channel_to_space(torch.repeat_interleave(x, o * f // i, dim=-1), f)


def res_unit(w, p, c, x, d):
    y = vae_act(w, p + ".layers.0", c, x)
    y = vae_conv(w, p + ".layers.1", y, padding=3 * d, dilation=d)
    y = vae_act(w, p + ".layers.2", c, y)
    y = vae_conv(w, p + ".layers.3", y)
    return x + y


def vae_encoder(w, c, x):
    v = c["vae"]
    ladder = [v["channels"]] + [v["channels"] * m for m in v["c_mults"]]
    n = len(v["strides"])
    p = "vae.encoder.layers."
    h = vae_conv(w, p + "0", x, padding=3)
    for i in range(n):
        q = p + "%d.layers." % (i + 1)
        s = v["strides"][i]
        y = h
        for j, d in enumerate((1, 3, 9)):
            y = res_unit(w, q + str(j), c, y, d)
        y = vae_act(w, q + "3", c, y)
        y = vae_conv(w, q + "4", y, stride=s, padding=(s + 1) // 2)
        if v["downsample_shortcut"] == "averaging":
            y = y + averaging(h, ladder[i], ladder[i + 1], s)
        h = y
    y = vae_conv(w, p + str(n + 1), h, padding=1)
    if v["out_shortcut"] == "averaging":
        y = y + averaging(h, ladder[n], v["encoder_latent_dim"], 1)
    return y


def vae_decoder(w, c, z):
    v = c["vae"]
    ladder = [v["channels"]] + [v["channels"] * m for m in v["c_mults"]]
    n = len(v["strides"])
    p = "vae.decoder.layers."
    a = vae_conv(w, p + "0", z, padding=3)
    if v["in_shortcut"] == "duplicating":
        a = a + duplicating(z, v["latent_dim"], ladder[n], 1)
    for idx, i in enumerate(reversed(range(n))):
        q = p + "%d.layers." % (idx + 1)
        s = v["strides"][i]
        y = vae_act(w, q + "0", c, a)
        y = vae_conv(w, q + "1", y, stride=s, padding=(s + 1) // 2, transposed=True)
        for j, d in enumerate((1, 3, 9)):
            y = res_unit(w, q + str(j + 2), c, y, d)
        if v["upsample_shortcut"] == "duplicating":
            y = y + duplicating(a, ladder[i + 1], ladder[i], s)
        a = y
    a = vae_act(w, p + str(n + 1), c, a)
    a = vae_conv(w, p + str(n + 2), a, padding=3)
    return torch.tanh(a) if v["final_tanh"] else a


def vae_encode(w, c, wav, noise):
    h = vae_encoder(w, c, wav)
    half = h.shape[-1] // 2
    mean, raw = h[..., :half], h[..., half:]
    std = torch.logaddexp(raw, torch.zeros(())) + 1e-4
    return (mean + noise * std) / c["vae"]["scale"]


def decode(w, c, latent):
    return vae_decoder(w, c, latent * c["vae"]["scale"]).reshape(-1)


# ---- sampling -------------------------------------------------------------------------------

def frame_limit(c):
    return int(np.trunc(np.float32(c["max_wav_duration"]) * np.float32(c["sampling_rate"]) / np.float32(c["latent_hop"])))


def frame_plan(c, text, ref_frames, ref_text):
    """(conditioning text, F) of one call."""
    target = normalize_text(text)
    with_transcript = ref_frames is not None and ref_text is not None
    K = ref_frames or 0
    cond = normalize_text(ref_text) + " " + target if with_transcript else target
    sr, hop, mx = float(c["sampling_rate"]), float(c["latent_hop"]), float(np.float32(c["max_wav_duration"]))
    ref_seconds = K * hop / sr
    gen = estimate_duration(target, mx - ref_seconds)
    if with_transcript:
        ratio = ref_seconds / max(estimate_duration(normalize_text(ref_text), mx), 1e-6)
        gen *= 1.0 if (ratio < 1 or math.isnan(ratio)) else min(ratio, 1.5)
    total = min(K + math.trunc(gen * sr / hop), frame_limit(c))
    return cond, total


def apg(pc, pu, momentum, scale):
    d = pc - pu
    if momentum[0] is not None:
        d = d - 0.3 * momentum[0]
    momentum[0] = d
    n = pc / (torch.sqrt((pc ** 2).sum((-2, -1), keepdim=True)) + 1e-8)
    par = (d * n).sum((-2, -1), keepdim=True) * n
    return pc + scale * (d - 0.5 * par)


def sample(w, c, text, steps, scale, guidance, x0, ref_latent=None, ref_text=None):
    K = 0 if ref_latent is None else ref_latent.shape[1]
    cond_text, total = frame_plan(c, text, K if ref_latent is not None else None, ref_text)
    ids = torch.tensor([tokenize(cond_text)])
    N = ids.shape[1]
    feats = encode_text(w, c, ids)
    C = c["latent_dim"]
    cond = torch.zeros(1, total, C)
    if K:
        cond[:, :K] = ref_latent
    mask = torch.ones(1, total, dtype=torch.bool)
    tmask = torch.ones(1, N, dtype=torch.bool)
    lengths = torch.tensor([float(N)])
    assert x0.shape == (1, total, C), (x0.shape, total)
    x = x0.clone()
    momentum = [None]
    dt = float(np.float32(1) / np.float32(steps - 1))
    for i in range(steps - 1):
        t = float(np.float32(i) / np.float32(steps - 1))
        if K:
            x[:, :K] = (1 - t) * x0[:, :K] + t * ref_latent
        time = torch.tensor([t])
        vc, _ = dit(w, c, x, feats, lengths, time, mask, tmask, cond, c["repa_dit_layer"])
        v = vc
        if scale >= 1e-5:
            xu = x.clone()
            xu[:, :K] = 0
            vu, _ = dit(w, c, xu, torch.zeros_like(feats), lengths, time, mask, tmask, torch.zeros_like(cond),
                        c["repa_dit_layer"])
            if guidance == "cfg":
                v = vc + scale * (vc - vu)
            else:
                xg = x[:, K:]
                pc = xg + (1 - t) * vc[:, K:]
                pu = xg + (1 - t) * vu[:, K:]
                p = apg(pc, pu, momentum, scale)
                v = torch.zeros_like(x)
                v[:, K:] = (p - xg) / (1 - t)
        x = x + v * dt
    return x[:, K:], ids, total


def decode_chunks(w, c, latent, chunk, overlap):
    ratio, sr = c["vae"]["downsampling_ratio"], c["sampling_rate"]
    T = latent.shape[1]
    C = max(int(math.trunc(min(chunk * sr / ratio, T))), 1)
    O = min(max(int(math.trunc(min(overlap * sr / ratio, T))), 0), C - 1)
    H = max(C - O, 1)
    X = O * ratio
    out, tail, s = [], None, 0
    while s < T:
        e = min(T, s + C)
        L, R = min(s, O), min(T - e, O)
        a = decode(w, c, latent[:, s - L:e + R])
        wv = a[L * ratio:len(a) - R * ratio]
        if tail is not None and X > 0:
            n = min(len(tail), X, len(wv))
            u = torch.from_numpy(np.linspace(0, 1, n, dtype=np.float32).astype(np.float64))
            f = 0.5 * (1 - torch.cos(float(np.float32(3.1415925)) * u))
            wv = torch.cat([tail[:n] * (1 - f) + wv[:n] * f, wv[n:]])
        tail = None
        if e < T and X > 0:
            tail, wv = wv[len(wv) - X:], wv[:len(wv) - X]
        out.append(wv)
        if e == T:
            break
        s += H
    return out


# ---- files ----------------------------------------------------------------------------------

def quantize_layers(w, layers, spec):
    """Replaces the listed linear weights by MLX affine quantization; returns the dequantized copy."""
    stored = dict(w)
    deq = dict(w)
    for name in layers:
        g, b = spec.get(name, spec["*"])
        wq, s, bi = mlx_quant.quantize(w[name + ".weight"].numpy().astype(np.float32), g, b)
        stored[name + ".weight"], stored[name + ".scales"], stored[name + ".biases"] = wq, s, bi
        deq[name + ".weight"] = torch.from_numpy(mlx_quant.dequantize(wq, s, bi, g, b).astype(np.float64))
    return stored, deq


def write_folder(name, cfg, w, tokenizer_at=("tokenizer.json",), split_shared=True, extra=None):
    folder = os.path.join(OUT, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    for rel in tokenizer_at:
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(tokenizer_json(), f, ensure_ascii=False)
    tensors = dict(w)
    if extra:
        tensors.update(extra)
    keys = sorted(tensors)
    first = {k: tensors[k] for k in keys if not k.startswith("vae.")}
    second = {k: tensors[k] for k in keys if k.startswith("vae.")}
    if split_shared:
        # The later file's value wins for a key both files hold.
        shared = "transformer.proj_out.bias"
        second[shared] = first[shared]
        first[shared] = torch.zeros_like(torch.as_tensor(first[shared]))
    sio.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second)
    sio.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
    return folder


def rng(seed):
    return torch.Generator().manual_seed(seed)


def randn(g, *shape):
    return torch.randn(*shape, generator=g, dtype=torch.float32).double()


def f32(t):
    return t.detach().numpy().astype(np.float32) if hasattr(t, "detach") else np.asarray(t, dtype=np.float32)


def dit_cases(w, c, exp, tag, g):
    T, S = 6, 5
    x = randn(g, 1, T, c["latent_dim"])
    text = randn(g, 1, S, c["dit_text_dim"])
    cond = randn(g, 1, T, c["latent_dim"])
    lengths = torch.tensor([float(S)])
    time = torch.tensor([0.3])
    mask = torch.ones(1, T, dtype=torch.bool)
    tmask = torch.ones(1, S, dtype=torch.bool)
    exp[tag + ".x"], exp[tag + ".text"], exp[tag + ".cond"] = f32(x), f32(text), f32(cond)
    out, hidden = dit(w, c, x, text, lengths, time, mask, tmask, cond, 1)
    exp[tag + ".out_repa1"], exp[tag + ".hidden_repa1"] = f32(out), f32(hidden)
    exp[tag + ".out_repa3"] = f32(dit(w, c, x, text, lengths, time, mask, tmask, cond, 3)[0])
    exp[tag + ".out_nocond"] = f32(dit(w, c, x, text, lengths, time, mask, tmask, None, None)[0])


def main():
    os.makedirs(OUT, exist_ok=True)
    exp = {}
    variants = {
        "base": BASE,
        "local": variant(dit_adaln_type="local"),
        "noconv": variant(dit_text_conv=False),
        "crossnorm": variant(dit_cross_attn_norm=True),
        "nolatent": variant(dit_use_latent_condition=False),
        "noskip": variant(dit_long_skip=False),
        "ungated": variant(text_encoder_config={"is_gated_act": False}),
        "plainvae": variant(vae_config={"downsample_shortcut": "none", "upsample_shortcut": "none",
                                        "out_shortcut": "none", "in_shortcut": "plain", "use_snake": False}),
    }
    weights = {}
    for i, (name, cfg) in enumerate(variants.items()):
        w = make_weights(cfg, 100 + i)
        weights[name] = w
        write_folder(name, cfg, w)
        c = resolved(cfg)
        g = rng(7)
        dit_cases(w, c, exp, name, g)
        ids = torch.tensor([[5, 9, 3, 30, 1, 14, 1]])
        h, e = umt5(w, c, ids, None)
        exp[name + ".ids"] = ids.numpy().astype(np.int32)
        exp[name + ".umt5_hidden"], exp[name + ".umt5_embed"] = f32(h), f32(e)
        exp[name + ".features"] = f32(encode_text(w, c, ids))
        wav = randn(g, 1, 48, 1) * 0.5
        noise = randn(g, 1, 6, c["latent_dim"])
        exp[name + ".wav"], exp[name + ".vae_noise"] = f32(wav), f32(noise)
        exp[name + ".vae_encode"] = f32(vae_encode(w, c, wav, noise))
        z = randn(g, 1, 5, c["latent_dim"])
        exp[name + ".vae_latent"], exp[name + ".vae_decode"] = f32(z), f32(vae_decoder(w, c, z))

    # The tokenizer in "tokenizer/" wins over a broken one at the top.
    sub = write_folder("subtokenizer", BASE, weights["base"], tokenizer_at=("tokenizer/tokenizer.json",))
    with open(os.path.join(sub, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0", "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<pad>", 0.0]]}}, f)
    write_folder("hubtokenizer", BASE, weights["base"], tokenizer_at=())
    with open(os.path.join(OUT, "hub_tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    write_folder("badhub", variant(text_encoder_model="not a repository"), weights["base"], tokenizer_at=())
    # One frame per 2048 samples: a one-letter text gives no whole frame.
    longhop = variant(latent_hop=2048, max_wav_duration=30.0,
                      vae_config={"c_mults": [1, 2], "strides": [2, 1024], "downsampling_ratio": 2048})
    write_folder("longhop", longhop, make_weights(longhop, 90))
    write_folder("decbias", BASE, weights["base"], extra={"vae.decoder.layers.4.bias": torch.zeros(1)})

    # Quantized checkpoints: the blocks' attention and feed-forward layers, compared with their
    # dequantized weights.
    quantized = ["transformer.blocks.%d.%s" % (b, n) for b in range(2)
                 for n in ("self_attn.to_q", "self_attn.to_k", "cross_attn.to_v", "ffn.ff.0", "ffn.ff.1")]
    quantized += ["text_encoder.block.0.SelfAttention.q", "text_encoder.block.1.DenseReluDense.wi_0"]
    qcfg = variant(quantization={"group_size": 32, "bits": 4})
    stored, deq = quantize_layers(weights["base"], quantized, {"*": (32, 4)})
    write_folder("quant", qcfg, stored)
    write_folder("vaescales", qcfg, stored,
                 extra={"vae.decoder.layers.0.scales": torch.zeros(16, 1), "vae.decoder.layers.0.biases": torch.zeros(16, 1)})
    weights["quant"] = deq
    per = {"group_size": 32, "bits": 4, "transformer.blocks.0.ffn.ff.0": {"group_size": 64, "bits": 8},
           "transformer.blocks.1.ffn.ff.1": False}
    pcfg = variant(quantization=per)
    spec = {"*": (32, 4), "transformer.blocks.0.ffn.ff.0": (64, 8)}
    player = [q for q in quantized if q != "transformer.blocks.1.ffn.ff.1"]
    stored, deq = quantize_layers(weights["base"], player, spec)
    write_folder("perlayer", pcfg, stored)
    weights["perlayer"] = deq

    # Sampling and generation on the base voice (and the quantized ones).
    base = resolved(BASE)
    g = rng(11)
    for name in ("base", "quant", "perlayer"):
        w = weights[name]
        text = "a"
        _, total = frame_plan(base, text, None, None)
        x0 = randn(g, 1, total, 8)
        exp[name + ".gen.noise"] = f32(x0)
        lat, ids, _ = sample(w, base, text, 2, 4.0, "cfg", x0)
        exp[name + ".gen.latent"] = f32(lat)
        exp[name + ".gen.audio"] = f32(decode(w, base, lat))
    w = weights["base"]
    ref = randn(g, 1, 100, 1) * 0.3
    exp["ref.audio"] = f32(ref)
    K = -(-100 // 8)
    padded = torch.cat([ref, torch.zeros(1, (K + 3) * 8 - 100, 1)], 1)
    rnoise = randn(g, 1, K + 3, 8)
    exp["ref.noise"] = f32(rnoise)
    rlat = vae_encode(w, base, padded, rnoise)[:, :K]
    exp["ref.latent"] = f32(rlat)
    # The short voice caps every text at trunc(0.03 × 3000) = 89 frames; the rate factor needs
    # the longer limit of the base voice.
    short_cfg = variant(max_wav_duration=0.03)
    write_folder("short", short_cfg, w)
    short = resolved(short_cfg)
    cases = {
        "cfg": (short, "A", None, False, "cfg", 4.0),
        "apg": (short, "A!", None, False, "apg", 4.0),
        "noguide": (short, "a", None, False, "cfg", 0.0),
        "ref": (short, "a", None, True, "apg", 2.0),
        "reftext": (base, "a", "He said \u2019yes\u2019", True, "cfg", 4.0),
        "refempty": (base, "a", "  ", True, "cfg", 4.0),
    }
    for tag, (c, text, rtext, use_ref, guidance, scale) in cases.items():
        _, total = frame_plan(c, text, K if use_ref else None, rtext)
        x0 = randn(g, 1, total, 8)
        exp["s." + tag + ".noise"] = f32(x0)
        lat, ids, _ = sample(w, c, text, 3, scale, guidance, x0, rlat if use_ref else None, rtext)
        exp["s." + tag + ".latent"] = f32(lat)
        exp["s." + tag + ".ids"] = ids.numpy().astype(np.int32)

    # Chunked decoding of one latent: chunk and overlap in seconds (one frame = 1/3000 s).
    z = randn(g, 1, 23, 8)
    exp["chunks.latent"] = f32(z)
    exp["chunks.whole"] = f32(decode(w, base, z))
    for tag, (chunk, overlap) in {"a": (0.003, 0.001), "b": (0.002, 0.0015), "c": (0.01, 0.0)}.items():
        parts = decode_chunks(w, base, z, chunk, overlap)
        exp["chunks." + tag] = f32(torch.cat(parts))
        exp["chunks." + tag + ".sizes"] = np.array([len(p) for p in parts], dtype=np.int32)

    exp["buckets.16_16"] = buckets(12, 16, 16)
    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), exp)


if __name__ == "__main__":
    main()
