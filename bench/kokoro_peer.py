#!/usr/bin/python3
"""Times the Kokoro and Kitten voices at release shapes in plain torch, the peers of
bench/corvane_kokoro_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/kokoro_peer.py kokoro
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/kokoro_peer.py kitten
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/kokoro_peer.py inverse

The networks, the harmonic source and the transforms are those of
apps/macos/CorvaneTTS/tests/data/kokoro_reference.py at the bench's shapes with its random
weights, run in float32 instead of the reference's float64: the weights are handed out as float32
tensors once, float64 arrays made inside the reference become float32 (the harmonic source's voiced mask
stays float64 up to its projection), the bidirectional LSTM runs in float32 and the ALBERT mask
(all ones) is left out, which is the same. As in the bench
the duration projection gives every token 5 frames: 42 tokens make 126,000 samples (5.25 s).
The reference's transforms are numpy with Python loops (Kitten's inverse is the per-sample host
loop of the voice); `inverse` also times torch.istft on the same spectrum. Prints the seconds
(median of the runs), the real-time factor and the peak resident memory as JSON.
"""

import argparse
import json
import math
import os
import resource
import statistics
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import kokoro_reference as kr  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_default_dtype(torch.float32)
torch.set_grad_enabled(False)

PLBERT = dict(num_hidden_layers=12, num_attention_heads=12, hidden_size=768, intermediate_size=2048,
              max_position_embeddings=512, embedding_size=128)
ISTFT = dict(resblock_kernel_sizes=[3, 7, 11], upsample_rates=[10, 6], upsample_initial_channel=512,
             resblock_dilation_sizes=[[1, 3, 5]] * 3, upsample_kernel_sizes=[20, 12],
             gen_istft_n_fft=20, gen_istft_hop_size=5)
HIDDEN, STYLE, LAYERS, BINS, ASR, KERNEL = 512, 128, 3, 50, 64, 5
PHONEMES, FRAMES, RATE = 40, 5, 24000
kr.N_TOKEN = 178
kr.ISTFT = ISTFT


class Float32Torch:
    """torch as the reference sees it: tensors made from float64 arrays come out float32."""

    def __getattr__(self, name):
        return getattr(torch, name)

    @staticmethod
    def tensor(data, *args, **kwargs):
        t = torch.tensor(data, *args, **kwargs)
        return t.float() if t.dtype == torch.float64 else t

    @staticmethod
    def arange(*args, dtype=None, **kwargs):
        return torch.arange(*args, dtype=torch.float32 if dtype == torch.float64 else dtype, **kwargs)


kr.torch = Float32Torch()
# The source's voiced mask is made float64 with .double(); its projection runs in float32.
_linear = kr.linear
kr.linear = lambda W, p, x: _linear(W, p, x.float())
_albert = kr.albert
kr.albert = lambda W, cfg, ids, mask=None: _albert(W, cfg, ids, None)


def bilstm(W, p, x):
    i, h = x.shape[-1], W.w[p + ".weight_hh_l0"].shape[1]
    m = torch.nn.LSTM(i, h, batch_first=True, bidirectional=True)
    for n in ["weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"]:
        getattr(m, n).copy_(W.T(p + "." + n))
        getattr(m, n + "_reverse").copy_(W.T(p + "." + n + "_reverse"))
    return m(x)[0]


kr.bilstm = bilstm


def weights(kitten):
    rng = np.random.default_rng(5)
    widths = (1024, 512) if kitten else None
    W = kr.make_weights(rng, PLBERT, HIDDEN, STYLE, LAYERS, BINS, ASR, KERNEL, ISTFT, widths)
    W.w["predictor.duration_proj.linear_layer.weight"][:] = 0
    W.w["predictor.duration_proj.linear_layer.bias"][:] = math.log(0.1 / 0.9)
    tensors = {k: torch.from_numpy(np.ascontiguousarray(v, np.float32)) for k, v in W.w.items()
               if v.dtype == np.float32}
    W.T = lambda name: tensors[name]
    return W, sum(v.size for v in W.w.values())


def sentence(kitten, runs):
    W, count = weights(kitten)
    cfg = {"istftnet": ISTFT, "plbert": PLBERT, "n_layer": LAYERS, "text_encoder_kernel_size": KERNEL}
    rng = np.random.default_rng(3)
    ids = torch.tensor([[0] + list(rng.integers(1, 178, PHONEMES)) + [0]])
    row = torch.tensor(rng.standard_normal((1, 256)) * 0.5, dtype=torch.float32)
    times, out = [], {}
    for _ in range(runs + 1):
        out = {}
        start = time.perf_counter()
        kr.forward(W, cfg, ids, row, 1.0, rng, out, kitten=kitten)
        times.append(time.perf_counter() - start)
    if not np.all(out["durations"] == FRAMES):
        raise SystemExit("unexpected durations")
    seconds = out["waveform"].size / RATE
    t = statistics.median(times[1:])
    return {"voice": "kitten" if kitten else "kokoro", "threads": THREADS, "weights_M": count / 1e6,
            "audio_s": seconds, "seconds": t, "real_time_factor": t / seconds,
            "finite": bool(np.all(np.isfinite(out["waveform"])))}


def inverse(runs):
    rng = np.random.default_rng(4)
    mag = np.abs(rng.standard_normal((11, 24001))).astype(np.float32).astype(np.float64)
    ph = rng.uniform(-math.pi, math.pi, (11, 24001)).astype(np.float32).astype(np.float64)
    spectrum = torch.polar(torch.tensor(mag, dtype=torch.float32), torch.tensor(ph, dtype=torch.float32))
    window = torch.hann_window(20)
    timed = {
        "kokoro_reference_ms": lambda: kr.kokoro_istft(mag, ph, 20, 5),
        "kitten_reference_ms": lambda: kr.kitten_istft(mag, ph, 20),
        "torch_istft_ms": lambda: torch.istft(spectrum, 20, 5, 20, window, center=True),
    }
    result = {"threads": THREADS}
    for name, f in timed.items():
        times = []
        for _ in range(runs + 1):
            start = time.perf_counter()
            y = f()
            times.append(time.perf_counter() - start)
        if len(y) != 24000 * 5:
            raise SystemExit(name + ": unexpected length %d" % len(y))
        result[name] = statistics.median(times[1:]) * 1e3
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["kokoro", "kitten", "inverse"])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    result = inverse(args.runs) if args.what == "inverse" else sentence(args.what == "kitten", args.runs)
    result["peak_rss_GB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e9
    print(json.dumps(result))


if __name__ == "__main__":
    main()
