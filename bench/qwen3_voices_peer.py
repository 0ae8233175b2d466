#!/usr/bin/python3
"""Times the plain-torch Qwen3 decoder of apps/macos/CorvaneTTS/tests/data/qwen3_voices_reference.py
at the assumed release shapes, the peer of bench/corvane_qwen3_voices_bench.cpp, with the same
number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3_voices_peer.py snac --bits 16
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3_voices_peer.py snac --bits 4 --steps 5
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3_voices_peer.py outetts --steps 200

The decoder step (q/k norms before the rotation, grouped heads, the key/value cache) is the
reference's `qwen3_step` with `logits_of` (every prompt position through the head, as the voices
do), on random weights in bfloat16 at 28 layers of 1024, 16 heads of 128 on 8, feed-forward 3072
and an untied head of 180,352 (SNAC) or 157,696 (OuteTTS) rows; the rotation is made in the
activations' dtype (bench/qwen3asr_peer.py's). The 4-bit copy keeps the matrices packed (affine,
group 64, bfloat16 scales and offsets: qwen3asr_peer's Matrix) and, torch having no 4-bit product,
dequantizes each where it is used, computing in float32. Greedy ids after a prompt of the C++
benchmark's length (28 ids for SNAC; --prompt for OuteTTS, the count its prompt_tokens counter
gives). The codecs are not part of the peer. With --steps below the voice's count (350 SNAC, 1200
OuteTTS) that many steps are timed and scaled. Prints the prefill, the mean step and the sentence
(prefill and every step), and for OuteTTS the first streamed audio (prefill and 275 steps), as
JSON.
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
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import qwen3asr_peer as asr  # noqa: E402  (dtype-aware rope, packed 4-bit matrices)
import qwen3_voices_reference as qv  # noqa: E402

qv.rope = asr.rope
torch.set_num_threads(THREADS)  # after the imports, which set one thread
torch.set_grad_enabled(False)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN = 1024, 28, 16, 8, 128, 3072
VOCAB = {"snac": 180352, "outetts": 157696}
TOKENS = {"snac": 350, "outetts": 1200}
STREAM_TOKENS = 275
SNAC_PROMPT = 28  # 151672, the text's 25 ids, 151645, 151673


class Rows(asr.Matrix):
    """A packed embedding table looked up with ids of any shape."""

    def __getitem__(self, ids):
        return self.dense(ids.reshape(-1)).view(*ids.shape, -1)


def weights(vocab, bits):
    g = torch.Generator().manual_seed(1)
    s = WIDTH ** -0.5

    def draw(*shape, scale=s):
        return asr.draw(shape, g, scale)

    def norm(n):
        return torch.ones(n, dtype=torch.bfloat16)

    w = {"model.embed_tokens.weight": draw(vocab, WIDTH, scale=1.0), "model.norm.weight": norm(WIDTH),
         "lm_head.weight": draw(vocab, WIDTH)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        w[p + "self_attn.q_proj.weight"] = draw(HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.k_proj.weight"] = draw(KV_HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.v_proj.weight"] = draw(KV_HEADS * HEAD_DIM, WIDTH)
        w[p + "self_attn.o_proj.weight"] = draw(WIDTH, HEADS * HEAD_DIM, scale=(HEADS * HEAD_DIM) ** -0.5)
        w[p + "self_attn.q_norm.weight"] = norm(HEAD_DIM)
        w[p + "self_attn.k_norm.weight"] = norm(HEAD_DIM)
        w[p + "mlp.gate_proj.weight"] = draw(FFN, WIDTH)
        w[p + "mlp.up_proj.weight"] = draw(FFN, WIDTH)
        w[p + "mlp.down_proj.weight"] = draw(WIDTH, FFN, scale=FFN ** -0.5)
        w[p + "input_layernorm.weight"] = norm(WIDTH)
        w[p + "post_attention_layernorm.weight"] = norm(WIDTH)
    if bits == 4:
        w = {k: ((Rows if k == "model.embed_tokens.weight" else asr.Matrix)(v) if v.dim() == 2 else v.float())
             for k, v in w.items()}
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("voice", choices=("snac", "outetts"))
    ap.add_argument("--bits", type=int, choices=(16, 4), default=16)
    ap.add_argument("--steps", type=int)
    ap.add_argument("--prompt", type=int, default=1000)
    args = ap.parse_args()
    total = TOKENS[args.voice]
    steps = min(args.steps or total, total)
    prompt_length = SNAC_PROMPT if args.voice == "snac" else args.prompt
    w = weights(VOCAB[args.voice], args.bits)
    cfg = {"heads": HEADS, "kv_heads": KV_HEADS, "head_dim": HEAD_DIM, "layers": LAYERS, "theta": 1000000.0,
           "rope_scale": 1.0}
    prompt = torch.randint(0, 151643, (prompt_length,), generator=torch.Generator().manual_seed(2)).tolist()
    cache = [None] * LAYERS
    start = time.perf_counter()
    logits = qv.logits_of(w, cfg, prompt, cache)[0, -1]
    prefill = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(steps):
        logits = qv.logits_of(w, cfg, [int(torch.argmax(logits))], cache)[0, -1]
    step = (time.perf_counter() - start) / steps
    result = {"voice": args.voice, "bits": args.bits, "threads": THREADS, "prompt_tokens": prompt_length,
              "timed_steps": steps, "prefill_s": prefill, "step_ms": step * 1e3,
              "sentence_s": prefill + total * step}
    if args.voice == "outetts":
        result["first_audio_s"] = prefill + STREAM_TOKENS * step
    print(json.dumps(result))


if __name__ == "__main__":
    main()
