# Writes a small byte-level T5 grapheme-to-phoneme folder for the Kokoro multilingual processor's
# tests, with the greedy outputs of the tokens the tests convert, from the plain torch model of
# CorvaneG2P's reference. The output head can only pick a lower-case ASCII letter or the end
# token (letter rows come in opposite pairs, so some letter always scores above the zero rows),
# which keeps every output readable UTF-8.
#
#   python3 kokoro_g2p_reference.py OUTDIR
import json
import os
import shutil
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "CorvaneG2P", "tests", "data"))
import t5_reference as t5  # noqa: E402

torch.set_num_threads(1)

MAX_LENGTH = 50  # the processor's maximum output length
SHORT = 12  # outputs kept short, each ended by the end token
assert SHORT < MAX_LENGTH
# (tag, token) pairs the tests convert.
TOKENS = {
    "jpn": ["\u65e5", "\u672c"],
    "zho-s": ["\u65e5", "\u4e2d", "\u6587"],
    "hin": ["\u0928\u092e\u0938\u094d\u0924\u0947", "\u0926\u0941\u0928\u093f\u092f\u093e"],
}


def prompt(tag, word):
    return [b + 3 for b in f"<{tag}>: {word}".encode()] + [1]


def text_of(tokens):
    return bytes(t - 3 for t in tokens if 3 <= t < 259).decode()


def draw(seed):
    gen = torch.Generator().manual_seed(seed)
    cfg = t5.config(False, 1)
    W = t5.random_weights(cfg, gen, 1.0)
    d = cfg["d_model"]
    head = torch.zeros(cfg["vocab_size"], d)
    for k in range(13):
        v = torch.randn(d, generator=gen)
        head[3 + ord("a") + k] = v
        head[3 + ord("a") + 13 + k] = -v
    head[cfg["eos_token_id"]] = 2.5 * torch.randn(d, generator=gen)
    W["lm_head.weight"] = head
    return cfg, W


def outputs(cfg, W):
    out = {}
    with torch.no_grad():
        for tag, words in TOKENS.items():
            for w in words:
                memory = t5.encode(W, cfg, prompt(tag, w))
                # An output that ends within SHORT tokens is the same under MAX_LENGTH.
                tokens, margin = t5.greedy(W, cfg, memory, SHORT + 1)
                if margin <= 1e-3 or not 1 <= len(tokens) <= SHORT:
                    return None
                out.setdefault(tag, {})[w] = text_of(tokens)
    # The tag must matter (one character under two tags reads differently) and so must the
    # order (the tokens of one tag read differently).
    if out["jpn"]["\u65e5"] == out["zho-s"]["\u65e5"]:
        return None
    if any(len(set(texts.values())) < len(texts) for texts in out.values()):
        return None
    return out


if __name__ == "__main__":
    folder = sys.argv[1]
    shutil.rmtree(folder, ignore_errors=True)
    for seed in range(1000):
        cfg, W = draw(seed)
        expected = outputs(cfg, W)
        if expected:
            break
    else:
        raise RuntimeError("no stable draw")
    model = os.path.join(folder, "g2p")
    os.makedirs(model)
    with open(os.path.join(model, "config.json"), "w") as f:
        json.dump(cfg, f)
    t5.save_safetensors(os.path.join(model, "model.safetensors"), W)
    with open(os.path.join(folder, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)
