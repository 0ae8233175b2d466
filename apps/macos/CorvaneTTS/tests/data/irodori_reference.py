#!/usr/bin/env python3
"""Tiny Irodori voice folders in the checkpoint naming, and the networks' expected outputs.

Plain torch (float64 over float32-rounded weights) from the voice's description, on top of the
Echo reference's layers (RMS norms, SwiGLU, low-rank adaptive norm, gated self-attention with
interleaved rotary pairs): ModernBERT with rotate-half tables of two bases, global and local
masks with the diagonal, the gated GELU MLP and biased or unbiased layer norms; the text,
caption and reference encoders with their zeroed masked positions and the pretrained
projector; the token-sum duration predictor; the DiT's condition routing, MeanFlow delta and
latent patches. Besides the network folders: a bfloat16 checkpoint (its outputs over the rounded
weights), two whole voices with a codec and a tokenizer (one of them with latent and speaker
patches of 2) and a tokenizer repository that carries its text model's "config.json".

usage: irodori_reference.py OUT_DIR
"""
import copy
import json
import math
import os
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import echo_reference as echo  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
import dac_fixtures as dac  # noqa: E402
from echo_reference import adaln, attend, bias_of, f32, linear, mlp, rms, rotary_table  # noqa: E402
from echo_reference import rotate_half_heads, timestep_embedding, write_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

EPS = 1e-5
BERT = {"model_type": "modernbert", "vocab_size": 48, "hidden_size": 32, "intermediate_size": 40,
        "num_hidden_layers": 4, "num_attention_heads": 2, "hidden_activation": "gelu",
        "norm_eps": EPS, "norm_bias": False, "global_attn_every_n_layers": 3, "local_attention": 4,
        "global_rope_theta": 1000.0, "local_rope_theta": 50.0}
DIT = {"latent_dim": 8, "model_dim": 64, "num_layers": 2, "num_heads": 4, "mlp_ratio": 1.5,
       "text_mlp_ratio": 1.5, "speaker_mlp_ratio": 1.25, "text_vocab_size": 40,
       "text_tokenizer_repo": "acme/irodori-tokenizer", "text_dim": 32, "text_layers": 1,
       "text_heads": 2, "speaker_dim": 32, "speaker_layers": 1, "speaker_heads": 2,
       "timestep_embed_dim": 16, "adaln_rank": 8, "norm_eps": EPS, "duration_hidden_dim": 32,
       "duration_layers": 2}
CONFIG = {"model_type": "irodori_tts", "sample_rate": 16000, "max_text_length": 6,
          "max_caption_length": 5, "audio_downsample_factor": 8}

# (folder, "dit" changes)
VARIANTS = [
    ("speaker", {"use_duration_predictor": True}),
    ("caption", {"use_caption_condition": True, "caption_dim": 24, "caption_heads": 2,
                 "caption_mlp_ratio": 2.0, "caption_vocab_size": 30}),
    ("both", {"use_caption_condition": True, "use_speaker_condition": True,
              "use_duration_predictor": True,
              "duration_architecture": "token_sum_dual_adarn_zero_no_aux"}),
    ("meanflow", {"flow_parameterization": " MeanFlow "}),
    ("pretrained", {"text_encoder_type": "pretrained", "text_encoder_config": BERT,
                    "pretrained_projector_type": "residual_mlp",
                    "pretrained_projector_hidden_ratio": 1.5, "use_caption_condition": True,
                    "use_speaker_condition": True, "latent_patch_size": 2,
                    "speaker_patch_size": 2}),
    ("rope", {"text_encoder_type": "pretrained",
              "text_encoder_config": dict({k: v for k, v in BERT.items() if "rope_theta" not in k},
                                          hidden_activation="gelu_pytorch_tanh", norm_bias=True,
                                          rope_parameters={"full_attention": {"rope_theta": 500.0},
                                                           "sliding_attention": {"rope_theta": 20.0}}),
              "use_speaker_condition": True}),
]


def resolved(d):
    """The resolved sizes the networks are built from."""
    r = dict(d)
    r.setdefault("use_caption_condition", False)
    r["use_speaker"] = d.get("use_speaker_condition", not r["use_caption_condition"])
    r["caption_dim"] = d.get("caption_dim", d["text_dim"])
    r["caption_heads"] = d.get("caption_heads", d["text_heads"])
    r["caption_layers"] = d.get("caption_layers", d["text_layers"])
    r["caption_vocab_size"] = d.get("caption_vocab_size", d["text_vocab_size"])
    r["caption_mlp_ratio"] = d.get("caption_mlp_ratio", d["text_mlp_ratio"])
    r["pretrained"] = d.get("text_encoder_type", "scratch").strip().lower() == "pretrained"
    r["meanflow"] = d.get("flow_parameterization", "rf_velocity").strip().lower() == "meanflow"
    r["lps"] = d.get("latent_patch_size", 1)
    r["sps"] = d.get("speaker_patch_size", 1)
    r["dual"] = d.get("duration_architecture", "") == "token_sum_dual_adarn_zero_no_aux"
    return r


def hidden(ratio, width):
    return int(torch.tensor(ratio, dtype=torch.float32) * torch.tensor(float(width), dtype=torch.float32))


# ---- checkpoint ----

def make_params(gen, r):
    p = {}

    def rnd(*shape, s=1.0):
        return f32(torch.randn(*shape, generator=gen) * s)

    def lin(key, i, o, bias=False):
        p[key + ".weight"] = rnd(o, i, s=1 / math.sqrt(i))
        if bias:
            p[key + ".bias"] = rnd(o, s=0.1)

    def norm(key, *shape, bias=False):
        p[key + ".weight"] = 1 + rnd(*shape, s=0.1)
        if bias:
            p[key + ".bias"] = rnd(*shape, s=0.1)

    def encoder_block(key, width, heads, inter):
        for n in ("wq", "wk", "wv", "wo", "gate"):
            lin(f"{key}.attention.{n}", width, width)
        norm(f"{key}.attention.q_norm", heads, width // heads)
        norm(f"{key}.attention.k_norm", heads, width // heads)
        lin(f"{key}.mlp.w1", width, inter)
        lin(f"{key}.mlp.w3", width, inter)
        lin(f"{key}.mlp.w2", inter, width)
        norm(f"{key}.attention_norm", width)
        norm(f"{key}.mlp_norm", width)

    def text_like(key, vocab, width, layers, heads, ratio):
        p[key + ".text_embedding.weight"] = rnd(vocab, width)
        for i in range(layers):
            encoder_block(f"{key}.blocks.{i}", width, heads, hidden(ratio, width))

    def projector(key, i, o):
        lin(key + ".projector", i, o, bias=True)
        if r.get("pretrained_projector_type") == "residual_mlp":
            h = max(1, int(math.floor(r["pretrained_projector_hidden_ratio"] * o + 0.5)))
            norm(key + ".residual_norm", i)
            lin(key + ".residual_up", i, h, bias=True)
            lin(key + ".residual_down", h, o, bias=True)

    if r["pretrained"]:
        b = r["text_encoder_config"]
        h, nb = b["hidden_size"], b.get("norm_bias", False)
        pre = "pretrained_text_backbone.backbone"
        p[pre + ".embeddings.tok_embeddings.weight"] = rnd(b["vocab_size"], h)
        norm(pre + ".embeddings.norm", h, bias=nb)
        for i in range(b["num_hidden_layers"]):
            lk = f"{pre}.layers.{i}"
            if i:
                norm(lk + ".attn_norm", h, bias=nb)
            lin(lk + ".attn.Wqkv", h, 3 * h)
            lin(lk + ".attn.Wo", h, h)
            norm(lk + ".mlp_norm", h, bias=nb)
            lin(lk + ".mlp.Wi", h, 2 * b["intermediate_size"])
            lin(lk + ".mlp.Wo", b["intermediate_size"], h)
        norm(pre + ".final_norm", h, bias=nb)
        projector("text_encoder", h, r["text_dim"])
        if r["use_caption_condition"]:
            projector("caption_encoder", h, r["caption_dim"])
    else:
        text_like("text_encoder", r["text_vocab_size"], r["text_dim"], r["text_layers"], r["text_heads"],
                  r["text_mlp_ratio"])
        if r["use_caption_condition"]:
            text_like("caption_encoder", r["caption_vocab_size"], r["caption_dim"], r["caption_layers"],
                      r["caption_heads"], r["caption_mlp_ratio"])
    norm("text_norm", r["text_dim"])
    if r["use_caption_condition"]:
        norm("caption_norm", r["caption_dim"])
    if r["use_speaker"]:
        S = r["speaker_dim"]
        lin("speaker_encoder.in_proj", r["latent_dim"] * r["lps"] * r["sps"], S, bias=True)
        for i in range(r["speaker_layers"]):
            encoder_block(f"speaker_encoder.blocks.{i}", S, r["speaker_heads"], hidden(r["speaker_mlp_ratio"], S))
        norm("speaker_norm", S)
    if r.get("use_duration_predictor"):
        D = r["duration_hidden_dim"]
        dp = "duration_predictor"
        if r["use_speaker"]:
            p[dp + ".null_speaker"] = rnd(r["speaker_dim"], s=0.5)
        if r["use_caption_condition"]:
            p[dp + ".null_caption"] = rnd(r["caption_dim"], s=0.5)
        lin(dp + ".token_input_proj", r["text_dim"], D, bias=True)
        for i in range(r["duration_layers"]):
            bk = f"{dp}.token_blocks.{i}"
            norm(bk + ".norm", D)
            lin(bk + ".mlp.w1", D, D)
            lin(bk + ".mlp.w3", D, D)
            lin(bk + ".mlp.w2", D, D)
            if r["use_speaker"]:
                lin(bk + ".modulation", r["speaker_dim"], 3 * D, bias=True)
            if r["use_caption_condition"] and r["dual"]:
                lin(bk + ".caption_modulation", r["caption_dim"], 3 * D, bias=True)
        norm(dp + ".token_out_norm", D)
        lin(dp + ".token_out_proj", D, 1, bias=True)
    M, E = r["model_dim"], r["timestep_embed_dim"]
    for stack in ["cond_module"] + (["delta_cond_module"] if r["meanflow"] else []):
        lin(stack + ".0", E, M)
        lin(stack + ".2", M, M)
        lin(stack + ".4", M, 3 * M)
    P = r["latent_dim"] * r["lps"]
    lin("in_proj", P, M, bias=True)
    H = r["num_heads"]
    for i in range(r["num_layers"]):
        bk = f"blocks.{i}"
        for n in ("wq", "wk", "wv", "gate", "wo"):
            lin(f"{bk}.attention.{n}", M, M)
        for n in ("wk_text", "wv_text"):
            lin(f"{bk}.attention.{n}", r["text_dim"], M)
        if r["use_speaker"]:
            for n in ("wk_speaker", "wv_speaker"):
                lin(f"{bk}.attention.{n}", r["speaker_dim"], M)
        if r["use_caption_condition"]:
            for n in ("wk_caption", "wv_caption"):
                lin(f"{bk}.attention.{n}", r["caption_dim"], M)
        norm(f"{bk}.attention.q_norm", H, M // H)
        norm(f"{bk}.attention.k_norm", H, M // H)
        inter = hidden(r["mlp_ratio"], M)
        lin(f"{bk}.mlp.w1", M, inter)
        lin(f"{bk}.mlp.w3", M, inter)
        lin(f"{bk}.mlp.w2", inter, M)
        for ada in ("attention_adaln", "mlp_adaln"):
            for part in ("shift", "scale", "gate"):
                lin(f"{bk}.{ada}.{part}_down", M, r["adaln_rank"])
                lin(f"{bk}.{ada}.{part}_up", r["adaln_rank"], M, bias=True)
    norm("out_norm", M)
    lin("out_proj", M, P, bias=True)
    return p


# ---- ModernBERT ----

def layer_norm(x, p, key, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    y = (x - mu) / torch.sqrt(var + eps) * p[key + ".weight"]
    return y + p[key + ".bias"] if key + ".bias" in p else y


def rope_half(d, S, theta):
    e = torch.arange(0, d, 2, dtype=torch.float32) / float(d)
    inv = 1.0 / torch.tensor(theta, dtype=torch.float32) ** e
    ang = torch.outer(torch.arange(S, dtype=torch.float32), inv)
    ang = torch.cat([ang, ang], -1)
    return ang.cos().double(), ang.sin().double()


def rotate_half(x, cos, sin):
    h = x.shape[-1] // 2
    return x * cos + torch.cat([-x[..., h:], x[..., :h]], -1) * sin


def bert(p, b, ids, mask):
    pre = "pretrained_text_backbone.backbone"
    eps = b["norm_eps"]
    x = layer_norm(p[pre + ".embeddings.tok_embeddings.weight"][ids], p, pre + ".embeddings.norm", eps)
    B, S = ids.shape
    H = b["num_attention_heads"]
    d = b["hidden_size"] // H
    rp = b.get("rope_parameters", {})
    gtheta = b.get("global_rope_theta", rp.get("full_attention", {}).get("rope_theta", 160000.0))
    ltheta = b.get("local_rope_theta", rp.get("sliding_attention", {}).get("rope_theta", 10000.0))
    tables = {True: rope_half(d, S, gtheta), False: rope_half(d, S, ltheta)}
    i = torch.arange(S)
    dist = (i[:, None] - i[None]).abs()
    band = (dist <= b["local_attention"] // 2)[None, None]
    low = -3.4028235e38
    if mask is None:
        masks = {True: torch.zeros(1, 1, S, S), False: torch.where(band, 0.0, low)}
    else:
        pm = mask.bool()[:, None, None, :].expand(B, 1, S, S)
        local = (pm & band) | (dist == 0)[None, None]
        masks = {True: torch.where(pm, 0.0, low), False: torch.where(local, 0.0, low)}
    exact = b["hidden_activation"].lower() == "gelu"
    every = b["global_attn_every_n_layers"]
    for l in range(b["num_hidden_layers"]):
        lk = f"{pre}.layers.{l}"
        g = every == 0 or l % every == 0
        cos, sin = tables[g]
        a = layer_norm(x, p, lk + ".attn_norm", eps) if l else x
        qkv = linear(p, lk + ".attn.Wqkv", a).view(B, S, 3, H, d).permute(2, 0, 3, 1, 4)
        q, k, v = rotate_half(qkv[0], cos, sin), rotate_half(qkv[1], cos, sin), qkv[2]
        w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d) + masks[g], -1)
        o = (w @ v).transpose(1, 2).reshape(B, S, H * d)
        x = x + linear(p, lk + ".attn.Wo", o)
        y = linear(p, lk + ".mlp.Wi", layer_norm(x, p, lk + ".mlp_norm", eps))
        u, gate = y.chunk(2, -1)
        act = F.gelu(u) if exact else F.gelu(u, approximate="tanh")
        x = x + linear(p, lk + ".mlp.Wo", act * gate)
    return layer_norm(x, p, pre + ".final_norm", eps)


# ---- encoders ----

def encode_blocks(p, key, x, mask, heads, layers):
    cos, sin = rotary_table(x.shape[-1] // heads, x.shape[1])
    if mask is None:
        for i in range(layers):
            x = echo.encoder_block(p, f"{key}.blocks.{i}", x, None, False, heads, cos, sin)
        return x
    w = mask[..., None].double()
    x = x * w
    for i in range(layers):
        x = echo.encoder_block(p, f"{key}.blocks.{i}", x, mask, False, heads, cos, sin) * w
    return x * w


def project(p, r, key, s, mask):
    y = linear(p, key + ".projector", s)
    if key + ".residual_up.weight" in p:
        y = y + linear(p, key + ".residual_down", F.silu(linear(p, key + ".residual_up", rms(s, p[key + ".residual_norm.weight"]))))
    return y * mask[..., None].double()


def encode_tokens(p, r, key, ids, mask):
    if r["pretrained"]:
        s = bert(p, r["text_encoder_config"], ids, mask) * mask[..., None].double()
        return project(p, r, key, s, mask)
    heads, layers = ((r["text_heads"], r["text_layers"]) if key == "text_encoder"
                     else (r["caption_heads"], r["caption_layers"]))
    return encode_blocks(p, key, p[key + ".text_embedding.weight"][ids], mask, heads, layers)


def patchify(x, mask, ps):
    if ps <= 1:
        return x, mask
    B, N, D = x.shape
    n = N // ps
    return x[:, :n * ps].reshape(B, n, ps * D), mask[:, :n * ps].reshape(B, n, ps).all(-1)


def speaker_state(p, r, latents, mask):
    x, m = patchify(latents, mask, r["sps"])
    h = encode_blocks(p, "speaker_encoder", linear(p, "speaker_encoder.in_proj", x) / 6, m,
                      r["speaker_heads"], r["speaker_layers"])
    return rms(h, p["speaker_norm.weight"]), m


# ---- duration ----

def duration(p, r, text_state, text_mask, aux, spk, has_spk, cap, cap_mask, has_cap):
    dp = "duration_predictor"
    m = text_mask.bool()
    empty = ~m.any(1)
    x = torch.where(empty[:, None, None], torch.zeros_like(text_state), text_state)
    first = torch.arange(m.shape[1])[None] == 0
    m = torch.where(empty[:, None], m | first, m)
    B = x.shape[0]
    null = p[dp + ".null_speaker"][None].expand(B, -1)
    sc = null if spk is None else torch.where(has_spk[:, None], spk[:, 0], null)
    cc = None
    if r["dual"]:
        nc = p[dp + ".null_caption"][None].expand(B, -1)
        cc = nc
        if cap is not None:
            w = cap_mask[..., None].double()
            pooled = (cap * w).sum(1) / w.sum(1).clamp(min=1)
            cc = torch.where(has_cap[:, None], pooled, nc)
    h = linear(p, dp + ".token_input_proj", x)
    for i in range(r["duration_layers"]):
        bk = f"{dp}.token_blocks.{i}"
        n = rms(h, p[bk + ".norm.weight"])
        a, b_, c = linear(p, bk + ".modulation", F.silu(sc)).chunk(3, -1)
        shift, scale, gate = a[:, None], b_[:, None], c[:, None]
        if cc is not None:
            a, b_, c = linear(p, bk + ".caption_modulation", F.silu(cc)).chunk(3, -1)
            shift, scale, gate = shift + a[:, None], scale + b_[:, None], gate + c[:, None]
        h = h + torch.tanh(gate) * mlp(p, bk + ".mlp", n * (1 + scale) + shift)
    out = linear(p, dp + ".token_out_proj", rms(h, p[dp + ".token_out_norm.weight"]))[..., 0]
    total = (F.softplus(out) * m.double()).sum(-1)
    return torch.log1p(total.clamp(min=0))


# ---- transformer ----

def heads_of(x, H):
    return x.view(x.shape[0], x.shape[1], H, x.shape[2] // H)


def context_kv(p, r, l, name, s):
    a = f"blocks.{l}.attention"
    H = r["num_heads"]
    return (rms(heads_of(linear(p, f"{a}.wk_{name}", s), H), p[a + ".k_norm.weight"]),
            heads_of(linear(p, f"{a}.wv_{name}", s), H))


def dit(p, r, x, t, text_state, text_mask, spk=None, spk_mask=None, offset=0, cap=None,
        cap_mask=None, delta=None, skv_factor=1.0, skv_layers=None):
    M, H, E = r["model_dim"], r["num_heads"], r["timestep_embed_dim"]

    def stack(key, e):
        return linear(p, key + ".4", F.silu(linear(p, key + ".2", F.silu(linear(p, key + ".0", e)))))

    cond = stack("cond_module", timestep_embedding(t, E))
    if r["meanflow"]:
        cond = cond + stack("delta_cond_module", timestep_embedding(delta, E))
    cond = cond[:, None]
    if not r["use_speaker"]:
        cap = spk if cap is None else cap
        cap_mask = spk_mask if cap_mask is None else cap_mask
        spk = spk_mask = None
    h = linear(p, "in_proj", x)
    B, S, _ = x.shape
    cos, sin = rotary_table(M // H, offset + S)
    c, s = cos[offset:offset + S], sin[offset:offset + S]
    for l in range(r["num_layers"]):
        bk = f"blocks.{l}"
        a, g1 = adaln(p, bk + ".attention_adaln", h, cond)
        q = rotate_half_heads(rms(heads_of(linear(p, bk + ".attention.wq", a), H), p[bk + ".attention.q_norm.weight"]), c, s)
        k = rotate_half_heads(rms(heads_of(linear(p, bk + ".attention.wk", a), H), p[bk + ".attention.k_norm.weight"]), c, s)
        v = heads_of(linear(p, bk + ".attention.wv", a), H)
        tk, tv = context_kv(p, r, l, "text", text_state)
        keys, values, masks = [k, tk], [v, tv], [torch.ones(B, S, dtype=torch.bool), text_mask.bool()]
        if spk is not None and spk_mask is not None:
            sk, sv = context_kv(p, r, l, "speaker", spk)
            if skv_layers is None or l < skv_layers:
                sk, sv = sk * skv_factor, sv * skv_factor
            keys, values, masks = keys + [sk], values + [sv], masks + [spk_mask.bool()]
        if r["use_caption_condition"] and cap is not None and cap_mask is not None:
            ck, cv = context_kv(p, r, l, "caption", cap)
            keys, values, masks = keys + [ck], values + [cv], masks + [cap_mask.bool()]
        km = torch.cat(masks, 1)
        o = attend(q, torch.cat(keys, 1), torch.cat(values, 1), bias_of(km[:, None, :].expand(B, S, km.shape[1])))
        o = linear(p, bk + ".attention.wo", o.reshape(B, S, M) * torch.sigmoid(linear(p, bk + ".attention.gate", a)))
        h = h + g1 * o
        m, g2 = adaln(p, bk + ".mlp_adaln", h, cond)
        h = h + g2 * mlp(p, bk + ".mlp", m)
    return linear(p, "out_proj", rms(h, p["out_norm.weight"]))


# ---- samplers ----

def schedule(n, mode, t_max, coeff):
    out = []
    for i in range(n + 1):
        s = torch.tensor(i / n if n else 0.0, dtype=torch.float32)
        if mode.strip().lower() == "sway":
            u = s + coeff * (s + torch.cos(s * math.pi / 2) - 1)
            out.append(float(t_max * (1 - min(float(u), 1.0))) if u > 0 else t_max)
        else:
            out.append(float(torch.tensor(t_max, dtype=torch.float32) * (1 - s)))
    return [float(torch.tensor(v, dtype=torch.float32)) for v in out]


def sample_rf(p, r, sp, ts, tm, spk, sm, cap, cm, noise):
    speaker_on, caption_on = r["use_speaker"], r["use_caption_condition"]
    three = speaker_on and caption_on
    st, ss, sc = sp.get("cfg_scale_text", 3.0), sp.get("cfg_scale_speaker", 5.0), sp.get("cfg_scale_caption", 3.0)
    sec = ss if speaker_on else (sc if caption_on else ss)
    text_a, spk_a = st > 0, speaker_on and ss > 0
    cap_a = caption_on and sc > 0 and cm is not None and bool(cm.any())
    sec_a = sec > 0
    if caption_on and not speaker_on:
        slot, slot_m, cslot, cslot_m = cap, cm, None, None
    else:
        slot, slot_m, cslot, cslot_m = spk, sm, cap, cm
    z = lambda a: None if a is None else torch.zeros_like(a)
    mode = sp.get("cfg_guidance_mode", "independent").strip().lower()
    lo, hi = sp.get("cfg_min_t", 0.5), sp.get("cfg_max_t", 1.0)
    kv_scale, kv_min, kv_layers = sp.get("speaker_kv_scale"), sp.get("speaker_kv_min_t"), sp.get("speaker_kv_max_layers")
    factor = kv_scale if (kv_scale is not None and speaker_on) else 1.0
    x = noise.clone()
    if "truncation_factor" in sp:
        x = x * sp["truncation_factor"]
    n = sp.get("num_steps", 40)
    grid = schedule(n, sp.get("t_schedule_mode", "linear"), float(torch.tensor(0.999, dtype=torch.float32)),
                    sp.get("sway_coeff", -1.0))
    released = False
    for i in range(n):
        t, tn = grid[i], grid[i + 1]
        if tn == t:
            continue
        tt = torch.full((x.shape[0],), t)

        def f(text, textm, s_, s_m, c_, c_m):
            return dit(p, r, x, tt, text, textm, s_, s_m, 0, c_, c_m, skv_factor=factor, skv_layers=kv_layers)

        guided = (text_a or spk_a or cap_a) and lo <= t <= hi
        vc = f(ts, tm, slot, slot_m, cslot, cslot_m)
        if not guided:
            v = vc
        elif mode == "independent":
            v = vc
            if three:
                if text_a:
                    v = v + st * (vc - f(z(ts), z(tm), slot, slot_m, cslot, cslot_m))
                if spk_a:
                    v = v + ss * (vc - f(ts, tm, z(slot), z(slot_m), cslot, cslot_m))
                if cap_a:
                    v = v + sc * (vc - f(ts, tm, slot, slot_m, z(cslot), z(cslot_m)))
            else:
                if text_a:
                    v = v + st * (vc - f(z(ts), z(tm), slot, slot_m, None, None))
                if sec_a:
                    v = v + sec * (vc - f(ts, tm, z(slot), z(slot_m), None, None))
        elif mode == "joint":
            vu = f(z(ts), z(tm), z(slot), z(slot_m), z(cslot) if three else None, z(cslot_m) if three else None)
            if three:
                s_ = st if text_a else ss if spk_a else sc if cap_a else st
            else:
                s_ = st if text_a else sec
            v = vc + s_ * (vc - vu)
        else:
            vc = f(ts, tm, slot, slot_m, None, None)
            if not text_a or (not three and sec_a and i % 2 == 1):
                v = vc + sec * (vc - f(ts, tm, z(slot), z(slot_m), None, None))
            else:
                v = vc + st * (vc - f(z(ts), z(tm), slot, slot_m, None, None))
        if "rescale_k" in sp and 0 < t < 1:
            k, sg = sp["rescale_k"], sp["rescale_sigma"]
            rr = ((1 - t) ** 2 / t ** 2) * sg ** 2
            ratio = (rr + 1) / (rr / k + 1)
            v = (ratio * (x + (1 - t) * v) - x) / (1 - t)
        if not released and kv_scale is not None and kv_min is not None and speaker_on and t >= kv_min > tn:
            factor, released = 1.0, True
        x = x + (tn - t) * v
    return x


def sample_meanflow(p, r, steps, ts, tm, spk, sm, cap, cm, noise):
    x = noise.clone()
    for j in range(steps):
        t = float(torch.tensor(1.0 - j / steps, dtype=torch.float32))
        tn = float(torch.tensor(1.0 - (j + 1) / steps, dtype=torch.float32))
        u = dit(p, r, x, torch.full((x.shape[0],), t), ts, tm, spk, sm, 0, cap, cm,
                torch.full((x.shape[0],), float(torch.tensor(t - tn, dtype=torch.float32))))
        x = x + (tn - t) * u
    return x


# (variant, case, sampler parameters)
SAMPLES = [
    ("speaker", "independent", {"num_steps": 4, "truncation_factor": 0.8, "rescale_k": 1.5, "rescale_sigma": 0.7,
                                "speaker_kv_scale": 1.3, "speaker_kv_min_t": 0.6, "speaker_kv_max_layers": 1}),
    ("speaker", "joint", {"num_steps": 3, "cfg_guidance_mode": " Joint", "cfg_scale_text": 2.0,
                          "cfg_scale_speaker": 2.0, "cfg_min_t": 0.3}),
    ("speaker", "alternating", {"num_steps": 4, "cfg_guidance_mode": "alternating", "cfg_scale_text": 2.0,
                                "cfg_scale_speaker": 1.5, "cfg_min_t": 0.0}),
    ("speaker", "sway", {"num_steps": 5, "t_schedule_mode": "SWAY", "sway_coeff": 3.0, "rescale_k": 1.5,
                         "rescale_sigma": 0.7, "cfg_min_t": 0.0}),
    ("caption", "independent", {"num_steps": 3, "cfg_scale_caption": 2.5}),
    ("both", "independent", {"num_steps": 4, "speaker_kv_scale": 1.2, "speaker_kv_min_t": 0.7}),
    ("both", "joint", {"num_steps": 3, "cfg_guidance_mode": "joint", "cfg_scale_text": 0.0, "cfg_min_t": 0.0}),
    ("both", "alternating", {"num_steps": 3, "cfg_guidance_mode": "alternating", "cfg_min_t": 0.0}),
    ("bfloat16", "independent", {"num_steps": 3, "rescale_k": 1.5, "rescale_sigma": 0.7}),
]


# ---- the voice ----

VOCAB = ["<unk>", "<s>", "</s>", "\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
VOICE_SAMPLER = {"num_steps": 3, "cfg_scale_text": 2.0, "cfg_scale_speaker": 1.5, "min_seconds": 0.001,
                 "max_seconds": 0.004, "rescale_k": 1.2, "rescale_sigma": 0.6}
HOP = 8


def write_tokenizer(folder):
    os.makedirs(folder)
    data = {"version": "1.0", "truncation": None, "padding": None,
            "added_tokens": [{"id": i, "content": t, "special": True} for i, t in enumerate(VOCAB[:3])],
            "normalizer": None,
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
            "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}]},
            "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
            "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": True, "vocab": [[t, -1.0] for t in VOCAB]}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        f.write('{"tokenizer_class": "LlamaTokenizer", "model_max_length": 1000000000000000019884624838656, '
                '"bos_token": "<s>", "eos_token": "</s>"}')


def tokens(text, length):
    ids = [1] + [VOCAB.index(ch) for ch in "\u2581" + text.replace(" ", "\u2581")]
    ids = ids[:length]
    n = len(ids)
    ids = ids + [2] * (length - n)
    return torch.tensor([ids]), torch.tensor([[True] * n + [False] * (length - n)])


def features(text, n, m, has_ref):
    c = max(len(text), 1)
    ascii_ = sum(ch.isascii() and ch.isalnum() for ch in text)
    l = lambda k, cap: math.log1p(min(k, cap)) / math.log1p(cap)
    row = [min(max(n, 0), m) / m, math.log1p(min(c, 512)) / math.log1p(512), n / c,
           l(text.count("."), 8), l(text.count(","), 16), 0, 0, l(text.count("!"), 8), l(text.count("?"), 8), 0,
           0, 0, ascii_ / c, 1.0 if has_ref else 0.0]
    return f32(torch.tensor([row]))


def synthesize(p, r, cfg, codec, text, ref_audio, gen):
    ids, mask = tokens(text, cfg["max_text_length"])
    ts = rms(encode_tokens(p, r, "text_encoder", ids, mask), p["text_norm.weight"])
    w, c = codec
    patch = r["sps"] * r["lps"]
    if ref_audio is not None:
        lat = dac.dacvae_encode(c, w, ref_audio[None, :, None]).permute(0, 2, 1)
        F_ = min(lat.shape[1], ref_audio.shape[0] // HOP)
        F_ -= F_ % patch
        lat, lmask = lat[:, :F_], torch.ones(1, F_, dtype=torch.bool)
    else:
        lat, lmask = torch.zeros(1, patch, r["latent_dim"]), torch.zeros(1, patch, dtype=torch.bool)
    # Frames into the transformer's latent patches, then those into speaker patches.
    spk, spk_mask = speaker_state(p, r, *patchify(lat, lmask, r["lps"]))
    has_ref = bool(lmask.any())
    aux = features(text, int(mask.sum()), cfg["max_text_length"], has_ref)
    out = duration(p, r, ts, mask, aux, spk, torch.tensor([has_ref]), None, None, None)
    predicted = float(torch.expm1(out[0].float()))
    fps = float(torch.tensor(cfg["sample_rate"], dtype=torch.float32) / cfg["audio_downsample_factor"])
    sp = cfg["sampler"]
    lo = math.ceil(float(torch.tensor(fps * sp["min_seconds"], dtype=torch.float32)))
    hi = max(1, math.floor(float(torch.tensor(fps * sp["max_seconds"], dtype=torch.float32))))
    frames = max(1, max(lo, min(hi, int(math.floor(abs(predicted) + 0.5)) * (1 if predicted >= 0 else -1))))
    lps = r["lps"]
    n = -(-frames // lps)
    noise = f32(torch.randn(1, n, lps * r["latent_dim"], generator=gen))
    x = sample_rf(p, r, sp, ts, mask, spk, spk_mask, None, None, noise)
    # Patches back to frames before decoding; the cut counts frames.
    x = x.reshape(1, n * lps, r["latent_dim"])
    audio = dac.chunked(lambda zz: dac.dacvae_decode(c, w, zz), x.permute(0, 2, 1), 50, 4, HOP)[0, :, 0]
    rows = x[0].numpy()
    cut = rows.shape[0]
    for j in range(rows.shape[0]):
        win = rows[j:j + 20]
        mean = win.sum() / (20 * rows.shape[1])
        var = max(0.0, (win ** 2).sum() / (20 * rows.shape[1]) - mean ** 2)
        if abs(mean) < 0.1 and math.sqrt(var) < 0.05:
            cut = j
            break
    keep = min(audio.shape[0], frames * HOP, cut * HOP)
    if keep >= 1:
        audio = audio[:keep]
    return torch.tensor(audio), noise, frames


# ---- folders ----

def bf16_rounded(p):
    return {k: v.float().to(torch.bfloat16).to(torch.get_default_dtype()) for k, v in p.items()}


def write_bf16_safetensors(path, tensors):
    """Every tensor as BF16 (rounded to nearest even), names sorted."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        raw = tensors[name].float().to(torch.bfloat16).contiguous().view(torch.int16).numpy().tobytes()
        header[name] = {"dtype": "BF16", "shape": list(tensors[name].shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def write_folder(out, name, config, p, bf16=False):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    keys = sorted(p)
    half = len(keys) // 2
    # Two files that share one key (the later file's value is the one loaded); some keys carry
    # the wrapper's "model." prefix.
    first = {("model." + k if i % 3 == 0 else k): p[k] for i, k in enumerate(keys[:half])}
    second = {("model." + k if i % 2 == 0 else k): p[k] for i, k in enumerate(keys[half:])}
    shared = sorted(second)[-1]
    first[shared] = torch.zeros_like(second[shared])
    if bf16:
        write_bf16_safetensors(os.path.join(folder, "model-b.safetensors"), second)
        write_bf16_safetensors(os.path.join(folder, "model-a.safetensors"), first)
    else:
        write_safetensors(os.path.join(folder, "model-b.safetensors"), {k: v.float() for k, v in second.items()})
        write_safetensors(os.path.join(folder, "model-a.safetensors"), {k: v.float() for k, v in first.items()})
    return folder


def network_outputs(name, r, p, gen, want):
    """The networks' expected outputs for one variant on inputs drawn from gen."""
    B, T, C, R, S = 2, 6, 5, 6, 5
    vocab = r["text_encoder_config"]["vocab_size"] if r["pretrained"] else r["text_vocab_size"]
    ids = torch.randint(0, vocab, (B, T), generator=gen)
    text_mask = torch.tensor([[1] * T, [1] * 4 + [0] * (T - 4)], dtype=torch.bool)
    cvocab = vocab if r["pretrained"] else r["caption_vocab_size"]
    cids = torch.randint(0, cvocab, (B, C), generator=gen)
    cap_mask = torch.tensor([[1] * 3 + [0] * 2, [1] * C], dtype=torch.bool)
    latents = f32(torch.randn(B, R, r["latent_dim"] * r["lps"], generator=gen))
    ref_mask = torch.tensor([[1] * R, [1] * 3 + [0] * (R - 3)], dtype=torch.bool)
    P = r["latent_dim"] * r["lps"]
    x = f32(torch.randn(B, S, P, generator=gen))
    t = torch.tensor([0.7, 0.25])
    delta = torch.tensor([0.1, 0.05])
    v = {"text_ids": ids.int(), "text_mask": text_mask.int(), "caption_ids": cids.int(),
         "caption_mask": cap_mask.int(), "latents": latents, "ref_mask": ref_mask.int(), "x": x,
         "t": t, "delta": delta}
    if r["pretrained"]:
        v["bert"] = bert(p, r["text_encoder_config"], ids, text_mask)
        v["bert_unmasked"] = bert(p, r["text_encoder_config"], ids, None)
    ts = rms(encode_tokens(p, r, "text_encoder", ids, text_mask), p["text_norm.weight"])
    v["text_state"] = ts
    spk = spk_mask = cs = None
    if r["use_speaker"]:
        spk, spk_mask = speaker_state(p, r, latents, ref_mask)
        v["speaker_state"] = spk
        v["speaker_mask"] = spk_mask.int()
    if r["use_caption_condition"]:
        cs = rms(encode_tokens(p, r, "caption_encoder", cids, cap_mask), p["caption_norm.weight"])
        v["caption_state"] = cs
    if r["use_speaker"]:
        v["forward"] = dit(p, r, x, t, ts, text_mask, spk, spk_mask, 0, cs, cap_mask if cs is not None else None,
                           delta if r["meanflow"] else None)
        v["forward_offset"] = dit(p, r, x, t, ts, text_mask, spk, spk_mask, 3, cs,
                                  cap_mask if cs is not None else None, delta if r["meanflow"] else None)
    else:
        v["forward"] = dit(p, r, x, t, ts, text_mask, None, None, 0, cs, cap_mask)
    v["text_keys_1"] = context_kv(p, r, 1, "text", ts)[0]
    if r.get("use_duration_predictor"):
        aux = f32(torch.randn(B, 14, generator=gen))
        v["aux"] = aux
        has_spk = torch.tensor([True, False])
        has_cap = torch.tensor([False, True])
        v["duration"] = duration(p, r, ts, text_mask, aux, spk, has_spk, cs, cap_mask, has_cap)
        empty = torch.zeros(B, T, dtype=torch.bool)
        empty[0] = text_mask[0]
        v["duration_empty_row"] = duration(p, r, ts, empty, aux, spk, has_spk, cs, cap_mask, has_cap)
    noise = f32(torch.randn(B, S, P, generator=gen))
    v["noise"] = noise
    for variant, case, sp in SAMPLES:
        if variant == name:
            v[f"rf.{case}"] = sample_rf(p, r, sp, ts, text_mask, spk, spk_mask, cs,
                                        cap_mask if cs is not None else None, noise)
    if r["meanflow"]:
        v["meanflow"] = sample_meanflow(p, r, 3, ts, text_mask, spk, spk_mask, None, None, noise)
    for k, a in v.items():
        want[f"{name}.{k}"] = a


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    gen = torch.Generator().manual_seed(65)
    want = {}
    for name, changes in VARIANTS:
        dcfg = dict(DIT, **changes)
        r = resolved(dcfg)
        p = make_params(gen, r)
        write_folder(out, name, dict(CONFIG, dit=dcfg), p)
        network_outputs(name, r, p, gen, want)
    with open(os.path.join(out, "samples.json"), "w") as f:
        json.dump([{"variant": a, "case": b, "sampler": c} for a, b, c in SAMPLES], f, indent=1)
    # The voice: the speaker variant with its codec and tokenizer, as one model folder.
    c = dac.DACVAE_CONFIG
    codec_w = dac.dacvae_params(c, dac.Rng(20), watermark=False)
    name, changes = VARIANTS[0]
    dcfg = dict(DIT, **changes)
    r = resolved(dcfg)
    p = make_params(gen, r)
    cfg = dict(CONFIG, dit=dcfg, sampler=VOICE_SAMPLER)
    folder = write_folder(out, "voice", cfg, p)
    os.makedirs(os.path.join(folder, "dacvae"))
    with open(os.path.join(folder, "dacvae", "config.json"), "w") as f:
        json.dump(c, f)
    dac.save_safetensors(os.path.join(folder, "dacvae", "model.safetensors"), codec_w)
    write_tokenizer(os.path.join(folder, "tokenizer"))
    ref = f32(torch.randn(44, generator=gen) * 0.3)
    want["voice.reference"] = ref
    for case, audio_in in (("plain", None), ("reference", ref)):
        wav, noise, frames = synthesize(p, r, cfg, (codec_w, c), "abc de", audio_in, gen)
        want[f"voice.{case}.wav"] = wav
        want[f"voice.{case}.noise"] = noise
        want[f"voice.{case}.frames"] = torch.tensor([frames], dtype=torch.int32)
    # Drawn from a generator of their own, so the folders above keep their values.
    gen = torch.Generator().manual_seed(6502)
    # bfloat16 weights: the expected outputs are the same network's over the rounded weights.
    name, dcfg = "bfloat16", dict(DIT, use_duration_predictor=True)
    r = resolved(dcfg)
    p = bf16_rounded(make_params(gen, r))
    write_folder(out, name, dict(CONFIG, dit=dcfg), p, bf16=True)
    network_outputs(name, r, p, gen, want)
    # A voice whose transformer reads latent patches of 2 frames and whose speaker encoder reads
    # patches of 2 of those.
    dcfg = dict(DIT, use_duration_predictor=True, latent_patch_size=2, speaker_patch_size=2)
    r = resolved(dcfg)
    p = make_params(gen, r)
    cfg = dict(CONFIG, dit=dcfg, sampler=VOICE_SAMPLER)
    folder = write_folder(out, "voice-patch", cfg, p)
    os.makedirs(os.path.join(folder, "dacvae"))
    with open(os.path.join(folder, "dacvae", "config.json"), "w") as f:
        json.dump(c, f)
    dac.save_safetensors(os.path.join(folder, "dacvae", "model.safetensors"), codec_w)
    write_tokenizer(os.path.join(folder, "tokenizer"))
    ref = f32(torch.randn(76, generator=gen) * 0.3)
    want["voice-patch.reference"] = ref
    # "abc" takes 3 frames: two patches, of which the last frame is cropped.
    for case, audio_in in (("plain", None), ("reference", ref)):
        wav, noise, frames = synthesize(p, r, cfg, (codec_w, c), "abc", audio_in, gen)
        want[f"voice-patch.{case}.wav"] = wav
        want[f"voice-patch.{case}.noise"] = noise
        want[f"voice-patch.{case}.frames"] = torch.tensor([frames], dtype=torch.int32)
    # A tokenizer repository as the Hub holds one: the tokenizer files beside the text model's
    # own "config.json".
    folder = os.path.join(out, "tokenizer-repo")
    write_tokenizer(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(dict(BERT, architectures=["ModernBertModel"]), f, indent=1)
    write_safetensors(os.path.join(out, "expected.safetensors"),
                      {k: (v.float() if v.is_floating_point() else v) for k, v in want.items()})


if __name__ == "__main__":
    main()
