#!/usr/bin/env python3
"""A tiny Dia checkpoint with random weights, and its expected outputs.

Plain torch (float64) written from the voice's equations: contractions as torch.einsum over
weights with separate head axes, the half rotation from its time scales, repeated key heads,
unscaled masked attention, the named activations, classifier-free guidance over a batch of an
unconditional and a conditional row, nucleus then top-k filtering, the delay loop with its
countdown and its reversal; the reduced 9-codebook Descript codec of the codec tests decodes.
Every greedy choice is checked to win by a clear margin, so float32 rounding cannot flip it.

usage: dia_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "CorvaneCodecs/tests/data"))
sys.path.insert(0, HERE)

import dac_fixtures  # noqa: E402
from dac_fixtures import Rng, descript_decode, descript_params  # noqa: E402
from pocket_reference import save_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

MODEL = {"encoder": {"n_layer": 2, "n_embd": 32, "n_hidden": 64, "n_head": 2, "head_dim": 16},
         "decoder": {"n_layer": 2, "n_embd": 64, "n_hidden": 128, "gqa_query_heads": 4, "kv_heads": 2,
                     "gqa_head_dim": 16, "cross_query_heads": 4, "cross_head_dim": 16}}
DATA = {"text_length": 64, "audio_length": 96}
C, V, SRC = 9, 1028, 256
DELAYS = [0, 8, 9, 10, 11, 12, 13, 14, 15]
EOS, PAD, BOS = 1024, 1025, 1026
EPS = 1e-5
MIN_TS, MAX_TS = 1, 10000
CFG = 3.0
MARGIN = 2e-4
TEXT = "[S1] Hello there. [S2] Hi! \u00e9"
STEPS = 24
DAC = {"encoder_dim": 2, "encoder_rates": [2, 4, 8, 8], "latent_dim": 8, "decoder_dim": 32,
       "decoder_rates": [8, 8, 4, 2], "n_codebooks": 9, "codebook_size": 1024, "codebook_dim": 4,
       "sample_rate": 44100}


def rms(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope(x, pos):
    H = x.shape[-1]
    h = H // 2
    ts = np.array([np.float32(MIN_TS) * (np.float32(MAX_TS) / np.float32(MIN_TS)) ** np.float32(2 * i / H)
                   for i in range(h)], dtype=np.float32)
    angle = pos.double()[..., None, None] / torch.from_numpy(ts.astype(np.float64))
    s, c = torch.sin(angle), torch.cos(angle)
    first, second = x[..., :h], x[..., h:]
    return torch.cat([first * c - second * s, second * c + first * s], -1)


def act(name, x):
    if name in ("silu", "swish"):
        return x * torch.sigmoid(x)
    if name == "gelu":
        return 0.5 * x * (1 + torch.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))
    if name == "relu":
        return torch.clamp(x, min=0)
    return x


def mlp(p, key, x, acts):
    fused = torch.einsum("btd,dah->btah", x, p[key + ".wi_fused.weight"])
    return torch.einsum("bth,hd->btd", act(acts[0], fused[..., 0, :]) * act(acts[1], fused[..., 1, :]),
                        p[key + ".wo.weight"])


def attend(q, k, v, mask):
    s = torch.einsum("bnqh,bnkh->bnqk", q, k)
    if mask is not None:
        s = torch.where(mask, s, torch.full_like(s, -1e9))
    return torch.einsum("bnqk,bnkh->bnqh", torch.softmax(s, -1), v)


def self_attention(p, key, x, pos, mask, groups, cache):
    q = rope(torch.einsum("btd,dnh->btnh", x, p[key + ".q_proj.weight"]), pos).transpose(1, 2)
    k = rope(torch.einsum("btd,dnh->btnh", x, p[key + ".k_proj.weight"]), pos).transpose(1, 2)
    v = torch.einsum("btd,dnh->btnh", x, p[key + ".v_proj.weight"]).transpose(1, 2)
    k, v = k.repeat_interleave(groups, 1), v.repeat_interleave(groups, 1)
    if cache is not None:
        if "k" in cache:
            k, v = torch.cat([cache["k"], k], 2), torch.cat([cache["v"], v], 2)
        cache["k"], cache["v"] = k, v
    o = attend(q, k, v, mask)
    return torch.einsum("bnth,nhd->btd", o, p[key + ".o_proj.weight"])


def encoder(p, tokens, pos, mask, acts):
    x = p["encoder.embedding.weight"][tokens]
    for i in range(MODEL["encoder"]["n_layer"]):
        key = f"encoder.layers.{i}"
        x = x + self_attention(p, key + ".self_attention", rms(x, p[key + ".pre_sa_norm.weight"]), pos, mask, 1, None)
        x = x + mlp(p, key + ".mlp", rms(x, p[key + ".post_sa_norm.weight"]), acts)
    return rms(x, p["encoder.norm.weight"])


def cross_kv(p, enc, pos):
    out = []
    for i in range(MODEL["decoder"]["n_layer"]):
        key = f"decoder.layers.{i}.cross_attention"
        k = rope(torch.einsum("bsd,dnh->bsnh", enc, p[key + ".k_proj.weight"]), pos).transpose(1, 2)
        v = torch.einsum("bsd,dnh->bsnh", enc, p[key + ".v_proj.weight"]).transpose(1, 2)
        out.append((k, v))
    return out


def decode_step(p, ids, pos, cross, cross_mask, caches, acts):
    x = sum(p[f"decoder.embeddings.{c}.weight"][ids[..., c]] for c in range(C))
    groups = MODEL["decoder"]["gqa_query_heads"] // MODEL["decoder"]["kv_heads"]
    for i in range(MODEL["decoder"]["n_layer"]):
        key = f"decoder.layers.{i}"
        x = x + self_attention(p, key + ".self_attention", rms(x, p[key + ".pre_sa_norm.weight"]), pos, None,
                               groups, caches[i])
        h = rms(x, p[key + ".pre_ca_norm.weight"])
        q = rope(torch.einsum("btd,dnh->btnh", h, p[key + ".cross_attention.q_proj.weight"]), pos).transpose(1, 2)
        o = attend(q, cross[i][0], cross[i][1], cross_mask)
        x = x + torch.einsum("bnth,nhd->btd", o, p[key + ".cross_attention.o_proj.weight"])
        x = x + mlp(p, key + ".mlp", rms(x, p[key + ".pre_mlp_norm.weight"]), acts)
    return torch.einsum("btd,dcv->btcv", rms(x, p["decoder.norm.weight"]), p["decoder.logits_dense.weight"])


def encode_text(text):
    b = list(text.replace("[S1]", "\x01").replace("[S2]", "\x02").encode("utf-8"))[:DATA["text_length"]]
    b += [0] * (DATA["text_length"] - len(b))
    return torch.tensor([b])


def mask_of(q, k, causal=False):
    m = (q[:, :, None] & k[:, None, :]) | (~q[:, :, None] & ~k[:, None, :])
    if causal:
        m = m & torch.tril(torch.ones(q.shape[1], k.shape[1], dtype=torch.bool))
    return m[:, None]


class Margin(Exception):
    pass


def greedy(g):
    top = torch.topk(g, 2, dim=-1).values
    if ((top[:, 0] - top[:, 1]) < MARGIN * (1.0 + g[torch.isfinite(g)].abs().max())).any():
        raise Margin()
    return [int(t) for t in g.argmax(-1)]


def delay_loop(sample, max_steps):
    frames = [[BOS] * C]
    ended, end = False, 0
    for step in range(max_steps):
        nxt = list(sample(frames[step], step))
        for c in range(C):
            if step < DELAYS[c]:
                nxt[c] = BOS
        if not ended and nxt[0] == EOS:
            ended, end = True, step
        if ended:
            d = step - end
            for c in range(C):
                if d == DELAYS[c]:
                    nxt[c] = EOS
                elif DELAYS[c] < d:
                    nxt[c] = PAD
        frames.append(nxt)
        if ended and step - end >= max(DELAYS):
            break
    return np.array(frames, dtype=np.int64).T


def revert(grid, limit_frames):
    g = grid[:, 1:][:, :limit_frames]
    T = g.shape[1]
    limit = max(T - max(DELAYS), 0)
    eos = [t for t in range(T) if g[0, t] == EOS]
    N = min(eos[0] if eos else limit, limit)
    assert N > 0
    out = np.stack([g[c, DELAYS[c]:DELAYS[c] + N] for c in range(C)])
    out[(out < 0) | (out > 1023)] = 0
    return out[None]


def filter_logits(logits, top_k, top_p):
    lp = logits - torch.logsumexp(logits, -1, keepdim=True)
    n = lp.shape[-1]
    if 0 < top_p < 1:
        s, idx = torch.sort(lp, -1)
        cum = torch.cumsum(torch.exp(s), -1)
        gap = (cum - (1 - top_p)).abs().min()
        if gap < 2e-6:  # float32 sums of the probabilities stray by about 1e-7
            raise Margin()
        s = torch.where(cum > 1 - top_p, s, torch.full_like(s, -math.inf))
        lp = torch.empty_like(lp).scatter_(-1, idx, s)
    if 0 < top_k < n:
        thr = torch.sort(lp, -1).values[..., n - top_k:n - top_k + 1]
        lp = torch.where(lp < thr, torch.full_like(lp, -math.inf), lp)
    return lp


def make_params(gen, acts):
    E, D = MODEL["encoder"]["n_embd"], MODEL["decoder"]["n_embd"]
    e, d = MODEL["encoder"], MODEL["decoder"]
    A = len(acts)
    p = {}

    def rnd(shape, scale):
        return torch.randn(shape, generator=gen) * scale

    def norm(key, n):
        p[key] = 1.0 + rnd((n,), 0.1)

    p["encoder.embedding.weight"] = rnd((SRC, E), 1.0)
    for i in range(e["n_layer"]):
        k = f"encoder.layers.{i}"
        norm(k + ".pre_sa_norm.weight", E)
        norm(k + ".post_sa_norm.weight", E)
        for n in ("q", "k", "v"):
            p[f"{k}.self_attention.{n}_proj.weight"] = rnd((E, e["n_head"], e["head_dim"]), 0.5 / math.sqrt(E))
        p[k + ".self_attention.o_proj.weight"] = rnd((e["n_head"], e["head_dim"], E), 1 / math.sqrt(32))
        p[k + ".mlp.wi_fused.weight"] = rnd((E, A, e["n_hidden"]), 1 / math.sqrt(E))
        p[k + ".mlp.wo.weight"] = rnd((e["n_hidden"], E), 0.5 / math.sqrt(e["n_hidden"]))
    norm("encoder.norm.weight", E)
    for c in range(C):
        p[f"decoder.embeddings.{c}.weight"] = rnd((V, D), 0.4)
    for i in range(d["n_layer"]):
        k = f"decoder.layers.{i}"
        for n in ("pre_sa_norm", "pre_ca_norm", "pre_mlp_norm"):
            norm(f"{k}.{n}.weight", D)
        s = k + ".self_attention"
        p[s + ".q_proj.weight"] = rnd((D, d["gqa_query_heads"], d["gqa_head_dim"]), 0.5 / math.sqrt(D))
        p[s + ".k_proj.weight"] = rnd((D, d["kv_heads"], d["gqa_head_dim"]), 0.5 / math.sqrt(D))
        p[s + ".v_proj.weight"] = rnd((D, d["kv_heads"], d["gqa_head_dim"]), 0.5 / math.sqrt(D))
        p[s + ".o_proj.weight"] = rnd((d["gqa_query_heads"], d["gqa_head_dim"], D), 1 / math.sqrt(64))
        x = k + ".cross_attention"
        p[x + ".q_proj.weight"] = rnd((D, d["cross_query_heads"], d["cross_head_dim"]), 0.5 / math.sqrt(D))
        p[x + ".k_proj.weight"] = rnd((E, d["cross_query_heads"], d["cross_head_dim"]), 0.5 / math.sqrt(E))
        p[x + ".v_proj.weight"] = rnd((E, d["cross_query_heads"], d["cross_head_dim"]), 0.5 / math.sqrt(E))
        p[x + ".o_proj.weight"] = rnd((d["cross_query_heads"], d["cross_head_dim"], D), 1 / math.sqrt(64))
        p[k + ".mlp.wi_fused.weight"] = rnd((D, A, d["n_hidden"]), 1 / math.sqrt(D))
        p[k + ".mlp.wo.weight"] = rnd((d["n_hidden"], D), 0.5 / math.sqrt(d["n_hidden"]))
    norm("decoder.norm.weight", D)
    p["decoder.logits_dense.weight"] = rnd((D, C, V), 1 / math.sqrt(D))
    return {k: torch.from_numpy(v.numpy().astype(np.float32).astype(np.float64)) for k, v in p.items()}


def dac_from_codes(w, codes):
    z = 0
    for j in range(codes.shape[0]):
        q = f"quantizer.quantizers.{j}."
        zq = w[q + "codebook.weight"][torch.tensor(codes[j]).long()].T[None]
        z = z + dac_fixtures.d_conv(w, q + "out_proj", zq)
    return descript_decode(DAC, w, z).reshape(-1)


def build(out, name, acts, seed, dac_w):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    tokens = encode_text(TEXT)
    L = DATA["text_length"]
    pos = torch.arange(L)[None].repeat(2, 1)
    pad = (tokens != 0).repeat(2, 1)
    enc_mask = mask_of(pad, pad)
    batch = torch.cat([torch.zeros_like(tokens), tokens], 0)
    cross_mask = mask_of(torch.ones(2, 1, dtype=torch.bool), pad)
    for attempt in range(100):
        p = make_params(torch.Generator().manual_seed(seed * 100 + attempt), acts)
        try:
            enc = encoder(p, batch, pos, enc_mask, acts)
            cross = cross_kv(p, enc, pos)
            caches = [dict() for _ in range(MODEL["decoder"]["n_layer"])]
            logs = []

            def sample(frame, step):
                ids = torch.tensor([[frame], [frame]])
                logits = decode_step(p, ids, torch.full((2, 1), step), cross, cross_mask, caches, acts)[:, 0]
                logs.append(logits)
                g = logits[1] + CFG * (logits[1] - logits[0])
                g[:, 1025:] = -math.inf
                return greedy(g)

            grid = delay_loop(sample, STEPS)
            reverted = revert(grid, DATA["audio_length"])
            break
        except Margin:
            continue
    else:
        raise SystemExit(f"{name}: no weights with clear greedy choices")
    exp = {"tokens": tokens, "encoder_out": enc, "step_logits": torch.stack(logs), "grid": grid,
           "reverted": reverted}
    for i, (k, v) in enumerate(cross):
        exp[f"cross_k_{i}"], exp[f"cross_v_{i}"] = k, v
    exp["waveform"] = dac_from_codes(dac_w, reverted[0])
    # The codec's float32 floor: torch's float32 run of the same decode.
    w32 = {k: v.float() if v.is_floating_point() else v for k, v in dac_w.items()}
    exp["waveform_f32"] = dac_from_codes(w32, reverted[0]).double()
    cfg = {"model": dict(MODEL, src_vocab_size=SRC, tgt_vocab_size=V), "data": dict(DATA)}
    if acts != ["silu", "linear"]:
        cfg["model"] = json.loads(json.dumps(cfg["model"]))
        cfg["model"]["encoder"]["mlp_activations"] = acts
        cfg["model"]["decoder"]["mlp_activations"] = acts
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    stored = {k: v.numpy().astype(np.float32) for k, v in p.items()}
    stored["decoder.unused_buffer"] = np.ones((3,), np.float32)  # ignored by the loader
    save_safetensors(os.path.join(folder, "model.safetensors"), stored)
    save_safetensors(os.path.join(out, name + "_expected.safetensors"),
                     {k: (v.numpy() if isinstance(v, torch.Tensor) else v) for k, v in exp.items()})


def filter_cases(out):
    rng = np.random.default_rng(59)
    cases = {}
    for attempt in range(200):
        logits = torch.from_numpy((rng.standard_normal((C, V)) * 3).astype(np.float32).astype(np.float64))
        try:
            for i, (k, tp) in enumerate([(35, 0.95), (0, 0.9), (35, 1.0), (V, 0.5), (35, 0.0), (1, 0.99)]):
                cases[f"filtered_{i}"] = filter_logits(logits, k, tp)
                cases[f"params_{i}"] = np.array([k, tp], np.float32)
            cases["logits"] = logits
            break
        except Margin:
            continue
    else:
        raise SystemExit("no logits clear of the nucleus boundary")
    save_safetensors(os.path.join(out, "filter_expected.safetensors"),
                     {k: (v.numpy() if isinstance(v, torch.Tensor) else v) for k, v in cases.items()})


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    dac_w = descript_params(DAC, Rng(441))
    codec = os.path.join(out, "descript-audio-codec-44khz")
    os.makedirs(codec)
    with open(os.path.join(codec, "config.json"), "w") as f:
        json.dump(DAC, f)
    dac_fixtures.save_safetensors(os.path.join(codec, "model.safetensors"), dac_w)
    build(out, "dia", ["silu", "linear"], 1, dac_w)
    build(out, "dia_gelu", ["gelu", "relu", "silu"], 2, dac_w)
    filter_cases(out)


if __name__ == "__main__":
    main()
