#!/usr/bin/env python3
"""The Echo benchmark's peer: the voice's plain-torch reference at the benchmark's release shapes
in float32 on two threads, timing the sampling of EchoSampling (the text and speaker contexts and
40 Euler steps over 640 frames, 20 of them guided). The codec is not part of the peer.

usage: corvane_echo_peer.py
"""
import os
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import echo_reference as ref  # noqa: E402

torch.set_default_dtype(torch.float32)
torch.set_num_threads(2)

RELEASE = {
    "latent_size": 64, "model_size": 1280, "num_layers": 12, "num_heads": 20, "intermediate_size": 3680,
    "norm_eps": 1e-5, "text_vocab_size": 256, "text_model_size": 512, "text_num_layers": 10,
    "text_num_heads": 8, "text_intermediate_size": 1331, "speaker_patch_size": 4, "speaker_model_size": 768,
    "speaker_num_layers": 8, "speaker_num_heads": 12, "speaker_intermediate_size": 1996,
    "timestep_embed_size": 512, "adaln_rank": 192,
}
SAMPLER = {"num_steps": 40, "cfg_scale_text": 3.0, "cfg_scale_speaker": 5.0, "cfg_min_t": 0.5, "cfg_max_t": 1.0,
           "sequence_length": 640}
TEXT = "[S1] The mitochondria is the powerhouse of the cell, and today we will see why that matters."


def main():
    ref.DIT.update(RELEASE)
    gen = torch.Generator().manual_seed(0)
    with torch.no_grad():
        p = ref.make_params(gen)
        ids, mask = ref.tokens(TEXT, 768)
        speaker = torch.randn(1, 104, 64, generator=gen)
        speaker_mask = torch.ones(1, 104, dtype=torch.bool)
        noise = torch.randn(1, 640, 64, generator=gen)
        start = time.perf_counter()
        out = ref.sample_whole(p, SAMPLER, speaker, speaker_mask, ids, mask, noise)
        seconds = time.perf_counter() - start
    assert out.shape == (1, 640, 64)
    print(f"EchoSampling torch float32, 2 threads: {seconds:.2f} s")


if __name__ == "__main__":
    main()
