#!/usr/bin/env python3
"""Tiny Echo voice folders in the checkpoint naming, and their expected outputs.

Plain torch (float64 over float32-rounded weights) from the voice's description: float32 RMS
norms with per-head gains, the low-rank adaptive norm with its identity path and tanh gate,
interleaved rotary pairs (all heads in the encoders, the first half of the heads in the joint
attention), the sigmoid-gated attention with a -1e9 bias, the latent-prefix mask
j * patch < start, the guided three-row batch, velocity rescaling, the speaker key/value factor
and its release, the blockwise sampler, the PCA maps and the flattening point. The codec is a
small Fish S1 DAC from the codec tests' generator. Noise is drawn here and handed to the model.

usage: echo_reference.py OUT_DIR
"""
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
import fish_s1_reference as fish  # noqa: E402
from general_codec_checkpoints import read_safetensors, write_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

DIT = {
    "latent_size": 8, "model_size": 64, "num_layers": 2, "num_heads": 4, "intermediate_size": 96,
    "norm_eps": 1e-5, "text_vocab_size": 256, "text_model_size": 32, "text_num_layers": 1,
    "text_num_heads": 2, "text_intermediate_size": 48, "speaker_patch_size": 2,
    "speaker_model_size": 32, "speaker_num_layers": 1, "speaker_num_heads": 2,
    "speaker_intermediate_size": 48, "timestep_embed_size": 16, "adaln_rank": 8,
}
SAMPLER = {"num_steps": 4, "cfg_scale_text": 2.0, "cfg_scale_speaker": 1.5, "cfg_min_t": 0.5, "cfg_max_t": 1.0,
           "truncation_factor": 0.9, "sequence_length": 6}
CONFIG = {
    "model_type": "echo_tts", "sample_rate": 800, "max_text_length": 24, "max_speaker_latent_length": 6,
    "audio_downsample_factor": 16, "normalize_text": True, "delete_blockwise_modules": False,
    "pca_filename": "pca_state.safetensors", "fish_codec_repo": "acme/fish-s1-tiny",
}
CODEC_REPO_FOLDER = "acme_fish-s1-tiny"
# The codec tests' smallest codec, with transformer blocks long enough for one reference chunk
# (640 frames of 16 samples).
CODEC = dict(fish.BASE, transformer_block_size=4096, quantizer_transformer_block_size=1024)

# (folder, config changes, sampler changes, sampler keys removed)
VARIANTS = [
    ("base", {}, {}, []),
    ("plain", {"delete_blockwise_modules": True}, {}, ["truncation_factor"]),
    ("rescale", {}, {"rescale_k": 1.2, "rescale_sigma": 0.8}, []),
    ("speaker", {}, {"speaker_kv_scale": 1.5, "speaker_kv_max_layers": 1, "speaker_kv_min_t": 0.6}, []),
    # Never released: each block scales the keys and values on top of the last.
    ("compound", {}, {"speaker_kv_scale": 1.5}, []),
]
TEXT = "Hi: the \u201cquick\u201d fox\u2026 jumps"
BLOCKS = [3, 5]
EPS = DIT["norm_eps"]


def f32(t):
    """Rounded to float32, in the default type (float64 here, float32 for the benchmark's peer)."""
    return t.float().to(torch.get_default_dtype())


# ---- checkpoint ----

def make_params(gen):
    d = DIT
    p = {}

    def r(*shape, s=1.0):
        return f32(torch.randn(*shape, generator=gen) * s)

    def lin(key, i, o, bias=False):
        p[key + ".weight"] = r(o, i, s=1 / math.sqrt(i))
        if bias:
            p[key + ".bias"] = r(o, s=0.1)

    def norm(key, *shape):
        p[key + ".weight"] = 1 + r(*shape, s=0.1)

    def encoder_block(key, width, heads, inter):
        hd = width // heads
        for n in ("wq", "wk", "wv", "wo", "gate"):
            lin(f"{key}.attention.{n}", width, width)
        norm(f"{key}.attention.q_norm", heads, hd)
        norm(f"{key}.attention.k_norm", heads, hd)
        lin(f"{key}.mlp.w1", width, inter)
        lin(f"{key}.mlp.w3", width, inter)
        lin(f"{key}.mlp.w2", inter, width)
        norm(f"{key}.attention_norm", width)
        norm(f"{key}.mlp_norm", width)

    def speaker_encoder(key):
        lin(f"{key}.in_proj", d["speaker_patch_size"] * d["latent_size"], d["speaker_model_size"], bias=True)
        for i in range(d["speaker_num_layers"]):
            encoder_block(f"{key}.blocks.{i}", d["speaker_model_size"], d["speaker_num_heads"],
                          d["speaker_intermediate_size"])

    p["text_encoder.text_embedding.weight"] = r(d["text_vocab_size"], d["text_model_size"])
    for i in range(d["text_num_layers"]):
        encoder_block(f"text_encoder.blocks.{i}", d["text_model_size"], d["text_num_heads"],
                      d["text_intermediate_size"])
    speaker_encoder("speaker_encoder")
    speaker_encoder("latent_encoder")
    norm("latent_norm", d["speaker_model_size"])
    norm("text_norm", d["text_model_size"])
    norm("speaker_norm", d["speaker_model_size"])
    M = d["model_size"]
    lin("cond_module.0", d["timestep_embed_size"], M)
    lin("cond_module.2", M, M)
    lin("cond_module.4", M, 3 * M)
    lin("in_proj", d["latent_size"], M, bias=True)
    H = d["num_heads"]
    for i in range(d["num_layers"]):
        b = f"blocks.{i}"
        for n in ("wq", "wk", "wv", "gate", "wo"):
            lin(f"{b}.attention.{n}", M, M)
        for n in ("wk_text", "wv_text"):
            lin(f"{b}.attention.{n}", d["text_model_size"], M)
        for n in ("wk_speaker", "wv_speaker", "wk_latent", "wv_latent"):
            lin(f"{b}.attention.{n}", d["speaker_model_size"], M)
        norm(f"{b}.attention.q_norm", H, M // H)
        norm(f"{b}.attention.k_norm", H, M // H)
        lin(f"{b}.mlp.w1", M, d["intermediate_size"])
        lin(f"{b}.mlp.w3", M, d["intermediate_size"])
        lin(f"{b}.mlp.w2", d["intermediate_size"], M)
        for ada in ("attention_adaln", "mlp_adaln"):
            for part in ("shift", "scale", "gate"):
                lin(f"{b}.{ada}.{part}_down", M, d["adaln_rank"])
                lin(f"{b}.{ada}.{part}_up", d["adaln_rank"], M, bias=True)
    norm("out_norm", M)
    lin("out_proj", M, d["latent_size"], bias=True)
    return p


# ---- layers ----

def linear(p, key, x):
    y = x @ p[key + ".weight"].T
    return y + p[key + ".bias"] if key + ".bias" in p else y


def rms(x, w, eps=EPS):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def mlp(p, key, x):
    return linear(p, key + ".w2", F.silu(linear(p, key + ".w1", x)) * linear(p, key + ".w3", x))


def adaln(p, key, x, cond):
    cs, cc, cg = cond.chunk(3, -1)
    shift = linear(p, key + ".shift_up", linear(p, key + ".shift_down", F.silu(cs))) + cs
    scale = linear(p, key + ".scale_up", linear(p, key + ".scale_down", F.silu(cc))) + cc
    gate = torch.tanh(linear(p, key + ".gate_up", linear(p, key + ".gate_down", F.silu(cg))) + cg)
    n = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS)
    return n * (scale + 1) + shift, gate


def rotary_table(dim, length, theta=10000.0):
    e = torch.arange(0, dim, 2, dtype=torch.float32) / float(dim)
    inv = 1.0 / torch.tensor(theta, dtype=torch.float32) ** e
    ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
    return ang.cos().to(torch.get_default_dtype()), ang.sin().to(torch.get_default_dtype())


def rotate(x, cos, sin):
    xe, xo = x[..., 0::2], x[..., 1::2]
    c, s = cos[None, :, None, :], sin[None, :, None, :]
    return torch.stack([xe * c - xo * s, xe * s + xo * c], -1).reshape(x.shape)


def rotate_half_heads(x, cos, sin):
    h2 = x.shape[2] // 2
    return torch.cat([rotate(x[:, :, :h2], cos, sin), x[:, :, h2:]], 2)


def timestep_embedding(t, dim):
    half = dim // 2
    freqs = torch.exp(-torch.log(torch.tensor(10000.0, dtype=torch.float32)) *
                      torch.arange(half, dtype=torch.float32) / torch.tensor(float(half), dtype=torch.float32))
    args = t[..., None] * (1000.0 * freqs.to(torch.get_default_dtype()))[None]
    return torch.cat([args.cos(), args.sin()], -1)


def bias_of(allowed):
    return torch.where(allowed, 0.0, -1e9)[:, None]


def attend(q, k, v, bias):
    D = q.shape[-1]
    q, k, v = (a.transpose(1, 2) for a in (q, k, v))
    w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(D) + bias, -1)
    return (w @ v).transpose(1, 2)


def self_attention(p, key, x, mask, causal, heads, cos, sin):
    B, T, C = x.shape
    D = C // heads
    q = rms(linear(p, key + ".wq", x).view(B, T, heads, D), p[key + ".q_norm.weight"])
    k = rms(linear(p, key + ".wk", x).view(B, T, heads, D), p[key + ".k_norm.weight"])
    v = linear(p, key + ".wv", x).view(B, T, heads, D)
    g = linear(p, key + ".gate", x)
    q, k = rotate(q, cos[:T], sin[:T]), rotate(k, cos[:T], sin[:T])
    allowed = torch.ones(B, T, T, dtype=torch.bool)
    if mask is not None:
        allowed = allowed & mask[:, None, :]
    if causal:
        allowed = allowed & torch.tril(torch.ones(T, T, dtype=torch.bool))[None]
    bias = bias_of(allowed) if (mask is not None or causal) else 0.0
    o = attend(q, k, v, bias).reshape(B, T, C)
    return linear(p, key + ".wo", o * torch.sigmoid(g))


def encoder_block(p, key, h, mask, causal, heads, cos, sin):
    h = h + self_attention(p, key + ".attention", rms(h, p[key + ".attention_norm.weight"]), mask, causal, heads,
                           cos, sin)
    return h + mlp(p, key + ".mlp", rms(h, p[key + ".mlp_norm.weight"]))


def text_encoder(p, ids, mask):
    d = DIT
    h = p["text_encoder.text_embedding.weight"][ids]
    cos, sin = rotary_table(d["text_model_size"] // d["text_num_heads"], ids.shape[1])
    for i in range(d["text_num_layers"]):
        h = encoder_block(p, f"text_encoder.blocks.{i}", h, mask, False, d["text_num_heads"], cos, sin)
    return h


def speaker_encoder(p, key, latents):
    d = DIT
    B, T, C = latents.shape
    ps = d["speaker_patch_size"]
    P = T // ps
    h = linear(p, key + ".in_proj", latents[:, :P * ps].reshape(B, P, ps * C)) / 6
    cos, sin = rotary_table(d["speaker_model_size"] // d["speaker_num_heads"], P)
    for i in range(d["speaker_num_layers"]):
        h = encoder_block(p, f"{key}.blocks.{i}", h, None, True, d["speaker_num_heads"], cos, sin)
    return h


def heads_of(x):
    H = DIT["num_heads"]
    return x.view(x.shape[0], x.shape[1], H, x.shape[2] // H)


def text_kv(p, ids, mask):
    s = rms(text_encoder(p, ids, mask), p["text_norm.weight"])
    return [(rms(heads_of(linear(p, f"blocks.{l}.attention.wk_text", s)), p[f"blocks.{l}.attention.k_norm.weight"]),
             heads_of(linear(p, f"blocks.{l}.attention.wv_text", s))) for l in range(DIT["num_layers"])]


def speaker_kv(p, latents):
    s = rms(speaker_encoder(p, "speaker_encoder", latents), p["speaker_norm.weight"])
    return [(rms(heads_of(linear(p, f"blocks.{l}.attention.wk_speaker", s)),
                 p[f"blocks.{l}.attention.k_norm.weight"]),
             heads_of(linear(p, f"blocks.{l}.attention.wv_speaker", s))) for l in range(DIT["num_layers"])]


def latent_kv(p, prefix):
    d = DIT
    ps = d["speaker_patch_size"]
    P = prefix.shape[1] // ps
    M, H = d["model_size"], d["num_heads"]
    if P == 0:
        z = torch.zeros(prefix.shape[0], 0, H, M // H)
        return [(z, z) for _ in range(d["num_layers"])]
    s = rms(speaker_encoder(p, "latent_encoder", prefix), p["latent_norm.weight"])
    cos, sin = rotary_table(M // H, P * ps)
    pos = torch.arange(P) * ps
    cos, sin = cos[pos], sin[pos]
    out = []
    for l in range(d["num_layers"]):
        a = f"blocks.{l}.attention"
        k = rotate_half_heads(rms(heads_of(linear(p, a + ".wk_latent", s)), p[a + ".k_norm.weight"]), cos, sin)
        out.append((k, heads_of(linear(p, a + ".wv_latent", s))))
    return out


def joint_attention(p, key, x, text_mask, speaker_mask, cos, sin, tkv, skv, start, lkv):
    B, T, C = x.shape
    ps = DIT["speaker_patch_size"]
    q = rms(heads_of(linear(p, key + ".wq", x)), p[key + ".q_norm.weight"])
    k = rms(heads_of(linear(p, key + ".wk", x)), p[key + ".k_norm.weight"])
    v = heads_of(linear(p, key + ".wv", x))
    g = linear(p, key + ".gate", x)
    c, s = cos[start:start + T], sin[start:start + T]
    q, k = rotate_half_heads(q, c, s), rotate_half_heads(k, c, s)
    if lkv is not None and lkv[0].shape[1] >= 1:
        L = lkv[0].shape[1]
        lm = (torch.arange(L) * ps < start)[None].expand(B, L)
        lk, lv = lkv
    else:
        lk = lv = torch.zeros(B, 0, *k.shape[2:])
        lm = torch.zeros(B, 0, dtype=torch.bool)
    keys = torch.cat([k, lk, tkv[0], skv[0]], 1)
    values = torch.cat([v, lv, tkv[1], skv[1]], 1)
    km = torch.cat([torch.ones(B, T, dtype=torch.bool), lm, text_mask, speaker_mask], 1)
    bias = bias_of(km[:, None, :].expand(B, T, km.shape[1]))
    o = attend(q, keys, values, bias).reshape(B, T, C)
    return linear(p, key + ".wo", o * torch.sigmoid(g))


def block(p, l, h, cond, text_mask, speaker_mask, cos, sin, tkv, skv, start, lkv):
    b = f"blocks.{l}"
    a, g1 = adaln(p, b + ".attention_adaln", h, cond)
    h = h + g1 * joint_attention(p, b + ".attention", a, text_mask, speaker_mask, cos, sin, tkv, skv, start, lkv)
    m, g2 = adaln(p, b + ".mlp_adaln", h, cond)
    return h + g2 * mlp(p, b + ".mlp", m)


def dit(p, x, t, text_mask, speaker_frame_mask, tkv, skv, start=0, lkv=None):
    d = DIT
    cos, sin = rotary_table(d["model_size"] // d["num_heads"], start + x.shape[1])
    speaker_mask = speaker_frame_mask[:, ::d["speaker_patch_size"]]
    e = timestep_embedding(t, d["timestep_embed_size"])
    cond = linear(p, "cond_module.4", F.silu(linear(p, "cond_module.2", F.silu(linear(p, "cond_module.0", e)))))
    cond = cond[:, None]
    h = linear(p, "in_proj", x)
    for l in range(d["num_layers"]):
        h = block(p, l, h, cond, text_mask, speaker_mask, cos, sin, tkv[l], skv[l], start,
                  lkv[l] if lkv is not None else None)
    return linear(p, "out_proj", rms(h, p["out_norm.weight"]))


# ---- sampler ----

def cat_kv(lists):
    return [(torch.cat([l[n][0] for l in lists]), torch.cat([l[n][1] for l in lists])) for n in range(len(lists[0]))]


def scale_kv(kv, limit, factor):
    n = len(kv) if limit is None else max(0, min(limit, len(kv)))
    return [(k * factor, v * factor) if i < n else (k, v) for i, (k, v) in enumerate(kv)]


def schedule(steps):
    return [float(v) for v in torch.linspace(0.999, 0.0, steps + 1, dtype=torch.float32)]


def euler(p, x, s, ts, c):
    """The steps of one block; c holds the conditioning and is updated by the speaker release."""
    B = x.shape[0]
    for i in range(len(ts) - 1):
        t, tn = ts[i], ts[i + 1]
        if s["cfg_min_t"] <= t <= s["cfg_max_t"]:
            out = dit(p, torch.cat([x, x, x]), torch.full((3 * B,), t), c["tm3"], c["sm3"], cat_kv([c["tkv"]] * 3),
                      cat_kv([c["skv"]] * 3), c["start"], c.get("lkv3"))
            vc, vt, vs = out.chunk(3)
            v = vc + s["cfg_scale_text"] * (vc - vt) + s["cfg_scale_speaker"] * (vc - vs)
        else:
            v = dit(p, x, torch.full((B,), t), c["tm"], c["sm"], c["tkv"], c["skv"], c["start"], c.get("lkv"))
        if "rescale_k" in s and "rescale_sigma" in s and t < 1:
            E = s["rescale_sigma"] ** 2 * (1 - t) ** 2 / t ** 2
            r = (E + 1) / (E / s["rescale_k"] + 1)
            v = (r * (x + (1 - t) * v) - x) * (1 / (1 - t))
        if "speaker_kv_scale" in s and "speaker_kv_min_t" in s and tn < s["speaker_kv_min_t"] <= t:
            c["skv"] = scale_kv(c["skv"], s.get("speaker_kv_max_layers"), 1 / s["speaker_kv_scale"])
        x = x + (tn - t) * v
    return x


def conditioning(p, spk, spk_mask, ids, text_mask):
    return {"tm": text_mask, "sm": spk_mask,
            "tm3": torch.cat([text_mask, torch.zeros_like(text_mask), text_mask]),
            "sm3": torch.cat([spk_mask, spk_mask, torch.zeros_like(spk_mask)]),
            "tkv": text_kv(p, ids, text_mask), "skv": speaker_kv(p, spk), "start": 0}


def sample_whole(p, s, spk, spk_mask, ids, text_mask, noise):
    c = conditioning(p, spk, spk_mask, ids, text_mask)
    if "speaker_kv_scale" in s:
        c["skv"] = scale_kv(c["skv"], s.get("speaker_kv_max_layers"), s["speaker_kv_scale"])
    return euler(p, noise * s.get("truncation_factor", 0.96), s, schedule(s["num_steps"]), c)


def sample_blocks(p, s, spk, spk_mask, ids, text_mask, noises):
    c = conditioning(p, spk, spk_mask, ids, text_mask)
    done, start = [], 0
    for noise in noises:
        if "speaker_kv_scale" in s:
            c["skv"] = scale_kv(c["skv"], s.get("speaker_kv_max_layers"), s["speaker_kv_scale"])
        prefix = torch.cat(done, 1) if done else torch.zeros(noise.shape[0], 0, DIT["latent_size"])
        lkv3 = latent_kv(p, torch.cat([prefix] * 3))
        B = noise.shape[0]
        c["lkv3"], c["lkv"], c["start"] = lkv3, [(k[:B], v[:B]) for k, v in lkv3], start
        done.append(euler(p, noise * s.get("truncation_factor", 0.96), s, schedule(s["num_steps"]), c))
        start += noise.shape[1]
    return torch.cat(done, 1)


# ---- text, PCA, codec ----

def normalize(text):
    for a, b in (("\u2026", "..."), ("\u2019", "'"), ("\u201c", '"'), ("\u201d", '"'), ("\n", " "), (":", ","),
                 (";", ","), ("\u2014", ", ")):
        text = text.replace(a, b)
    if text.startswith("[") or text.startswith("(") or "S1" in text or "S2" in text:
        return text
    return "[S1] " + text


def tokens(text, max_length):
    ids = [0] + list(normalize(text).encode("utf-8"))
    ids = ids[:max_length]
    return torch.tensor([ids]), torch.ones(1, len(ids), dtype=torch.bool)


class Codec:
    def __init__(self, folder):
        self.c = json.load(open(os.path.join(folder, "config.json")))
        self.p = {k: v.double() for k, v in read_safetensors(os.path.join(folder, "model.safetensors")).items()}
        self.frame = int(np.prod(self.c["encoder_rates"])) * int(np.prod(self.c["downsample_factor"]))

    def encode_zq(self, x):
        c, p = self.c, self.p
        _, codes, _ = fish.quantize(fish.encoder(x, p, c), p, c)
        return (fish.from_codes(codes[:, :1], p, "quantizer.semantic_quantizer") +
                fish.from_codes(codes[:, 1:], p, "quantizer.quantizer"))

    def decode_zq(self, zq):
        audio = fish.decoder(fish.upsample(zq, self.p, self.c), self.p, self.c)
        return audio[..., : zq.shape[-1] * self.frame]


def encode_reference(codec, comps, mean, scale, audio):
    F_ = CONFIG["audio_downsample_factor"]
    chunk = F_ * 640
    n = min(CONFIG["max_speaker_latent_length"] * F_, audio.shape[1])
    ys = []
    for u in range(0, n, chunk):
        piece = audio[:, u:min(u + chunk, n)]
        piece = F.pad(piece, (0, chunk - piece.shape[1]))
        z = codec.encode_zq(piece[:, None]).transpose(1, 2)
        ys.append(((z - mean) @ comps.T) * scale)
    lat = torch.cat(ys, 1) if ys else torch.zeros(1, 0, comps.shape[0])
    valid = n // F_
    L = min(valid, lat.shape[1])
    if L > 0:
        L = L // DIT["speaker_patch_size"] * DIT["speaker_patch_size"]
    return lat[:, :L], torch.ones(1, L, dtype=torch.bool)


def latents_to_audio(codec, comps, mean, scale, latents):
    z = (latents / scale) @ comps + mean
    return codec.decode_zq(z.transpose(1, 2))


def flattening_point(lat, window=20, target=0.0, threshold=0.05):
    T = lat.shape[0]
    padded = torch.cat([lat, torch.zeros(window, lat.shape[1])])
    for i in range(T):
        w = padded[i:i + window]
        if w.std(unbiased=False) < threshold and abs(w.mean() - target) < 0.1:
            return i
    return T


def make_codec(out):
    """A Fish S1 DAC whose code choices are clear for the reference's one chunk too."""
    chunk = CONFIG["audio_downsample_factor"] * 640
    for attempt in range(40):
        name = f"codec_try{attempt}"
        fish.build(name, "snake", "model.safetensors", CODEC, (1, 100), out)
        folder = os.path.join(out, name)
        codec = Codec(folder)
        gen = torch.Generator().manual_seed(1000 + attempt)
        ref = f32(torch.randn(1, 150, generator=gen) * 0.3)
        piece = F.pad(ref[:, :CONFIG["max_speaker_latent_length"] * 16], (0, chunk - 96))
        try:
            codec.encode_zq(piece[:, None])
        except fish.Margin:
            continue
        target = os.path.join(out, "hub", "corvane", CODEC_REPO_FOLDER)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.move(folder, target)
        for other in os.listdir(out):
            if other.startswith("codec_try"):
                path = os.path.join(out, other)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        return Codec(target), ref
    raise SystemExit("no codec with clear code choices for the reference")


# ---- folders ----

def to_f32(d):
    return {k: v.float() for k, v in d.items()}


def write_folder(out, name, config, p, pca):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    keys = sorted(p)
    first = {("model." + k if i % 3 == 0 else k): p[k] for i, k in enumerate(keys[: len(keys) // 2])}
    second = {("model." + k if i % 2 == 0 else k): p[k] for i, k in enumerate(keys[len(keys) // 2:])}
    first["pca_mean"] = pca["pca_mean"]  # a stray PCA tensor among the weights is dropped
    write_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), to_f32(first))
    write_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), to_f32(second))
    write_safetensors(os.path.join(folder, config["pca_filename"]), to_f32(pca))
    return folder


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    gen = torch.Generator().manual_seed(64)
    p = make_params(gen)
    codec, ref = make_codec(out)
    K, C = DIT["latent_size"], fish.BASE["latent_dim"]
    pca = {"pca_components": f32(torch.linalg.qr(torch.randn(C, K, generator=gen))[0].T),
           "pca_mean": f32(torch.randn(C, generator=gen) * 0.1), "latent_scale": torch.tensor([1.5])}
    comps, mean, scale = pca["pca_components"], pca["pca_mean"], float(pca["latent_scale"][0])

    e = {}
    ids, text_mask = tokens(TEXT, CONFIG["max_text_length"])
    e["ids"], e["text_mask"] = ids.int(), text_mask.int()
    # Layers on a padded two-row batch.
    S = ids.shape[1]
    ids2 = torch.cat([ids, torch.randint(1, 256, (1, S), generator=gen)])
    mask2 = torch.ones(2, S, dtype=torch.bool)
    mask2[1, S - 4:] = False
    e["ids2"], e["mask2"] = ids2.int(), mask2.int()
    e["text_states"] = text_encoder(p, ids2, mask2)
    x32 = f32(torch.randn(2, 5, 32, generator=gen))
    e["attn_in"] = x32
    cos, sin = rotary_table(16, 5)
    mask5 = torch.ones(2, 5, dtype=torch.bool)
    mask5[1, 3:] = False
    e["mask5"] = mask5.int()
    e["self_attention"] = self_attention(p, "text_encoder.blocks.0.attention", x32, mask5, False, 2, cos, sin)
    e["self_attention_causal"] = self_attention(p, "speaker_encoder.blocks.0.attention", x32, None, True, 2, cos, sin)
    e["encoder_block"] = encoder_block(p, "text_encoder.blocks.0", x32, mask5, False, 2, cos, sin)
    e["q_norm"] = rms(x32.view(2, 5, 2, 16), p["text_encoder.blocks.0.attention.q_norm.weight"])
    spk = f32(torch.randn(1, 7, K, generator=gen))
    e["speaker_latents"] = spk
    e["speaker_states"] = speaker_encoder(p, "speaker_encoder", spk)
    h = f32(torch.randn(2, 5, 64, generator=gen))
    cond = f32(torch.randn(2, 1, 192, generator=gen))
    e["hidden"], e["cond"] = h, cond
    e["mlp"] = mlp(p, "blocks.0.mlp", h)
    e["adaln_y"], e["adaln_gate"] = adaln(p, "blocks.0.attention_adaln", h, cond)
    cos16, sin16 = rotary_table(16, 5)
    e["rotary_cos"], e["rotary_sin"] = cos16, sin16
    e["rotated"] = rotate(h.view(2, 5, 4, 16), cos16, sin16)
    e["rotated_half"] = rotate_half_heads(h.view(2, 5, 4, 16), cos16, sin16)
    e["times"] = torch.tensor([0.999, 0.5, 0.0])
    e["timestep_embedding"] = timestep_embedding(e["times"], 16)

    # Contexts and one guided evaluation, at start 0 and start 10 over a 12-frame prefix.
    spk6 = spk[:, :6]
    spk_mask = torch.ones(1, 6, dtype=torch.bool)
    tkv, skv = text_kv(p, ids, text_mask), speaker_kv(p, spk6)
    prefix = f32(torch.randn(1, 12, K, generator=gen))
    e["prefix"] = prefix
    lkv = latent_kv(p, prefix)
    for l in range(DIT["num_layers"]):
        e[f"text_kv.{l}.k"], e[f"text_kv.{l}.v"] = tkv[l]
        e[f"speaker_kv.{l}.k"], e[f"speaker_kv.{l}.v"] = skv[l]
        e[f"latent_kv.{l}.k"], e[f"latent_kv.{l}.v"] = lkv[l]
    xg = f32(torch.randn(1, 4, K, generator=gen))
    e["x_guided"] = xg
    tm3 = torch.cat([text_mask, torch.zeros_like(text_mask), text_mask])
    sm3 = torch.cat([spk_mask, spk_mask, torch.zeros_like(spk_mask)])
    t3 = torch.full((3,), 0.7)
    e["velocity_start0"] = dit(p, torch.cat([xg] * 3), t3, tm3, sm3, cat_kv([tkv] * 3), cat_kv([skv] * 3))
    e["velocity_start10"] = dit(p, torch.cat([xg] * 3), t3, tm3, sm3, cat_kv([tkv] * 3), cat_kv([skv] * 3), 10,
                                cat_kv([lkv] * 3))

    # Samplers on each variant with the reference's noise.
    noise = f32(torch.randn(1, SAMPLER["sequence_length"], K, generator=gen))
    block_noise = [f32(torch.randn(1, n, K, generator=gen)) for n in BLOCKS]
    e["noise"] = noise
    for i, n in enumerate(block_noise):
        e[f"block_noise.{i}"] = n
    for name, changes, sampler_changes, removed in VARIANTS:
        config = dict(CONFIG, **changes)
        s = dict(SAMPLER, **sampler_changes)
        for key in removed:
            del s[key]
        config["dit"], config["sampler"] = DIT, s
        write_folder(out, name, config, p, pca)
        e[f"{name}.sample"] = sample_whole(p, s, spk6, spk_mask, ids, text_mask, noise)
        if not config["delete_blockwise_modules"]:
            e[f"{name}.sample_blocks"] = sample_blocks(p, s, spk6, spk_mask, ids, text_mask, block_noise)

    # PCA round trip of a codec latent, the reference's speaker latents and the voice end to end.
    z = f32(torch.randn(1, C, 5, generator=gen))
    e["pca_z"] = z
    e["pca_forward"] = ((z.transpose(1, 2) - mean) @ comps.T) * scale
    e["pca_round_trip"] = (e["pca_forward"] / scale) @ comps + mean
    e["reference"] = ref
    ref_lat, ref_mask = encode_reference(codec, comps, mean, scale, ref)
    e["reference_latents"] = ref_lat
    s = dict(SAMPLER)
    for with_ref, (sl, sm) in (("without", (torch.zeros(1, 2, K), torch.zeros(1, 2, dtype=torch.bool))),
                               ("with", (ref_lat, ref_mask))):
        lat = sample_whole(p, s, sl, sm, ids, text_mask, noise)
        audio = latents_to_audio(codec, comps, mean, scale, lat)
        f = flattening_point(lat[0])
        e[f"audio_{with_ref}_reference"] = audio[0, 0, : f * CONFIG["audio_downsample_factor"]]
        e[f"latents_{with_ref}_reference"] = lat

    write_safetensors(os.path.join(out, "expected.safetensors"), e)


if __name__ == "__main__":
    main()
