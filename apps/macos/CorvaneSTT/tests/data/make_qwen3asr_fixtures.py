#!/usr/bin/python3
"""Writes small random-weight Qwen3-ASR networks and the expected outputs of their forwards.

Run with Debian's python3 (torch 1.13, numpy):  /usr/bin/python3 make_qwen3asr_fixtures.py
Plain torch in float64, written from the model's equations: the windowed audio encoder (chunks of
2 * n_window frames through three stride-2 convolutions, positions restarting in every chunk,
attention inside windows of n_window_infer frames) and the Qwen3 decoder (per-head RMS norms on
queries and keys, half-split rotation, grouped key-value heads, SwiGLU).

Writes under qwen3asr/:
  networks.safetensors  the weights in the original layout: every key under "thinker.", the
                        convolutions as [out, in, height, width];
  expected.safetensors  inputs and outputs: encoder features of one sample, of a masked two-sample
                        batch and of encodeSingleWindow with their outputs; decoder ids and the
                        final hidden states of one causal pass.

With "models <folder>" it writes, instead, the loadable folders whose decoder has the real
151,936-entry vocabulary (too large to check in; the tests run this once per build tree):
  original/  nested config.json, "thinker."-prefixed weights with [out, in, h, w] convolutions and
             an "lm_head.weight" beside the tied embedding; a byte-level BPE tokenizer whose
             markers sit at their real ids;
  flat/      the same checkpoint converted: flat config.json, no prefix, MLX convolutions;
  vocab_files/ flat/ with vocab.json, merges.txt (a "#version" first line) and an
             added_tokens_decoder in place of tokenizer.json;
  q4/        flat/ with affine 4-bit group-32 decoder layers and a "quantization" section, and
             the greedy ids of the short recording on the dequantized weights;
  q4_tower/  q4/ with ".scales" for an audio-tower layer, which must not load;
  bf16/      flat/ in bfloat16, with the audio embeddings and first logits of the short
             recording on the rounded weights;
  untied/    flat/ with an output head of its own, drawn so that greedy decoding writes a
             language line ("language English<asr_text>the speech"), with generate's and the
             stream's results on the short recording in chunks of 1.5 s;
  aligner/   an aligner checkpoint ("qwen3_forced_aligner" inside thinker_config, 64 classes of
             80 ms, timestamp id 151705) with the short recording's classes and word times;
  expected.json, expected.safetensors: per recording (3 s, and 70 s cut at 30 s) the prompt ids,
             the last prompt position's logits, the greedy ids and decoded texts of every chunk,
             and the recordings' samples; the tokenizer's ids and decodings of sample texts, for
             the folders' tokenizer.json and for the one written from vocab.json and merges.txt.

The tokenizer reference is plain Python from the tokenizer.json format: NFC, the Split and
ByteLevel patterns run by python3-regex (Unicode letter and number classes and look-ahead, as the
files write them), byte-level stand-ins and rank-ordered merges.
"""

import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import json  # noqa: E402
import shutil  # noqa: E402
import unicodedata  # noqa: E402
import regex  # noqa: E402  (python3-regex)
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer)
import make_bpe_tokenizer as bpe  # noqa: E402  (byte alphabet, merges, reference encoder)
import lm_reference as lm  # noqa: E402  (rms, rope, attend, causal, heads)

OUT = os.path.join(HERE, "qwen3asr")

# Audio encoder
M, ENC_D, ENC_L, ENC_H, ENC_FFN, DOWN, N_WINDOW, N_WINDOW_INFER, MAX_POS, OUT_DIM = \
    16, 64, 2, 4, 128, 8, 4, 16, 32, 32
# Text decoder (a small vocabulary: the networks' tests need no real token ids)
V, D, I, L, H, KV, HD, THETA, EPS = 300, 32, 64, 2, 4, 2, 8, 1000000.0, 1e-6


def draw(shape, g, scale):
    return (torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1) * scale


def ceil_half(n):
    return (n + 1) // 2


def rows_of(frames):
    return ceil_half(ceil_half(ceil_half(frames)))


# ---------------------------------------------------------------- weights

def encoder_weights(g):
    w = {}
    F_ = rows_of(M)
    w["conv2d1.weight"] = draw((DOWN, 1, 3, 3), g, 0.5)
    w["conv2d2.weight"] = draw((DOWN, DOWN, 3, 3), g, 0.3)
    w["conv2d3.weight"] = draw((DOWN, DOWN, 3, 3), g, 0.3)
    for k in ("conv2d1", "conv2d2", "conv2d3"):
        w[k + ".bias"] = draw((DOWN,), g, 0.1)
    w["conv_out.weight"] = draw((ENC_D, DOWN * F_), g, 0.2)
    for i in range(ENC_L):
        p = "layers.%d." % i
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn." + k + ".weight"] = draw((ENC_D, ENC_D), g, 0.15)
            w[p + "self_attn." + k + ".bias"] = draw((ENC_D,), g, 0.05)
        for k in ("self_attn_layer_norm", "final_layer_norm"):
            w[p + k + ".weight"] = 1 + draw((ENC_D,), g, 0.1)
            w[p + k + ".bias"] = draw((ENC_D,), g, 0.05)
        w[p + "fc1.weight"] = draw((ENC_FFN, ENC_D), g, 0.15)
        w[p + "fc1.bias"] = draw((ENC_FFN,), g, 0.05)
        w[p + "fc2.weight"] = draw((ENC_D, ENC_FFN), g, 0.1)
        w[p + "fc2.bias"] = draw((ENC_D,), g, 0.05)
    w["ln_post.weight"] = 1 + draw((ENC_D,), g, 0.1)
    w["ln_post.bias"] = draw((ENC_D,), g, 0.05)
    w["proj1.weight"] = draw((ENC_D, ENC_D), g, 0.15)
    w["proj1.bias"] = draw((ENC_D,), g, 0.05)
    w["proj2.weight"] = draw((OUT_DIM, ENC_D), g, 0.15)
    w["proj2.bias"] = draw((OUT_DIM,), g, 0.05)
    return w


def decoder_weights(g, vocab):
    w = {"embed_tokens.weight": draw((vocab, D), g, 1.0), "norm.weight": 1 + draw((D,), g, 0.1)}
    for i in range(L):
        p = "layers.%d." % i
        w[p + "self_attn.q_proj.weight"] = draw((H * HD, D), g, 0.3)
        w[p + "self_attn.k_proj.weight"] = draw((KV * HD, D), g, 0.3)
        w[p + "self_attn.v_proj.weight"] = draw((KV * HD, D), g, 0.3)
        w[p + "self_attn.o_proj.weight"] = draw((D, H * HD), g, 0.3)
        w[p + "self_attn.q_norm.weight"] = 1 + draw((HD,), g, 0.2)
        w[p + "self_attn.k_norm.weight"] = 1 + draw((HD,), g, 0.2)
        w[p + "mlp.gate_proj.weight"] = draw((I, D), g, 0.3)
        w[p + "mlp.up_proj.weight"] = draw((I, D), g, 0.3)
        w[p + "mlp.down_proj.weight"] = draw((D, I), g, 0.3)
        w[p + "input_layernorm.weight"] = 1 + draw((D,), g, 0.1)
        w[p + "post_attention_layernorm.weight"] = 1 + draw((D,), g, 0.1)
    return w


# ---------------------------------------------------------------- audio encoder

def sinusoids(length, channels):
    inc = np.log(10000.0) / (channels // 2 - 1)
    inv = torch.exp(-inc * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], 1)


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def linear(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def conv_front(chunks, w):
    # chunks [n, M, chunk] -> [n, T', ENC_D] with positions 0 ... T' - 1 added.
    x = chunks[:, None]
    for k in ("conv2d1", "conv2d2", "conv2d3"):
        x = F.gelu(F.conv2d(x, w[k + ".weight"], w[k + ".bias"], stride=2, padding=1))
    n, c, f, t = x.shape
    x = x.permute(0, 3, 1, 2).reshape(n, t, c * f)
    return linear(x, w["conv_out.weight"]) + sinusoids(MAX_POS, ENC_D)[:t]


def encoder_layer(x, w, p):
    h = layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
    n, t, _ = h.shape
    hd = ENC_D // ENC_H
    q, k, v = (linear(h, w[p + "self_attn.%s.weight" % s], w[p + "self_attn.%s.bias" % s])
               .reshape(n, t, ENC_H, hd).transpose(1, 2) for s in ("q_proj", "k_proj", "v_proj"))
    a = torch.softmax(q @ k.transpose(-1, -2) * hd ** -0.5, -1) @ v
    a = linear(a.transpose(1, 2).reshape(n, t, ENC_D), w[p + "self_attn.out_proj.weight"],
               w[p + "self_attn.out_proj.bias"])
    x = x + a
    h = layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
    return x + linear(F.gelu(linear(h, w[p + "fc1.weight"], w[p + "fc1.bias"])),
                      w[p + "fc2.weight"], w[p + "fc2.bias"])


def encoder_tail(h, w):
    h = layer_norm(h, w["ln_post.weight"], w["ln_post.bias"])
    return linear(F.gelu(linear(h, w["proj1.weight"], w["proj1.bias"])), w["proj2.weight"], w["proj2.bias"])


def chunk_rows(sample, w):
    # One sample's valid frames [M, s] -> its kept rows per chunk.
    chunk = 2 * N_WINDOW
    starts = list(range(0, sample.shape[1], chunk))
    pieces = [sample[:, s:s + chunk] for s in starts]
    front = conv_front(torch.stack([F.pad(p, (0, chunk - p.shape[1])) for p in pieces]), w)
    return [front[i, :rows_of(p.shape[1])] for i, p in enumerate(pieces)]


def encode(features, lengths, w):
    # features [B, M, T]; every sample's first lengths[b] frames; windows of ratio chunks.
    ratio = max(N_WINDOW_INFER // (2 * N_WINDOW), 1)
    out = []
    for b in range(features.shape[0]):
        rows = chunk_rows(features[b, :, :lengths[b]], w)
        for i in range(0, len(rows), ratio):
            x = torch.cat(rows[i:i + ratio])[None]
            for j in range(ENC_L):
                x = encoder_layer(x, w, "layers.%d." % j)
            out.append(x[0])
    return encoder_tail(torch.cat(out), w)


def encode_single_window(frames, w):
    # frames [T, M]: one window over every chunk's rows.
    x = torch.cat(chunk_rows(frames.T, w))[None]
    for j in range(ENC_L):
        x = encoder_layer(x, w, "layers.%d." % j)
    return encoder_tail(x[0], w)


# ---------------------------------------------------------------- text decoder

def decode_hidden(w, ids):
    h = w["embed_tokens.weight"][torch.as_tensor(ids).long()]
    n = h.shape[1]
    for i in range(L):
        p = "layers.%d." % i
        x = lm.rms(h, w[p + "input_layernorm.weight"], EPS)
        q = lm.rms(lm.split_heads(x @ w[p + "self_attn.q_proj.weight"].T, H, HD),
                   w[p + "self_attn.q_norm.weight"], EPS)
        k = lm.rms(lm.split_heads(x @ w[p + "self_attn.k_proj.weight"].T, KV, HD),
                   w[p + "self_attn.k_norm.weight"], EPS)
        v = lm.split_heads(x @ w[p + "self_attn.v_proj.weight"].T, KV, HD)
        q, k = lm.rope(q, 0, THETA, 1.0), lm.rope(k, 0, THETA, 1.0)
        a = lm.merge_heads(lm.attend(q, k, v, HD ** -0.5, lm.causal(n)))
        h = h + a @ w[p + "self_attn.o_proj.weight"].T
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], EPS)
        h = h + (F.silu(x @ w[p + "mlp.gate_proj.weight"].T) * (x @ w[p + "mlp.up_proj.weight"].T)) \
            @ w[p + "mlp.down_proj.weight"].T
    return lm.rms(h, w["norm.weight"], EPS)


# ---------------------------------------------------------------- main

def f32(t):
    return t.to(torch.float32)


def main():
    os.makedirs(OUT, exist_ok=True)
    g = torch.Generator().manual_seed(50)
    enc = {k: f32(v).to(torch.float64) for k, v in encoder_weights(g).items()}
    dec = {k: f32(v).to(torch.float64) for k, v in decoder_weights(g, V).items()}

    expected = {}
    one = f32(draw((1, M, 45), g, 1.0)).to(torch.float64)
    expected["encoder.one.features"] = one
    expected["encoder.one.output"] = encode(one, [45], enc)
    pair = f32(draw((2, M, 45), g, 1.0)).to(torch.float64)
    # The second row's ones stand anywhere: only their count matters.
    mask = torch.zeros(2, 45, dtype=torch.int32)
    mask[0] = 1
    mask[1, 10:31] = 1
    expected["encoder.pair.features"] = pair
    expected["encoder.pair.mask"] = mask
    expected["encoder.pair.output"] = encode(pair, [45, 21], enc)
    single = f32(draw((37, M), g, 1.0)).to(torch.float64)
    expected["encoder.single.features"] = single
    expected["encoder.single.output"] = encode_single_window(single, enc)

    ids = torch.randint(0, V, (1, 11), generator=g)
    expected["decoder.ids"] = ids.to(torch.int32)
    expected["decoder.hidden"] = decode_hidden(dec, ids)

    weights = {"thinker.audio_tower." + k: f32(v) for k, v in enc.items()}
    weights.update({"thinker.model." + k: f32(v) for k, v in dec.items()})
    pk.save_safetensors(os.path.join(OUT, "networks.safetensors"), weights)
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                        {k: (v if v.dtype == torch.int32 else f32(v)) for k, v in expected.items()})


# ---------------------------------------------------------------- loadable folders

REAL_V = 151936
SR = 16000
END_IDS = (151643, 151645)
AUDIO_PAD, AUDIO_START, AUDIO_END = 151676, 151669, 151670
MARKERS = [("<|endoftext|>", 151643), ("<|im_start|>", 151644), ("<|im_end|>", 151645),
           ("<|audio_start|>", 151669), ("<|audio_end|>", 151670), ("<|audio_pad|>", 151676),
           ("<asr_text>", 151704), ("<timestamp>", 151705)]
MAX_TOKENS = 8


def extend_merges(vocab, merges, words):
    """Merges appended (lowest rank) until each word is one token: the untied folder's chain
    needs "language" and " English" whole, and a merge of a quote and a backslash must survive
    the written tokenizer.json's escaping."""
    ranks = {p: r for r, p in enumerate(merges)}
    for word in words:
        symbols = bpe.bpe(bpe.to_stand_ins(word), ranks)
        while len(symbols) > 1:
            pair = (symbols[0], symbols[1])
            merges.append(pair)
            ranks[pair] = len(ranks)
            vocab.setdefault(pair[0] + pair[1], len(vocab))
            symbols = [pair[0] + pair[1]] + symbols[2:]
    return merges


def tokenizer_files():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = extend_merges(vocab, bpe.train(vocab), ["language", " English", '"\\'])
    added = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
              "normalized": False, "single_word": False} for c, i in MARKERS]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                        "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab,
                      "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>"}
    return data, config


GPT2_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"
QWEN2_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                 r"\s*[\r\n]+|\s+(?!\S)|\s+")


class Reference(bpe.Reference):
    """The byte-level BPE of a tokenizer.json: added tokens matched in the raw text, then NFC when
    the file asks for it, the pre-tokenizers with their patterns in python3-regex, merges."""

    def __init__(self, data):
        super().__init__(data)
        self.nfc = (data.get("normalizer") or {}).get("type") == "NFC"

    def pre_tokenize(self, text, pre=None):
        pre = self.pre if pre is None else pre
        if pre["type"] == "Split":
            assert pre["behavior"] == "Isolated" and not pre["invert"]
            out, at = [], 0
            for m in regex.finditer(pre["pattern"]["Regex"], text):
                out += [text[at:m.start()], m.group(0)]
                at = m.end()
            return [p for p in out + [text[at:]] if p]
        if pre["type"] == "ByteLevel":
            if pre["add_prefix_space"] and not text.startswith(" "):
                text = " " + text
            pieces = regex.findall(GPT2_PATTERN, text) if pre["use_regex"] else [text]
            return [bpe.to_stand_ins(p) for p in pieces if p]
        return super().pre_tokenize(text, pre)

    def encode_text(self, text):
        return super().encode_text(unicodedata.normalize("NFC", text) if self.nfc else text)


def written_tokenizer(data, added_decoder):
    """What the loader writes from vocab.json, merges.txt and an added_tokens_decoder."""
    added = [{"id": int(i), "content": t["content"], "special": t.get("special", False),
              "lstrip": False, "rstrip": False, "normalized": False, "single_word": False}
             for i, t in sorted(added_decoder.items(), key=lambda kv: int(kv[0]))]
    return {"added_tokens": added, "normalizer": {"type": "NFC"},
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": QWEN2_PATTERN}, "behavior": "Isolated",
                 "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                 "use_regex": False}]},
            "model": data["model"]}


TOKENIZER_TEXTS = [
    "hello world, the speech",
    "<|im_start|>system\n<|im_end|>\n<|im_start|>assistant\nlanguage English<asr_text>",
    "it's ABC'S and WE'LL 1234567 numbers 3.14",
    "日本語の音声と中文识别",
    "Übersetze: ça va? 😀!",
    "cafe\u0301 and ﬁ",  # a combining accent NFC folds, a ligature it keeps
    "  leading blanks\n\n\tand lines\r\n  ",
    'a quote " and \\ backslash "\\',
    "<|audio_pad|><|audio_pad|> between<|audio_end|>",
    "",
]


def tokenizer_cases(ref):
    rows = []
    for text in TOKENIZER_TEXTS:
        ids = ref.encode(text)
        rows.append({"text": text, "ids": ids, "decoded": ref.decode(ids, False),
                     "decoded_skipping_special": ref.decode(ids, True),
                     "pieces": [ref.decode([i], False) for i in ids]})
    return rows


def reference_decode(ref, ids):
    # Ids neither in the vocabulary nor added give no text.
    known = set(ref.vocab.values()) | {t["id"] for t in ref.added}
    return ref.decode([i for i in ids if i in known], False)


def mel_filters_slaney(n_fft, n_mels, htk=False):
    # Triangles with area normalisation on the slaney or the HTK mel scale.
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        if htk:
            return 2595.0 * np.log10(1.0 + f / 700.0)
        m = f / (200.0 / 3)
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), m)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        if htk:
            return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
        return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), m * 200.0 / 3)

    freqs = np.linspace(0, SR / 2, n_fft // 2 + 1)
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), n_mels + 2))
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        up = (freqs - lo) / (c - lo)
        down = (hi - freqs) / (hi - c)
        fb[:, i] = np.maximum(0, np.minimum(up, down)) * (2.0 / (hi - lo))
    return fb


def log_mel(samples, aligner=False):
    # Qwen3-ASR: slaney scale, periodic window; the aligner: HTK scale, symmetric window.
    n_fft, hop = 400, 160
    x = np.pad(np.asarray(samples, dtype=np.float64), (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1 if aligner else n_fft))
    frames = 1 + (len(x) - n_fft) // hop
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.fft.rfft(x[idx] * window, axis=1)
    if frames >= 2:
        spec = spec[:-1]
    mel = (np.abs(spec) ** 2) @ mel_filters_slaney(n_fft, M, htk=aligner)
    mel = np.log10(np.maximum(mel, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0  # [T, M]


def split_chunks(audio, chunk_s, min_s, search_s=5.0, window_ms=100.0):
    total = len(audio)
    if total / SR <= chunk_s:
        return [(audio, 0.0)]
    chunk, search, win, mins = int(chunk_s * SR), int(search_s * SR), int(window_ms * SR / 1000), int(min_s * SR)
    out, start = [], 0
    while True:
        end = start + chunk
        if end >= total:
            piece = audio[start:]
            if len(piece) < mins:
                piece = np.pad(piece, (0, mins - len(piece)))
            out.append((piece, start / SR))
            return out
        lo, hi = max(start, end - search), min(end + search, total)
        cut = end
        if hi - lo > win:
            sq = np.asarray(audio[lo:hi], dtype=np.float32).astype(np.float64) ** 2
            sums = np.convolve(sq, np.ones(win), mode="valid") / win
            cut = lo + int(np.argmin(sums)) + win // 2
        cut = max(cut, start + SR)
        piece = audio[start:min(cut, total)]
        if len(piece) < mins:
            piece = np.pad(piece, (0, mins - len(piece)))
        out.append((piece, start / SR))
        if cut >= total:
            return out
        start = cut


def prompt_text(n, language=None):
    return ("<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>" + "<|audio_pad|>" * n +
            "<|audio_end|><|im_end|>\n<|im_start|>assistant\n" +
            ("language %s<asr_text>" % language if language else ""))


def audio_embeddings(enc, samples):
    feats = torch.from_numpy(log_mel(samples).T.copy())[None]
    return encode(feats, [feats.shape[2]], enc)


def transcribe(enc, dec, ref, samples, language=None, head=None):
    # head: an untied output head, else the token table.
    head = dec["embed_tokens.weight"] if head is None else head
    audio = audio_embeddings(enc, samples)
    ids = ref.encode(prompt_text(audio.shape[0], language))
    first = ids.index(AUDIO_PAD)
    assert ids[first:first + audio.shape[0]] == [AUDIO_PAD] * audio.shape[0]
    emb = dec["embed_tokens.weight"][torch.tensor(ids)]
    emb = torch.cat([emb[:first], audio, emb[first + audio.shape[0]:]])[None]
    out, margins, first_logits, cache = [], [], None, []
    for _ in range(MAX_TOKENS):
        h = decode_step(dec, emb, cache)
        logits = h[0, -1] @ head.T
        if first_logits is None:
            first_logits = logits
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t in END_IDS:
            break
        out.append(t)
        emb = dec["embed_tokens.weight"][t][None, None]
    return {"prompt": ids, "tokens": out, "text": reference_decode(ref, out)}, first_logits, min(margins)


def decode_step(w, h, cache):
    """Final hidden states of the new positions h [1, n, D] after those already in `cache` (per
    layer, the rotated keys and the values); extends the cache."""
    n, past = h.shape[1], (cache[0][0].shape[2] if cache else 0)
    allowed = torch.arange(past + n)[None, :] <= (torch.arange(n)[:, None] + past)
    for i in range(L):
        p = "layers.%d." % i
        x = lm.rms(h, w[p + "input_layernorm.weight"], EPS)
        q = lm.rms(lm.split_heads(x @ w[p + "self_attn.q_proj.weight"].T, H, HD), w[p + "self_attn.q_norm.weight"], EPS)
        k = lm.rms(lm.split_heads(x @ w[p + "self_attn.k_proj.weight"].T, KV, HD), w[p + "self_attn.k_norm.weight"], EPS)
        v = lm.split_heads(x @ w[p + "self_attn.v_proj.weight"].T, KV, HD)
        q, k = lm.rope(q, past, THETA, 1.0), lm.rope(k, past, THETA, 1.0)
        if len(cache) <= i:
            cache.append((k, v))
        else:
            cache[i] = (torch.cat([cache[i][0], k], 2), torch.cat([cache[i][1], v], 2))
        k, v = cache[i]
        h = h + lm.merge_heads(lm.attend(q, k, v, HD ** -0.5, allowed)) @ w[p + "self_attn.o_proj.weight"].T
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], EPS)
        h = h + (F.silu(x @ w[p + "mlp.gate_proj.weight"].T) * (x @ w[p + "mlp.up_proj.weight"].T)) @ w[p + "mlp.down_proj.weight"].T
    return lm.rms(h, w["norm.weight"], EPS)


def real_vocab_decoder(g, ref):
    known = len(ref.vocab)
    w = decoder_weights(g, known)
    # Rows of the ids the tokenizer knows stay large, the rest small, and the end ids smallest,
    # so greedy choices mostly fall on text and decoding runs its budget.
    table = draw((REAL_V, D), g, 0.02)
    table[:known] = w["embed_tokens.weight"] * 0.2
    # Strong blocks over weak embeddings: a tied head then does not just repeat its input.
    for i in range(L):
        p = "layers.%d." % i
        w[p + "mlp.down_proj.weight"] = w[p + "mlp.down_proj.weight"] * 4
        w[p + "self_attn.o_proj.weight"] = w[p + "self_attn.o_proj.weight"] * 4
    for _, i in MARKERS:
        table[i] = draw((D,), g, 0.2)
    for i in END_IDS:
        table[i] *= 0.01
    w["embed_tokens.weight"] = table
    return w


def audio_config():
    return {"num_mel_bins": M, "encoder_layers": ENC_L, "encoder_attention_heads": ENC_H,
            "encoder_ffn_dim": ENC_FFN, "d_model": ENC_D, "downsample_hidden_size": DOWN,
            "n_window": N_WINDOW, "n_window_infer": N_WINDOW_INFER, "output_dim": OUT_DIM,
            "max_source_positions": MAX_POS}


def text_config():
    return {"vocab_size": REAL_V, "hidden_size": D, "intermediate_size": I, "num_hidden_layers": L,
            "num_attention_heads": H, "num_key_value_heads": KV, "head_dim": HD,
            "rms_norm_eps": EPS, "rope_theta": THETA, "tie_word_embeddings": True}


def write_folder(folder, config, weights, tok, packed=()):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights, packed)


CLASSES, TIMESTAMP, SEGMENT_MS = 64, 151705, 80.0
ALIGN_TEXT = "the speech, hello world"


def fix_timestamp(values):
    v = [int(x) for x in values]
    n = len(v)
    if n == 0:
        return v
    length, parent = [1] * n, [None] * n
    for i in range(1, n):
        for j in range(i):
            if v[i] >= v[j] and length[j] + 1 > length[i]:
                length[i], parent[i] = length[j] + 1, j
    at, normal = length.index(max(length)), set()
    while at is not None:
        normal.add(at)
        at = parent[at]
    out, i = list(v), 0
    while i < n:
        if i in normal:
            i += 1
            continue
        j = i
        while j < n and j not in normal:
            j += 1
        left = i - 1 if i > 0 else None
        right = j if j < n else None
        run = j - i
        if run >= 3 and left is not None and right is not None:
            for k in range(run):
                out[i + k] = v[left] + int((v[right] - v[left]) / (run + 1) * (k + 1))
        elif left is not None and right is not None:
            for m in range(i, j):
                out[m] = v[right] if (j - m) < (m - (i - 1)) else v[left]
        else:
            for m in range(i, j):
                out[m] = v[left if left is not None else right]
        i = j
    return out


def align(enc, dec, head, ref, samples):
    feats = torch.from_numpy(log_mel(samples, aligner=True).T.copy())[None]
    audio = encode(feats, [feats.shape[2]], enc)
    words = ALIGN_TEXT.replace(",", "").split(" ")
    prompt = ("<|audio_start|>" + "<|audio_pad|>" * audio.shape[0] + "<|audio_end|>" +
              "".join(w + "<timestamp><timestamp>" for w in words))
    ids = ref.encode(prompt)
    first = ids.index(AUDIO_PAD)
    emb = dec["embed_tokens.weight"][torch.tensor(ids)]
    emb = torch.cat([emb[:first], audio, emb[first + audio.shape[0]:]])[None]
    scores = decode_step(dec, emb, [])[0] @ head.T
    top = torch.topk(scores, 2, dim=-1).values
    classes = torch.argmax(scores, -1)
    at = [i for i, t in enumerate(ids) if t == TIMESTAMP]
    margin = float((top[at, 0] - top[at, 1]).min())
    times = fix_timestamp([SEGMENT_MS * int(classes[i]) for i in at])
    items = [{"text": w, "start": times[2 * k] / 1000.0, "end": times[2 * k + 1] / 1000.0}
             for k, w in enumerate(words)]
    return {"prompt": ids, "classes": [int(classes[i]) for i in at], "items": items}, margin


def aligner_folder(out, tok, ref, samples):
    for seed in range(300, 400):
        g = torch.Generator().manual_seed(seed)
        enc = {k: f32(v).to(torch.float64) for k, v in encoder_weights(g).items()}
        dec = {k: f32(v).to(torch.float64) for k, v in real_vocab_decoder(g, ref).items()}
        head = f32(draw((CLASSES, D), g, 1.0)).to(torch.float64)
        result, margin = align(enc, dec, head, ref, samples)
        if margin > 1e-3:
            break
    weights = {"thinker.audio_tower." + k: f32(v) for k, v in enc.items()}
    weights.update({"thinker.model." + k: f32(v) for k, v in dec.items()})
    weights["thinker.lm_head.weight"] = f32(head)
    config = {"model_type": "qwen3_asr",
              "thinker_config": {"model_type": "qwen3_forced_aligner", "classify_num": CLASSES,
                                 "timestamp_token_id": TIMESTAMP,
                                 "timestamp_segment_time": SEGMENT_MS,
                                 "audio_config": audio_config(), "text_config": text_config()}}
    write_folder(os.path.join(out, "aligner"), config, weights, tok)
    return result


def split_language_prefix(text):
    t = text.strip()
    if t.startswith("language ") and "<asr_text>" in t:
        at = t.index("<asr_text>")
        name = t[9:at].strip()
        if name:
            return name, t[at + len("<asr_text>"):].strip()
    return None, t


def stream(enc, dec, head, ref, samples, chunk_s):
    """The stream's pieces and result: without a requested language every piece waits until the
    model's language line is complete, and later chunks are prompted with that language."""
    known, pieces, everything = None, [], []
    for piece, _ in split_chunks(samples, chunk_s, 1.0):
        r, _, _ = transcribe(enc, dec, ref, piece, known, head)
        pending = ""
        for t in r["tokens"]:
            everything.append(t)
            text = ref.decode([t], False)
            if known:
                pieces.append(text)
                continue
            pending += text
            name, rest = split_language_prefix(pending)
            if name:
                if rest:
                    pieces.append(rest)
                known = name
        if known is None and pending:
            pieces.append(pending)
    name, rest = split_language_prefix(ref.decode(everything, False))
    return {"pieces": pieces, "tokens": everything, "text": rest, "language": known or name}


# The untied head writes this, each piece one token: the last prompt position (a line feed)
# chooses the first, every token the next, and the end id ends it.
CHAIN = ["\n", "language", " English", "<asr_text>", "t", "he", " speech", "<|im_end|>"]


# The short recording cut in chunks of 1.5 s: several chunks at little cost.
UNTIED_CHUNK = 1.5


def untied_weights(g, dec, ref):
    ids = []
    for piece in CHAIN:
        one = ref.encode(piece)
        assert len(one) == 1, (piece, one)
        ids += one
    dec = dict(dec)
    table = dec["embed_tokens.weight"].clone()
    head = draw((REAL_V, D), g, 0.02)
    for k, (at, after) in enumerate(zip(ids, ids[1:])):
        table[at] = 0
        table[at, k] = 1.0
        head[after, k] += 4.0
    dec["embed_tokens.weight"] = table
    # Weaker blocks, so that the last position's own embedding picks the next token.
    for i in range(L):
        p = "layers.%d." % i
        for k in ("mlp.down_proj.weight", "self_attn.o_proj.weight"):
            dec[p + k] = dec[p + k] * 0.025
    return {k: f32(v).to(torch.float64) for k, v in dec.items()}, f32(head).to(torch.float64)


def models(out):
    tok = tokenizer_files()
    ref = Reference(tok[0])
    short = pk.recording(3.0, 1).astype(np.float32)
    long = pk.recording(70.0, 2).astype(np.float32)
    for seed in range(100, 200):
        g = torch.Generator().manual_seed(seed)
        enc = {k: f32(v).to(torch.float64) for k, v in encoder_weights(g).items()}
        dec = {k: f32(v).to(torch.float64) for k, v in real_vocab_decoder(g, ref).items()}
        results, logits, margin = {}, {}, 1.0
        for name, samples, chunk_s in (("short", short, 1200.0), ("long", long, 30.0)):
            chunks = []
            for i, (piece, start) in enumerate(split_chunks(samples, chunk_s, 1.0)):
                r, first, m = transcribe(enc, dec, ref, piece)
                r.update({"start": start, "end": start + len(piece) / SR})
                chunks.append(r)
                logits["%s.%d" % (name, i)] = f32(first)
                margin = min(margin, m)
            results[name] = chunks
        if margin > 1e-3:
            break
    results["seed"] = seed
    logits["audio.short"] = torch.from_numpy(short)
    logits["audio.long"] = torch.from_numpy(long)
    original = {"thinker.audio_tower." + k: f32(v) for k, v in enc.items()}
    original.update({"thinker.model." + k: f32(v) for k, v in dec.items()})
    original["thinker.lm_head.weight"] = f32(dec["embed_tokens.weight"])
    nested = {"model_type": "qwen3_asr", "support_languages": ["English", "Chinese"],
              "thinker_config": {"audio_config": audio_config(), "text_config": text_config()}}
    write_folder(os.path.join(out, "original"), nested, original, tok)
    flat = {"audio_tower." + k: f32(v.permute(0, 2, 3, 1) if k.startswith("conv2d") and v.dim() == 4 else v)
            for k, v in enc.items()}
    flat.update({"model." + k: f32(v) for k, v in dec.items()})
    write_folder(os.path.join(out, "flat"),
                 {"model_type": "qwen3_asr", "support_languages": ["English", "Chinese"],
                  "audio_config": audio_config(), "text_config": text_config()}, flat, tok)
    # Affine 4-bit group-32 decoder layers; the reference runs on the dequantized weights.
    stored, packed, effective = {}, [], dict(dec)
    for k, v in dec.items():
        if k.startswith("layers.") and k.endswith("_proj.weight"):
            q, scales, biases, deq = pk.quantize_affine(f32(v))
            base = "model." + k[:-len(".weight")]
            stored[base + ".weight"], stored[base + ".scales"], stored[base + ".biases"] = q, scales, biases
            packed.append(base + ".weight")
            effective[k] = deq.to(torch.float64)
        else:
            stored["model." + k] = f32(v)
    stored.update({k: v for k, v in flat.items() if k.startswith("audio_tower.")})
    quantized = {"model_type": "qwen3_asr", "audio_config": audio_config(), "text_config": text_config(),
                 "quantization": {"group_size": 32, "bits": 4}}
    write_folder(os.path.join(out, "q4"), quantized, stored, tok, packed)
    r, _, _ = transcribe(enc, effective, ref, short)
    results["q4"] = r
    # The tower is never quantized: scales for it are keys the strict update refuses.
    stored = dict(stored)
    stored["audio_tower.proj1.scales"] = torch.ones(ENC_D, ENC_D // 32)
    write_folder(os.path.join(out, "q4_tower"), quantized, stored, tok, packed)
    results["aligner"] = aligner_folder(out, tok, ref, short)
    # bfloat16: the reference runs on the rounded weights.
    enc16 = {k: v.to(torch.bfloat16).to(torch.float64) for k, v in enc.items()}
    dec16 = {k: v.to(torch.bfloat16).to(torch.float64) for k, v in dec.items()}
    logits["bf16.audio"] = f32(audio_embeddings(enc16, short))
    logits["bf16.short"] = f32(transcribe(enc16, dec16, ref, short)[1])
    write_folder(os.path.join(out, "bf16"),
                 {"model_type": "qwen3_asr", "support_languages": ["English", "Chinese"],
                  "audio_config": audio_config(), "text_config": text_config(),
                  "torch_dtype": "bfloat16"},
                 {k: v.to(torch.bfloat16) for k, v in flat.items()}, tok)
    # Untied, writing a language line: generate per chunk, and the stream, on the long recording.
    g = torch.Generator().manual_seed(seed + 1000)
    dec_u, head = untied_weights(g, dec, ref)
    chunks = []
    for piece, start in split_chunks(short, UNTIED_CHUNK, 1.0):
        r, _, m = transcribe(enc, dec_u, ref, piece, None, head)
        assert m > 1e-3 and r["text"].startswith("language English<asr_text>"), (m, r["text"])
        r.update({"start": start, "end": start + len(piece) / SR})
        chunks.append(r)
    assert len(chunks) >= 2
    results["untied"] = {"chunked": chunks,
                         "stream": stream(enc, dec_u, head, ref, short, UNTIED_CHUNK)}
    untied = {k: v for k, v in flat.items() if k.startswith("audio_tower.")}
    untied.update({"model." + k: f32(v) for k, v in dec_u.items()})
    untied["lm_head.weight"] = f32(head)
    untied_config = {"model_type": "qwen3_asr", "support_languages": ["English", "Chinese"],
                     "audio_config": audio_config(), "text_config": dict(text_config())}
    untied_config["text_config"]["tie_word_embeddings"] = False
    write_folder(os.path.join(out, "untied"), untied_config, untied, tok)
    # The older tokenizer files only: the loader writes tokenizer.json from them.
    older = os.path.join(out, "vocab_files")
    os.makedirs(older)
    shutil.copy(os.path.join(out, "flat", "config.json"), older)
    os.link(os.path.join(out, "flat", "model.safetensors"), os.path.join(older, "model.safetensors"))
    with open(os.path.join(older, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(tok[0]["model"]["vocab"], f, ensure_ascii=False)
    with open(os.path.join(older, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(tok[0]["model"]["merges"]) + "\n")
    added_decoder = {str(i): {"content": c, "special": True} for c, i in MARKERS}
    with open(os.path.join(older, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>",
                   "added_tokens_decoder": added_decoder}, f)
    results["tokenizer"] = {
        "folder": tokenizer_cases(ref),
        "written": tokenizer_cases(Reference(written_tokenizer(tok[0], added_decoder)))}
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(results, f, ensure_ascii=False, indent=1)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), logits)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "models":
        models(sys.argv[2])
    else:
        main()
