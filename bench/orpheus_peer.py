#!/usr/bin/python3
"""Times the plain-torch Llama decoder of apps/macos/CorvaneTTS/tests/data/llama_tts_reference.py
at the Orpheus release shape, the peer of bench/corvane_orpheus_bench.cpp, with the same number
of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/orpheus_peer.py
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/orpheus_peer.py --steps 20

The decoder step (grouped heads, the key/value cache, the Llama 3 rotary periods) is the
reference's `decoder_step` (every prompt position through the head, as the voice does), on random
weights in bfloat16 at 28 layers of 3072, 24 heads of 128 on 8, feed-forward 8192 and an untied
head of 156,940 rows; the rotation is made in the activations' dtype. Greedy ids after a prompt of
the C++ benchmark's length (28: startOfHuman, the sentence's 25 ids, endOfText, endOfHuman).
The SNAC codec is not part of the peer. With --steps below 351 that many steps are timed and
scaled. Prints the prefill, the mean step, one step at position 500 and the sentence (prefill and
every step) as JSON.
"""

import argparse
import json
import os
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import llama_tts_reference as ref  # noqa: E402

torch.set_num_threads(THREADS)  # after the imports, which may set one thread
torch.set_grad_enabled(False)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = 3072, 28, 24, 8, 128, 8192, 156940
TOKENS = 351  # startOfSpeech and 350 audio tokens: 50 frames
PROMPT = 28  # startOfHuman, the sentence's 25 ids, endOfText, endOfHuman
SCALING = {"rope_type": "llama3", "factor": 32.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
           "original_max_position_embeddings": 8192}


def rotate(x, offset, periods):
    """The reference's rotation with its angles cast to the activations' dtype."""
    half = x.shape[-1] // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / torch.from_numpy(periods.astype(np.float64))[None, :]
    cos, sin = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


ref.rotate = rotate


def weights():
    g = torch.Generator().manual_seed(1)

    def draw(*shape, scale=WIDTH ** -0.5):
        return ((torch.rand(shape, generator=g) * 2 - 1) * scale).to(torch.bfloat16)

    def norm(n):
        return torch.ones(n, dtype=torch.bfloat16)

    w = {"model.embed_tokens.weight": draw(VOCAB, WIDTH, scale=1.0), "model.norm.weight": norm(WIDTH),
         "lm_head.weight": draw(VOCAB, WIDTH)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        w[p + "self_attn.q_proj.weight"] = draw(HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.k_proj.weight"] = draw(KV_HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.v_proj.weight"] = draw(KV_HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.o_proj.weight"] = draw(WIDTH, HEADS * HEAD_DIM)
        w[p + "mlp.gate_proj.weight"] = draw(FFN, WIDTH)
        w[p + "mlp.up_proj.weight"] = draw(FFN, WIDTH)
        w[p + "mlp.down_proj.weight"] = draw(WIDTH, FFN, scale=FFN ** -0.5)
        w[p + "input_layernorm.weight"] = norm(WIDTH)
        w[p + "post_attention_layernorm.weight"] = norm(WIDTH)
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int)
    args = ap.parse_args()
    steps = min(args.steps or TOKENS, TOKENS)
    w = weights()
    cfg = {"heads": HEADS, "kv_heads": KV_HEADS, "head_dim": HEAD_DIM, "layers": LAYERS,
           "periods": ref.llama3_periods(HEAD_DIM, 500000.0, SCALING)}
    gen = torch.Generator().manual_seed(2)
    prompt = torch.randint(0, 128000, (PROMPT,), generator=gen).tolist()
    cache = [None] * LAYERS
    start = time.perf_counter()
    logits = ref.decoder_step(w, cfg, prompt, cache)[0, -1]
    prefill = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(steps):
        logits = ref.decoder_step(w, cfg, [int(torch.argmax(logits))], cache)[0, -1]
    step = (time.perf_counter() - start) / steps
    # One step at position 500.
    cache = [None] * LAYERS
    ref.decoder_step(w, cfg, torch.randint(0, 128000, (500,), generator=gen).tolist(), cache)
    times = []
    for _ in range(3):
        trial = [c for c in cache]
        start = time.perf_counter()
        ref.decoder_step(w, cfg, [1000], trial)
        times.append(time.perf_counter() - start)
    print(json.dumps({"threads": THREADS, "prompt_tokens": PROMPT, "timed_steps": steps,
                      "prefill_s": prefill, "step_ms": step * 1e3, "token_500_ms": min(times) * 1e3,
                      "sentence_s": prefill + TOKENS * step}))


if __name__ == "__main__":
    main()
