#!/usr/bin/python3
"""The Irodori benchmark's peer: the voice's plain-torch reference
(apps/macos/CorvaneTTS/tests/data/irodori_reference.py) at the default sizes of
bench/corvane_irodori_bench.cpp, timing what IrodoriSampling times: the text encoder over 256
tokens, the speaker encoder over the reference latents and 40 Euler steps (20 guided over three
conditions' worth of calls), with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/irodori_peer.py --frames 250 --dtype float32
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/irodori_peer.py --frames 750 --dtype bfloat16 --steps 4

The reference's functions run as written, in the run's dtype instead of float64 (its float64
casts of masks are taken to the run's dtype), with one change the C++ sampler also makes: the
text and speaker keys and values of each layer are computed once per condition and reused by
every step. With --steps 4 only four steps are timed (two guided, two not, as the schedule
falls) and scaled to 40. Random weights and random token ids: the cost does not depend on them.
Prints the seconds as JSON.
"""

import argparse
import json
import os
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import irodori_reference as ref  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

RELEASE = {"latent_dim": 32, "model_dim": 1280, "num_layers": 12, "num_heads": 20, "mlp_ratio": 2.875,
           "text_mlp_ratio": 2.6, "speaker_mlp_ratio": 2.6, "text_vocab_size": 99574, "text_dim": 512,
           "text_layers": 10, "text_heads": 8, "speaker_dim": 768, "speaker_layers": 8, "speaker_heads": 12,
           "timestep_embed_dim": 512, "adaln_rank": 192, "norm_eps": 1e-5}
TEXT_LENGTH, TEXT_TOKENS = 256, 74


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=250)
    ap.add_argument("--dtype", choices=["float32", "bfloat16"], default="float32")
    ap.add_argument("--steps", type=int, default=40)
    a = ap.parse_args()
    dtype = getattr(torch, a.dtype)
    torch.set_default_dtype(dtype)
    torch.Tensor.double = lambda self: self.to(torch.get_default_dtype())

    cache = {}
    plain_kv = ref.context_kv

    def cached_kv(p, r, l, name, s):
        key = (l, name, tuple(s.shape), bool(s.any()))
        if key not in cache:
            cache[key] = plain_kv(p, r, l, name, s)
        return cache[key]

    ref.context_kv = cached_kv

    gen = torch.Generator().manual_seed(0)
    r = ref.resolved(RELEASE)
    p = {k: v.to(dtype) for k, v in ref.make_params(gen, r).items()}
    ids = torch.randint(3, r["text_vocab_size"], (1, TEXT_LENGTH), generator=gen)
    mask = torch.tensor([[True] * TEXT_TOKENS + [False] * (TEXT_LENGTH - TEXT_TOKENS)])
    latents = torch.randn(1, a.frames, 32, generator=gen).to(dtype)
    latent_mask = torch.ones(1, a.frames, dtype=torch.bool)
    noise = torch.randn(1, a.frames, 32, generator=gen).to(dtype)

    start = time.perf_counter()
    ts = ref.rms(ref.encode_tokens(p, r, "text_encoder", ids, mask), p["text_norm.weight"]).to(dtype)
    spk, spk_mask = ref.speaker_state(p, r, latents, latent_mask)
    spk = spk.to(dtype)
    for l in range(r["num_layers"]):
        for name, s in (("text", ts), ("speaker", spk)):
            cached_kv(p, r, l, name, s)
            cached_kv(p, r, l, name, torch.zeros_like(s))
    encoders = time.perf_counter() - start
    start = time.perf_counter()
    x = ref.sample_rf(p, r, {"num_steps": a.steps}, ts, mask, spk, spk_mask, None, None, noise)
    steps = (time.perf_counter() - start) * 40 / a.steps
    assert x.shape == (1, a.frames, 32) and bool(torch.isfinite(x).all())
    print(json.dumps({"frames": a.frames, "dtype": a.dtype, "threads": THREADS, "timed_steps": a.steps,
                      "encoders_and_contexts_s": round(encoders, 3), "steps_s": round(steps, 2),
                      "sampling_s": round(encoders + steps, 2)}))


if __name__ == "__main__":
    main()
