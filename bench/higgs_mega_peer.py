#!/usr/bin/python3
"""Times the plain-torch Higgs Audio 3 and Mega-ASR references at the release sizes, the peers of
bench/corvane_higgs_mega_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/higgs_mega_peer.py higgs
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/higgs_mega_peer.py mega

Higgs Audio 3: the front end, encoder, pooling and projector of
apps/macos/CorvaneSTT/tests/data/audio_lm_recogniser_fixtures_higgs_mega.py at the configuration's
defaults over the three padded 4 s chunks of 10 s, then the Qwen3 decoder of
make_qwen3asr_fixtures.py (2048 wide, 28 layers) with an own head whose end rows are zero: the
prefill of the 187 positions the C++ prompt has, then 40 greedy steps. Mega-ASR: the Qwen3-ASR
recognition of bench/qwen3asr_peer.py plus the router of the fixture generator at its assumed
sizes (C 256, D 256, 4 layers, F 1024, H 256, P 1500) on the same 10 s. Weights random in
bfloat16. Prints the phases' seconds and the real-time factor (median of the runs) as JSON.
"""

import argparse
import json
import os
import statistics
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data"))
import qwen3asr_peer as qp  # noqa: E402  (sets the Qwen3-ASR release sizes, bfloat16 draws)
import audio_lm_recogniser_fixtures_higgs_mega as hm  # noqa: E402

q = qp.q
torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)
DTYPE = qp.DTYPE
TOKENS, SECONDS = 40, 10.0
END_IDS = qp.END_IDS

(hm.H_MELS, hm.H_D, hm.H_LAYERS, hm.H_HEADS, hm.H_FFN, hm.H_POS) = 128, 1280, 32, 20, 5120, 1500
(hm.R_D, hm.R_LAYERS, hm.R_F, hm.R_C, hm.R_H, hm.R_P, hm.R_HEADS) = 256, 4, 1024, 256, 256, 1500, 4
q.OUT_DIM, q.D, q.I = 2048, 2048, 6144
# 31 prompt ids before the audio and 6 after it: what the benchmark's tokenizer makes of the
# default instruction and the chat markers.
PREFIX, SUFFIX = 31, 6

_router_features = hm.router_features
hm.router_features = lambda samples: _router_features(samples).to(DTYPE)


def higgs_run(enc, proj, dec, head, samples):
    t0 = time.perf_counter()
    audio = []
    for piece in hm.higgs_chunks(samples, 4.0):
        feats = hm.higgs_mel(piece).to(DTYPE)
        audio.append(hm.higgs_project(hm.higgs_encode(feats, enc), proj)[0])
    audio = torch.cat(audio)
    t1 = time.perf_counter()
    table = dec["embed_tokens.weight"]
    ids_before = torch.arange(1, PREFIX + 1)
    ids_after = torch.arange(PREFIX + 1, PREFIX + SUFFIX + 1)
    emb = torch.cat([table[ids_before], audio.to(DTYPE), table[ids_after]])[None]
    cache = []
    h = q.decode_step(dec, emb, cache)
    logits = h[0, -1] @ head.T
    t2 = time.perf_counter()
    tokens = []
    for _ in range(TOKENS):
        t = int(torch.argmax(logits))
        tokens.append(t)
        h = q.decode_step(dec, table[torch.tensor([t])][None], cache)
        logits = h[0, -1] @ head.T
    t3 = time.perf_counter()
    assert emb.shape[1] == 187 and audio.shape[0] == 150 and not set(tokens) & set(END_IDS)
    return {"encoder_s": t1 - t0, "prefill_s": t2 - t1, "step_ms": (t3 - t2) / TOKENS * 1e3,
            "total_s": t3 - t0}


def mega_run(enc, dec, router, samples):
    t0 = time.perf_counter()
    hm.router_logits(router, hm.leading_window(samples))
    t1 = time.perf_counter()
    out = qp.transcribe(enc, dec, samples, 16, TOKENS)
    out["routing_s"] = t1 - t0
    out["total_s"] += t1 - t0
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=["higgs", "mega"])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    g = torch.Generator().manual_seed(1)
    samples = (0.1 * rng.standard_normal(int(SECONDS * 16000))).astype(np.float32)
    if args.model == "higgs":
        enc = hm.higgs_encoder_weights(g)
        proj = hm.higgs_projector_weights(g, True)
        dec = qp.decoder(g, 16)
        head = qp.draw((q.V, q.D), g, 1.0)
        head[list(END_IDS)] = 0
        name = "HiggsAudio3Transcribe10s"
        run = lambda: higgs_run(enc, proj, dec, head, samples)  # noqa: E731
    else:
        enc, dec = q.encoder_weights(g), qp.decoder(g, 16)
        router = {k: v for k, v in hm.router_sidecar(g).items() if v.dtype != torch.int64}
        name = "MegaASRTranscribe10s"
        run = lambda: mega_run(enc, dec, router, samples)  # noqa: E731
    run()  # one-off costs
    runs = [run() for _ in range(args.runs)]
    out = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    out["real_time_factor"] = out["total_s"] / SECONDS
    out["runs"] = [r["total_s"] / SECONDS for r in runs]
    json.dump({"threads": THREADS, name: out}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
