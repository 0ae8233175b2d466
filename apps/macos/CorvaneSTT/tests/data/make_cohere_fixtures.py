#!/usr/bin/python3
"""Writes Cohere Transcribe's front-end and tokenizer fixtures and their expected outputs.

Run with Debian's python3 (numpy) and sentencepiece tools:  /usr/bin/python3 make_cohere_fixtures.py
The features are plain numpy written from the front end's equations: pre-emphasis, a 400-point
symmetric Hann window centred in 512 points, a zero-padded transform every 160 samples, the
slaney mel filterbank (make_parakeet_fixtures.py's), the natural log with a 2^-24 floor and a
per-band normalisation with the population variance.
"""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402

OUT = os.path.join(HERE, "cohere")
CORPUS = os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data", "sentencepiece", "corpus.txt")
SPECIALS = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
            "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|timestamp|>", "<|nodiarize|>"]
N_MELS = 64


def features(samples):
    x = samples.astype(np.float64)
    x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)
    window = np.concatenate([np.zeros(56), w, np.zeros(56)])
    padded = np.pad(x, (256, 256))
    frames = 1 + (padded.size - 512) // 160
    spectrum = np.stack([np.fft.rfft(padded[i * 160:i * 160 + 512] * window) for i in range(frames)])
    mel = (np.abs(spectrum) ** 2) @ pk.mel_filters(512, N_MELS)
    logmel = np.log(mel + 2.0 ** -24).T[None]
    mean = logmel.mean(2, keepdims=True)
    std = np.sqrt(((logmel - mean) ** 2).mean(2, keepdims=True))
    return ((logmel - mean) / (std + 1e-5)).astype(np.float32)


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    prefix = os.path.join(OUT, "tokenizer")
    subprocess.run(["/usr/bin/spm_train", f"--input={CORPUS}", f"--model_prefix={prefix}", "--model_type=unigram",
                    "--vocab_size=96", "--hard_vocab_limit=false", "--character_coverage=0.98", "--num_threads=1",
                    "--random_seed=7", "--minloglevel=2", "--normalization_rule_name=identity",
                    "--user_defined_symbols=" + ",".join(SPECIALS)], check=True)
    os.remove(prefix + ".vocab")
    vocab = subprocess.run(["/usr/bin/spm_export_vocab", f"--model={prefix}.model"], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    pieces = [line.split("\t")[0] for line in vocab]
    added = {str(pieces.index(s)): {"content": s, "special": True} for s in SPECIALS}
    with open(os.path.join(OUT, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": added, "model_max_length": 64}, f, indent=1)
    # Broadband noise keeps every band well above the float32 transform's rounding.
    rng = np.random.default_rng(22)
    short = pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 21) + 0.2 * rng.standard_normal(24000))
    tensors = {"short.features": torch.from_numpy(features(short)[0])}
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"ids": {s: pieces.index(s) for s in SPECIALS}, "vocab_size": len(pieces)}, f, indent=1)


if __name__ == "__main__":
    main()
