#!/usr/bin/env python3
"""The Bark and Dia benchmarks' peer. Bark: the voice's plain-torch reference at the benchmark's release shapes
(12 layers of 768, 12 heads; vocabularies 129 600 / 10 048, 12 096 / 12 096, 1 056 / 1 056) in
float32 on two threads, random weights, timing what BarkSentence's stage counters time: 150
semantic tokens with the end token barred, the coarse stage over them and the fine stage, each
with greedy choices; then one cached semantic step at position 257 + 75, one cached coarse step
at 317 + 30 and one fine window of six passes over 1024 frames. Encodec is not part of the peer.
With --dia, instead DiaStep: one guided decoder step of both rows at position 100 of the 1.6 B
class (6.4 GB of float32 weights), after the encoder and the cross keys and values.

usage: corvane_bark_peer.py [--dia]
"""
import math
import os
import sys
import time

os.environ["OMP_NUM_THREADS"] = "2"
os.environ["OPENBLAS_NUM_THREADS"] = "2"
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import bark_reference as ref  # noqa: E402
import dia_reference as dref  # noqa: E402

torch.set_default_dtype(torch.float32)
torch.set_num_threads(2)
torch.set_grad_enabled(False)

ref.WIDTH, ref.LAYERS, ref.HEADS = 768, 12, 12
SEMANTIC_TOKENS = 150
TEXT_IDS = [(7 * i) % 1000 + 5 for i in range(40)]


def greedy(logits, margin=None):
    return logits.argmax(-1)


ref.greedy = greedy


def make_params(gen):
    p = {}
    C = ref.WIDTH

    def rnd(shape, scale):
        return torch.randn(shape, generator=gen) * scale

    for stage, (vin, vout) in ref.VOCABS.items():
        fine = stage == "fine_acoustics"
        if fine:
            for j in range(8):
                p[f"{stage}.input_embeds_layers.{j}.weight"] = rnd((vin, C), 0.7)
            for j in range(7):
                p[f"{stage}.lm_heads.{j}.weight"] = rnd((vout, C), 2.0 / math.sqrt(C))
        else:
            p[f"{stage}.input_embeds_layer.weight"] = rnd((vin, C), 0.7)
            p[f"{stage}.lm_head.weight"] = rnd((vout, C), 2.0 / math.sqrt(C))
        p[f"{stage}.position_embeds_layer.weight"] = rnd((ref.BLOCK, C), 0.3)
        for n in range(ref.LAYERS):
            key = f"{stage}.layers.{n}"
            for norm in ("layernorm_1", "layernorm_2"):
                p[f"{key}.{norm}.weight"] = 1.0 + rnd((C,), 0.1)
                if fine:
                    p[f"{key}.{norm}.bias"] = rnd((C,), 0.1)
            p[f"{key}.attn.att_proj.weight"] = rnd((3 * C, C), 1.0 / math.sqrt(C))
            p[f"{key}.attn.out_proj.weight"] = rnd((C, C), 1.0 / math.sqrt(C))
            p[f"{key}.mlp.in_proj.weight"] = rnd((4 * C, C), 1.0 / math.sqrt(C))
            p[f"{key}.mlp.out_proj.weight"] = rnd((C, 4 * C), 0.5 / math.sqrt(4 * C))
        p[f"{stage}.layernorm_final.weight"] = 1.0 + rnd((C,), 0.1)
        if fine:
            p[f"{stage}.layernorm_final.bias"] = rnd((C,), 0.1)
    return p


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def median_step(fn, n):
    times = []
    for _ in range(n):
        _, t = timed(fn)
        times.append(t)
    return sorted(times)[len(times) // 2]


def cached(p, stage, prompt, merge, warm, token):
    caches = [dict() for _ in range(ref.LAYERS)]
    ref.gpt(p, stage, prompt, merge, caches)
    for _ in range(warm):
        ref.gpt(p, stage, [token], merge, caches)

    def step():
        copy = [dict(c) for c in caches]
        return ref.gpt(p, stage, [token], merge, copy)

    return step


def dia_rope(x, pos):
    h = x.shape[-1] // 2
    ts = dref.MIN_TS * (dref.MAX_TS / dref.MIN_TS) ** (2 * torch.arange(h, dtype=torch.float32) / (2 * h))
    angle = pos.float()[..., None, None] / ts
    s, c = torch.sin(angle), torch.cos(angle)
    first, second = x[..., :h], x[..., h:]
    return torch.cat([first * c - second * s, second * c + first * s], -1)


def dia_params(gen):
    dref.MODEL = {"encoder": {"n_layer": 12, "n_embd": 1024, "n_hidden": 4096, "n_head": 16, "head_dim": 128},
                  "decoder": {"n_layer": 18, "n_embd": 2048, "n_hidden": 8192, "gqa_query_heads": 16,
                              "kv_heads": 4, "gqa_head_dim": 128, "cross_query_heads": 16, "cross_head_dim": 128}}
    dref.DATA = {"text_length": 1024, "audio_length": 3072}
    dref.rope = dia_rope
    e, d = dref.MODEL["encoder"], dref.MODEL["decoder"]
    E, D = e["n_embd"], d["n_embd"]
    p = {}

    def rnd(shape):
        return torch.randn(shape, generator=gen) * 0.02

    p["encoder.embedding.weight"] = rnd((dref.SRC, E))
    for i in range(e["n_layer"]):
        k = f"encoder.layers.{i}"
        p[k + ".pre_sa_norm.weight"] = torch.ones(E)
        p[k + ".post_sa_norm.weight"] = torch.ones(E)
        for n in ("q", "k", "v"):
            p[f"{k}.self_attention.{n}_proj.weight"] = rnd((E, e["n_head"], e["head_dim"]))
        p[k + ".self_attention.o_proj.weight"] = rnd((e["n_head"], e["head_dim"], E))
        p[k + ".mlp.wi_fused.weight"] = rnd((E, 2, e["n_hidden"]))
        p[k + ".mlp.wo.weight"] = rnd((e["n_hidden"], E))
    p["encoder.norm.weight"] = torch.ones(E)
    for c in range(dref.C):
        p[f"decoder.embeddings.{c}.weight"] = rnd((dref.V, D))
    for i in range(d["n_layer"]):
        k = f"decoder.layers.{i}"
        for n in ("pre_sa_norm", "pre_ca_norm", "pre_mlp_norm"):
            p[f"{k}.{n}.weight"] = torch.ones(D)
        s = k + ".self_attention"
        p[s + ".q_proj.weight"] = rnd((D, d["gqa_query_heads"], d["gqa_head_dim"]))
        p[s + ".k_proj.weight"] = rnd((D, d["kv_heads"], d["gqa_head_dim"]))
        p[s + ".v_proj.weight"] = rnd((D, d["kv_heads"], d["gqa_head_dim"]))
        p[s + ".o_proj.weight"] = rnd((d["gqa_query_heads"], d["gqa_head_dim"], D))
        x = k + ".cross_attention"
        p[x + ".q_proj.weight"] = rnd((D, d["cross_query_heads"], d["cross_head_dim"]))
        p[x + ".k_proj.weight"] = rnd((E, d["cross_query_heads"], d["cross_head_dim"]))
        p[x + ".v_proj.weight"] = rnd((E, d["cross_query_heads"], d["cross_head_dim"]))
        p[x + ".o_proj.weight"] = rnd((d["cross_query_heads"], d["cross_head_dim"], D))
        p[k + ".mlp.wi_fused.weight"] = rnd((D, 2, d["n_hidden"]))
        p[k + ".mlp.wo.weight"] = rnd((d["n_hidden"], D))
    p["decoder.norm.weight"] = torch.ones(D)
    p["decoder.logits_dense.weight"] = rnd((D, dref.C, dref.V))
    return p


def dia_step():
    gen = torch.Generator().manual_seed(0)
    p = dia_params(gen)
    acts = ["silu", "linear"]
    tokens = dref.encode_text("[S1] The mitochondria is the powerhouse of the cell, and today we will see why.")
    L = dref.DATA["text_length"]
    pos = torch.arange(L)[None].repeat(2, 1)
    pad = (tokens != 0).repeat(2, 1)
    batch = torch.cat([torch.zeros_like(tokens), tokens], 0)
    enc = dref.encoder(p, batch, pos, dref.mask_of(pad, pad), acts)
    cross = dref.cross_kv(p, enc, pos)
    cross_mask = dref.mask_of(torch.ones(2, 1, dtype=torch.bool), pad)
    # Self-attention caches of 100 positions, the key heads already repeated for the queries.
    caches = []
    for _ in range(dref.MODEL["decoder"]["n_layer"]):
        k = torch.randn(2, 16, 100, 128, generator=gen)
        caches.append({"k": k, "v": k})
    ids = torch.full((2, 1, dref.C), 5)
    position = torch.full((2, 1), 100)

    def step():
        copy = [dict(c) for c in caches]
        return dref.decode_step(p, ids, position, cross, cross_mask, copy, acts)

    t = median_step(step, 5)
    print(f"DiaStep torch float32, 2 threads: {t * 1e3:.1f} ms")


def main():
    if "--dia" in sys.argv:
        dia_step()
        return
    p = make_params(torch.Generator().manual_seed(0))
    sem, t_sem = timed(lambda: ref.run_semantic(p, TEXT_IDS, None, SEMANTIC_TOKENS, False))
    coarse, t_coarse = timed(lambda: ref.run_coarse(p, sem, None, 60, 60))
    _, t_fine = timed(lambda: ref.run_fine(p, coarse, None, False))
    audio = coarse.shape[1] / 75.0
    print(f"BarkSentence torch float32, 2 threads: semantic {t_sem:.2f} s, coarse {t_coarse:.2f} s, "
          f"fine {t_fine:.2f} s, {t_sem + t_coarse + t_fine:.2f} s before Encodec for {audio:.2f} s "
          f"of audio ({len(sem)} semantic tokens, {coarse.shape[1]} frames)")
    t = median_step(cached(p, "semantic", [10000] * 513, True, 75, 7), 20)
    print(f"BarkSemanticToken torch float32, 2 threads: {t * 1e3:.1f} ms")
    t = median_step(cached(p, "coarse_acoustics", [12048] * 317, False, 30, 10005), 20)
    print(f"BarkCoarseToken torch float32, 2 threads: {t * 1e3:.1f} ms")
    window = torch.randint(0, 1024, (2, 225), generator=torch.Generator().manual_seed(1)).numpy()
    _, t = timed(lambda: ref.run_fine(p, window, None, False))
    print(f"BarkFineWindow torch float32, 2 threads: {t:.2f} s")


if __name__ == "__main__":
    main()
