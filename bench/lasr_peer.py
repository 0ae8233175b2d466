#!/usr/bin/python3
"""Times the plain-torch LASR reference of make_lasr_fixtures.py at the default sizes, the peer of
corvane_lasr_bench's LasrTranscribe10s and LasrTranscribe60s.

    /usr/bin/python3 bench/lasr_peer.py [--threads 2]

The encoder and CTC head run on random features of the recording's length (the NumPy front end
of the reference is a loop written for clarity, not a peer); the median of three runs is printed
as a real-time factor, with the greedy collapse included.
"""

import os
import statistics
import sys
import time

THREADS = int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv else 2
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import torch  # noqa: E402

torch.set_num_threads(THREADS)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data"))
import make_lasr_fixtures as ref  # noqa: E402

# The configuration's defaults.
ref.H, ref.LAYERS, ref.HEADS, ref.KV, ref.INNER, ref.W, ref.MELS = 512, 17, 8, 8, 2048, 32, 128
ref.C, ref.K, ref.S, ref.V = 256, 5, 2, 512
ref.D = ref.H // ref.HEADS
ref.CONV_RES, ref.FF_RES = [2.0, 1.0], [1.5, 0.5]
ref.BLANK = 0


def main():
    w = ref.weights(torch.Generator().manual_seed(1))
    for seconds in (10, 60):
        frames = seconds * 100 + 1
        feats = torch.randn(1, frames, ref.MELS, generator=torch.Generator().manual_seed(2))
        times = []
        with torch.no_grad():
            ref.run(feats[:, :200], w)
            for _ in range(3):
                start = time.perf_counter()
                scores = ref.run(feats, w)[3]
                ref.collapse(torch.argmax(scores[0], -1).tolist())
                times.append(time.perf_counter() - start)
        print(f"LasrTranscribe{seconds}s torch real_time_factor {statistics.median(times) / seconds:.4f}")


if __name__ == "__main__":
    main()
