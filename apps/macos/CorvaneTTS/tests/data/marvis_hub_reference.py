#!/usr/bin/env python3
"""A Marvis repository for the registry's hub test, and the full-size Mimi it speaks through.

"voice" is a tiny CSM with the release's frame shape (32 codebooks, an audio vocabulary of 2051)
in the original naming, with its tokenizer; "mimi/model.safetensors" is the preset-size Mimi with
random float16 weights that the codec tests' generator writes.

usage: marvis_hub_reference.py OUT_DIR
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import marvis_reference as ref  # noqa: E402

ref.K, ref.V, ref.CODEBOOK = 32, 2051, 2048
ref.DEC["max_pos"] = 64


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    ref.write_voice(os.path.join(out, "voice"), ref.weights(13))
    mimi = os.path.join(out, "mimi")
    os.makedirs(mimi, exist_ok=True)
    ref.mimiref.full(mimi)


if __name__ == "__main__":
    main()
