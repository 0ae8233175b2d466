#!/usr/bin/env python3
"""Tiny Qwen3 SNAC and OuteTTS checkpoints with random weights, and their expected outputs.

Plain torch (float64) and numpy, written from the voices' equations: the Qwen3 decoder (query and
key RMS norms per head before the rotation, the linear rope scale, grouped key/value heads, tied
and untied heads) over a growing key/value cache; the SNAC token scheme; the OuteTTS prompt, its
decode through the two-codebook Descript codec and the BS.1770 loudness with its gates; the
feature extraction. Each folder is in the real layout: config.json, safetensors weights, a
byte-level BPE tokenizer with the voices' special tokens, and the codec folders.

The output heads are scripted: the head row of a token's successor points along the token's own
embedding, so greedy decoding walks a known path (the layers stay small perturbations, which the
logits comparisons still see in full).

usage: qwen3_voices_reference.py OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCore/tests/data", "CorvaneCodecs/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
sys.path.insert(0, HERE)

from lm_reference import attend, merge_heads, rms, rope, split_heads  # noqa: E402
import snac_reference as snacref  # noqa: E402
from dac_fixtures import Rng, descript_decode, descript_encode, descript_params  # noqa: E402
import dac_fixtures  # noqa: E402
from pocket_reference import save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402

torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN = 64, 2, 4, 2, 16, 96
EPS = 1e-6
SNAC_VOCAB = 180352

# ---- the tokenizer: one id per byte, the special tokens added ---------------------------------


def tokenizer_files(folder, added, eos):
    vocab = {BYTES[b]: b for b in range(256)}
    tokens = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
               "normalized": False, "single_word": False} for c, i in added]
    data = {"version": "1.0", "added_tokens": tokens, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": []}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "Qwen2Tokenizer", "eos_token": eos}, f)


def encode(text, added):
    """Added tokens where they stand (none is a prefix of another), every other byte its own id."""
    by_text = dict(added)
    out, i, raw = [], 0, text
    while i < len(raw):
        hit = None
        if raw.startswith("<|", i):
            end = raw.find("|>", i)
            if end >= 0 and raw[i:end + 2] in by_text:
                hit = raw[i:end + 2]
        if hit:
            out.append(by_text[hit])
            i += len(hit)
        else:
            out.extend(raw[i].encode("utf-8"))
            i += 1
    return out


# ---- the Qwen3 decoder ----------------------------------------------------------------------


def qwen3_step(W, cfg, embeddings, cache, causal_mode=True):
    """Hidden states after the final norm for new embeddings [1, L, D] after the cached ones."""
    H, KV, D = cfg["heads"], cfg["kv_heads"], cfg["head_dim"]
    h = embeddings
    n = h.shape[1]
    for i in range(cfg["layers"]):
        p = "model.layers.%d." % i
        x = rms(h, W[p + "input_layernorm.weight"], EPS)
        q = rms(split_heads(x @ W[p + "self_attn.q_proj.weight"].T, H, D), W[p + "self_attn.q_norm.weight"], EPS)
        k = rms(split_heads(x @ W[p + "self_attn.k_proj.weight"].T, KV, D), W[p + "self_attn.k_norm.weight"], EPS)
        v = split_heads(x @ W[p + "self_attn.v_proj.weight"].T, KV, D)
        offset = cache[i][0].shape[2] if cache[i] is not None else 0
        q = rope(q, offset, cfg["theta"], cfg["rope_scale"])
        k = rope(k, offset, cfg["theta"], cfg["rope_scale"])
        if cache[i] is not None:
            k = torch.cat([cache[i][0], k], 2)
            v = torch.cat([cache[i][1], v], 2)
        cache[i] = (k, v)
        total = k.shape[2]
        qi = torch.arange(n)[:, None] + offset
        kj = torch.arange(total)[None, :]
        allowed = kj <= qi if causal_mode else torch.ones(n, total, dtype=torch.bool)
        a = merge_heads(attend(q, k, v, D ** -0.5, allowed)) @ W[p + "self_attn.o_proj.weight"].T
        h = h + a
        x = rms(h, W[p + "post_attention_layernorm.weight"], EPS)
        g = x @ W[p + "mlp.gate_proj.weight"].T
        u = x @ W[p + "mlp.up_proj.weight"].T
        h = h + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].T
    return rms(h, W["model.norm.weight"], EPS)


def head_of(W):
    return W["lm_head.weight"] if "lm_head.weight" in W else W["model.embed_tokens.weight"]


def logits_of(W, cfg, ids, cache):
    e = W["model.embed_tokens.weight"][torch.tensor([ids]).long()]
    return qwen3_step(W, cfg, e, cache) @ head_of(W).T


def greedy(W, cfg, prompt, steps, stop, mask=None):
    """Greedy ids, the logits of the prompt's last position and of every cached step."""
    cache = [None] * cfg["layers"]
    logits = logits_of(W, cfg, prompt, cache)[0, -1]
    ids, rows, margins = [], [logits], []
    for _ in range(steps):
        scored = logits if mask is None else logits + mask
        top = torch.topk(scored, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(scored.argmax())
        if t in stop:
            ids.append(t)
            break
        ids.append(t)
        logits = logits_of(W, cfg, [t], cache)[0, -1]
        rows.append(logits)
    return ids, torch.stack(rows), min(margins)


def qwen3_weights(rng, vocab, successors, boosts=(), tied=False):
    """Random layers (small), a unit-normal embedding, and the scripted head."""
    g = torch.Generator().manual_seed(rng)

    def r(*shape, s):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * s

    W = {"model.embed_tokens.weight": r(vocab, WIDTH, s=1.0), "model.norm.weight": 1 + r(WIDTH, s=0.05)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        W[p + "self_attn.q_proj.weight"] = r(HEADS * HEAD_DIM, WIDTH, s=0.05)
        W[p + "self_attn.k_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.05)
        W[p + "self_attn.v_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.05)
        W[p + "self_attn.o_proj.weight"] = r(WIDTH, HEADS * HEAD_DIM, s=0.05)
        W[p + "self_attn.q_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "self_attn.k_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "mlp.gate_proj.weight"] = r(FFN, WIDTH, s=0.05)
        W[p + "mlp.up_proj.weight"] = r(FFN, WIDTH, s=0.05)
        W[p + "mlp.down_proj.weight"] = r(WIDTH, FFN, s=0.05)
        W[p + "input_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
        W[p + "post_attention_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
    if not tied:
        E = W["model.embed_tokens.weight"]
        head = r(vocab, WIDTH, s=0.1)
        for token, nxt in successors.items():
            head[nxt] = E[token] / E[token].norm()
        for token, nxt, gain in boosts:
            head[nxt] = gain * E[token] / E[token].norm()
        W["lm_head.weight"] = head
    # The float32 numbers the checkpoint holds.
    return {k: v.float().double() for k, v in W.items()}


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


def bf16(t):
    a = np.ascontiguousarray(f32(t)).view(np.uint32)
    return ((a + np.uint32(0x8000)) & np.uint32(0xFFFF0000)).view(np.float32)


def write_model(folder, W, config, dtype="F32", quantized=(), drop=()):
    os.makedirs(folder, exist_ok=True)
    tensors = {k: f32(v) for k, v in W.items() if k not in drop}
    for base in quantized:
        q, sc, bi, _ = quantized[base]
        tensors[base + ".weight"] = q
        tensors[base + ".scales"] = sc
        tensors[base + ".biases"] = bi
    save_safetensors(os.path.join(folder, "model.safetensors"), tensors, dtype=dtype)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


def quantize_layers(W, bases, prefix=""):
    """Affine 4-bit groups of 32 for the named layers; W takes the dequantized numbers."""
    packed = {}
    for base in bases:
        q, sc, bi, deq = quantize_affine(f32(W[base + ".weight"]), 32, 4)
        W[base + ".weight"] = torch.from_numpy(deq.astype(np.float64))
        packed[prefix + base] = (q, sc, bi, deq)
    return packed


def qcfg(scale):
    return dict(heads=HEADS, kv_heads=KV_HEADS, head_dim=HEAD_DIM, layers=LAYERS, theta=1000000.0,
                rope_scale=scale)


def base_config(vocab):
    return {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
            "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM,
            "rms_norm_eps": EPS, "vocab_size": vocab}


# ---- the Qwen3 SNAC voice -------------------------------------------------------------------

SNAC_ADDED = [("<|im_end|>", 151645), ("<custom_token_0>", 151670), ("<custom_token_1>", 151671),
              ("<custom_token_2>", 151672), ("<custom_token_3>", 151673), ("<custom_token_4>", 151674),
              ("<custom_token_5>", 151675), ("<custom_token_6>", 151676)]
SNAC_FRAMES = 3
SNAC_TEXT, SNAC_VOICE = "Hello", "tara"
SNAC_CONFIG = dict(snacref.SMALL, codebook_size=4096, noise=False, depthwise=True)
# The logit columns kept for comparison: the bytes, the special ids and a stretch of audio tokens.
SNAC_COLUMNS = np.r_[0:512, 151640:151700, 155000:155512]


def audio_token(frame, position):
    return 151679 + 4096 * position + (frame * 37 + position * 11 + 5) % 4096


def snac_script():
    """151673 (the prompt's end) -> 151674 -> 151670 -> three frames -> 151671."""
    path = [151673, 151674, 151670] + [audio_token(f, k) for f in range(SNAC_FRAMES) for k in range(7)] + [151671]
    return {a: b for a, b in zip(path[:-1], path[1:])}


def snac_prompt(text, voice=None):
    ids = list((voice + ": " + text if voice else text).encode("utf-8"))
    return [151672] + ids + [151645, 151673]


LM_VOCAB = 512
LM_PROMPT = list(b"tara: Hello there")


def record_lm(expected, name, W, cfg, prompt, steps, stop, columns=None):
    """Logits of the prompt, of every cached step along the greedy ids, and hidden states."""
    ids, rows, margin = greedy(W, cfg, prompt, steps, stop)
    pick = (lambda a: a[:, columns]) if columns is not None else (lambda a: a)
    expected[name + "_prompt_logits"] = f32(pick(logits_of(W, cfg, prompt, [None] * LAYERS)[0]))
    expected[name + "_step_logits"] = f32(pick(rows))
    expected[name + "_greedy"] = np.array(ids, np.int32)
    e = W["model.embed_tokens.weight"][torch.tensor([prompt]).long()]
    expected[name + "_hidden_none"] = f32(qwen3_step(W, cfg, e, [None] * LAYERS, causal_mode=False)[0])
    expected[name + "_hidden_causal"] = f32(qwen3_step(W, cfg, e, [None] * LAYERS)[0])
    return margin


def snac_voices(out):
    expected = {}
    # The decoder alone at a small vocabulary: tied and untied heads, both rope scalings, float32,
    # bfloat16 and per-layer 4-bit weights.
    variants = [
        # name, tied, rope scaling, its scale, dtype
        ("lm_untied", False, {"type": "linear", "factor": 2.0}, 0.5, "F32"),
        ("lm_tied", True, {"type": "linear", "factor": 4}, 0.25, "F32"),
        ("lm_bf16", True, None, 1.0, "BF16"),
        ("lm_quantized", True, None, 1.0, "F32"),
    ]
    small = qwen3_weights(100, LM_VOCAB, {})
    for name, tied, scaling, scale, dtype in variants:
        W = {k: v.clone() for k, v in small.items() if not (tied and k == "lm_head.weight")}
        # Only the required keys for the first; the shared configuration then reads the rest.
        config = base_config(LM_VOCAB) if name == "lm_untied" else dict(base_config(LM_VOCAB), model_type="qwen3")
        if scaling:
            config["rope_scaling"] = scaling
        if tied:
            config["tie_word_embeddings"] = True
        packed = {}
        if name == "lm_quantized":
            # The tied head is the quantized embedding; the table skips a layer stored in floats.
            packed = quantize_layers(W, ["model.embed_tokens", "model.layers.0.self_attn.q_proj",
                                         "model.layers.0.mlp.up_proj", "model.layers.1.mlp.down_proj"])
            config["quantization"] = {"group_size": 32, "bits": 4, "model.layers.1.self_attn.v_proj": False}
        if dtype == "BF16":
            W = {k: torch.from_numpy(bf16(v).astype(np.float64)) for k, v in W.items()}
        # A tied checkpoint may still carry a head: the loader drops it unread.
        extra = {"lm_head.weight": torch.zeros(1, WIDTH, dtype=torch.float64)} if tied else {}
        write_model(os.path.join(out, name), dict(W, **extra), config, dtype=dtype, quantized=packed)
        record_lm(expected, name, W, qcfg(scale), LM_PROMPT, 4, set())
    expected["lm_prompt"] = np.array(LM_PROMPT, np.int32)

    # The voice: the whole audio vocabulary, stored in 4 bits (embedding, head and some layers)
    # to keep the folder small, and its scripted head.
    W = qwen3_weights(101, SNAC_VOCAB, snac_script())
    packed = quantize_layers(W, ["model.embed_tokens", "lm_head", "model.layers.0.self_attn.k_proj",
                                 "model.layers.1.mlp.gate_proj"])
    config = dict(base_config(SNAC_VOCAB), model_type="qwen3", quantization={"group_size": 32, "bits": 4})
    folder = os.path.join(out, "snac_voice")
    write_model(folder, W, config, quantized=packed)
    tokenizer_files(folder, SNAC_ADDED, "<|im_end|>")
    prompt = snac_prompt(SNAC_TEXT, SNAC_VOICE)
    margin = record_lm(expected, "snac_voice", W, qcfg(1.0), prompt, 3 * 7 + 4, {151671}, SNAC_COLUMNS)
    assert margin > 0.5, margin
    expected["snac_columns"] = SNAC_COLUMNS.astype(np.int32)
    expected["snac_prompt"] = np.array(prompt, np.int32)
    expected["snac_prompt_plain"] = np.array(snac_prompt(SNAC_TEXT), np.int32)
    # Two prompts of different lengths: the shorter one is padded on the left.
    a, b = snac_prompt("Hi", SNAC_VOICE), snac_prompt("Hello there", SNAC_VOICE)
    expected["snac_batch"] = np.array([[151676] * (len(b) - len(a)) + a, b], np.int32)
    # The cloning block around a transcript (its audio tokens are recorded with the codec below).
    expected["snac_clone_head"] = np.array([151672] + list(b"ref words") + [151645, 151673, 151674, 151670], np.int32)
    expected["snac_clone_tail"] = np.array([151671, 151675] + prompt, np.int32)

    # The reduced SNAC codec and the waveforms of 51 frames, whole and in 50 + 1.
    gen = torch.Generator().manual_seed(7)
    c = dict(SNAC_CONFIG)
    p = snacref.make_params(c, gen)
    folder = os.path.join(out, "snac_24khz")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(c, f)
    snacref.write_safetensors(os.path.join(folder, "model.safetensors"), p)
    frames = 51
    codes = [[(f * 7 + k * 131 + 3) % 4096 for k in range(7)] for f in range(frames)]
    flat = [codes[f][k] + 4096 * k for f in range(frames) for k in range(7)]

    def levels(fs):
        l0 = [codes[f][0] for f in fs]
        l1 = [x for f in fs for x in (codes[f][1], codes[f][4])]
        l2 = [x for f in fs for x in (codes[f][2], codes[f][3], codes[f][5], codes[f][6])]
        return [np.array([l0]), np.array([l1]), np.array([l2])]

    whole = snacref.decode_folder(folder, levels(range(frames)), []).reshape(-1)
    first = snacref.decode_folder(folder, levels(range(50)), []).reshape(-1)
    last = snacref.decode_folder(folder, levels([50]), []).reshape(-1)
    expected["snac_codes"] = np.array(flat, np.int32)
    # The cloning block's audio tokens: the reference's encode of a 96-sample recording, the first
    # window of the waveform whose codes are clear choices.
    stored = {k: v.double() for k, v in snacref.read_safetensors(os.path.join(folder, "model.safetensors")).items()}
    wave = f32(whole)
    for start in range(0, len(wave) - 96, 96):
        recording = wave[start:start + 96]
        try:
            x = torch.from_numpy(recording.astype(np.float64)).reshape(1, 1, 96)
            _, cl = snacref.quantize(snacref.encoder(snacref.pad(x, c), stored, c), stored, c)
            break
        except snacref.Margin:
            continue
    else:
        raise SystemExit("no recording with clear SNAC codes")
    l0, l1, l2 = (k.reshape(-1).tolist() for k in cl)
    expected["snac_clone_recording"] = recording
    expected["snac_clone_audio"] = np.array(
        [151679 + v for f in range(len(l0))
         for v in (l0[f], l1[2 * f] + 4096, l2[4 * f] + 8192, l2[4 * f + 1] + 12288,
                   l1[2 * f + 1] + 16384, l2[4 * f + 2] + 20480, l2[4 * f + 3] + 24576)], np.int32)
    expected["snac_wave_whole"] = f32(whole)
    expected["snac_wave_chunked"] = f32(np.concatenate([first, last]))
    gcodes = [audio_token(f, k) - 151679 for f in range(SNAC_FRAMES) for k in range(7)]
    expected["snac_generated_codes"] = np.array(gcodes, np.int32)
    gl = [[gcodes[7 * f + k] - 4096 * k for k in range(7)] for f in range(SNAC_FRAMES)]
    g_levels = [np.array([[x[0] for x in gl]]), np.array([[y for x in gl for y in (x[1], x[4])]]),
                np.array([[y for x in gl for y in (x[2], x[3], x[5], x[6])]])]
    expected["snac_generated_wave"] = f32(snacref.decode_folder(folder, g_levels, []).reshape(-1))
    return expected


# ---- OuteTTS --------------------------------------------------------------------------------

OUTE_SPECIAL = ["<|im_start|>", "<|im_end|>", "<|text_start|>", "<|text_end|>", "<|audio_start|>",
                "<|audio_end|>", "<|word_start|>", "<|word_end|>", "<|features|>", "<|code|>"]
OUTE_VOCAB = 3072
OUTE_STEPS = 24  # twelve code pairs
STREAM_STEPS = 560


def oute_added():
    names = list(OUTE_SPECIAL)
    names += ["<|t_%.2f|>" % (i / 100) for i in range(301)]
    names += ["<|energy_%d|>" % i for i in range(101)]
    names += ["<|spectral_centroid_%d|>" % i for i in range(101)]
    names += ["<|pitch_%d|>" % i for i in range(101)]
    names += ["<|c1_%d|>" % i for i in range(1024)]
    names += ["<|c2_%d|>" % i for i in range(1024)]
    return [(n, 256 + i) for i, n in enumerate(names)]


DAC_CONFIG = {"encoder_dim": 2, "encoder_rates": [2, 4, 5, 8], "latent_dim": 8, "decoder_dim": 32,
              "decoder_rates": [8, 5, 4, 2], "n_codebooks": 2, "codebook_size": 1024, "codebook_dim": 4,
              "sample_rate": 24000}

DEFAULT_SPEAKER = {"text": "Hello there", "words": [
    {"word": "Hello", "duration": 0.40, "c1": [1, 2], "c2": [3, 4],
     "features": {"energy": 45, "spectral_centroid": 12, "pitch": 30}},
    {"word": "there", "duration": 0.35, "c1": [5], "c2": [6],
     "features": {"energy": 40, "spectral_centroid": 15, "pitch": 28}}]}


def feature_tokens(f):
    return "<|energy_%d|><|spectral_centroid_%d|><|pitch_%d|>" % (f["energy"], f["spectral_centroid"], f["pitch"])


def word_prompt(w):
    codes = "".join("<|c1_%d|><|c2_%d|>" % (a, b) for a, b in zip(w["c1"], w["c2"]))
    return ("<|word_start|>" + w["word"] + "<|features|><|t_%.2f|>" % w["duration"] + feature_tokens(w["features"])
            + "<|code|>" + codes + "<|word_end|>")


def oute_prompt(chunk, speaker):
    """The prompt of a chunk that needs no normalisation, after a Latin-script speaker."""
    if speaker is None:
        return "<|im_start|>\n<|text_start|>" + chunk + "<|text_end|>\n<|audio_start|>\n"
    st = speaker["text"].strip()
    sep = " " if st[-1] in ".?!" else ". "
    words = [dict(w) for w in speaker["words"]]
    words[-1]["word"] += sep.strip()
    audio = "\n".join(word_prompt(w) for w in words) + "\n<|word_start|>"
    return "<|im_start|>\n<|text_start|>" + st + sep + chunk + "<|text_end|>\n<|audio_start|>\n" + audio


def dac_from_codes(c, w, codes):
    z = 0
    for j in range(codes.shape[0]):
        q = f"quantizer.quantizers.{j}."
        zq = w[q + "codebook.weight"][torch.tensor(codes[j]).long()].T[None]
        z = z + dac_fixtures.d_conv(w, q + "out_proj", zq)
    return descript_decode(c, w, z).reshape(-1)


# BS.1770 loudness, from its filters and gates.
def k_weight(x, rate):
    def biquad(b, a, x):
        y = np.zeros_like(x)
        z1 = z2 = 0.0
        for i, v in enumerate(x):
            out = b[0] * v + z1
            z1 = b[1] * v - a[0] * out + z2
            z2 = b[2] * v - a[1] * out
            y[i] = out
        return y

    f, Q, G = 1681.974450955533, 0.7071752369554196, 3.999843853973347
    K = math.tan(math.pi * f / rate)
    Vh = 10 ** (G / 20)
    Vb = Vh ** 0.4996667741545416
    a0 = K * K + K / Q + 1
    x = biquad([(K * K + Vb * K / Q + Vh) / a0, 2 * (K * K - Vh) / a0, (K * K - Vb * K / Q + Vh) / a0],
               [2 * (K * K - 1) / a0, (K * K - K / Q + 1) / a0], x)
    f, Q = 38.13547087602444, 0.5003270373238773
    K = math.tan(math.pi * f / rate)
    a0 = K * K + K / Q + 1
    return biquad([1.0, -2.0, 1.0], [2 * (K * K - 1) / a0, (K * K - K / Q + 1) / a0], x)


def normalize_loudness(samples, rate):
    x = np.asarray(samples, np.float32).astype(np.float64)
    B = int(math.floor(rate * 0.4 + 0.5))
    padded = np.concatenate([x, np.zeros(max(B - len(x), 0))])
    y = k_weight(padded, rate)
    n = len(y)
    z = np.array([np.mean(y[s:s + B] ** 2) for s in range(0, n - B + 1, B // 4)])
    with np.errstate(divide="ignore"):
        kept = z[-0.691 + 10 * np.log10(z) > -70]
    if len(kept) == 0:
        return x.astype(np.float32)
    kept = kept[kept > 0.1 * kept.mean()]
    if len(kept) == 0:
        return x.astype(np.float32)
    L = -0.691 + 10 * math.log10(kept.mean())
    g = 10 ** ((-18 - L) / 20)
    peak = np.abs(x).max()
    if peak > 0:
        g = min(g, 0.8912509381337456 / peak)
    return (x * g).astype(np.float32)


def extract_features(samples, rate):
    x = np.asarray(samples, np.float32)
    if len(x) == 0:
        return [0, 0, 0]
    mag = np.abs(np.fft.rfft(x.astype(np.float64))).astype(np.float32)
    M = len(mag)
    freqs = (np.arange(M) / max(M - 1, 1)).astype(np.float32)
    centroid = np.float32((mag * freqs).sum() / (mag.sum() + 1e-10))
    energy = np.float32(np.sqrt(np.mean(x * x)))
    pad = (400 - len(x) % 160) % 160
    xp = np.concatenate([x, np.zeros(pad, np.float32)])
    if len(xp) < 400:
        p = 0.0
    else:
        count = (len(xp) - 400) // 160 + 1
        n = np.arange(400)
        window = 0.5 - 0.5 * np.cos(2 * np.pi * n / 399)
        frames = np.stack([xp[i * 160:i * 160 + 400] for i in range(count)]) * window
        r = np.fft.irfft(np.abs(np.fft.rfft(frames, 800, axis=-1)) ** 2, 800, axis=-1)[:, :400]
        min_lag = rate // 600 if rate >= 600 else 1
        max_lag = min(rate // 75, 400)
        total = []
        for row in r:
            lag = min_lag + int(np.argmax(row[min_lag:max_lag]))
            c = min(max(lag, 1), 398)
            d = 0.5 * (row[c - 1] - row[c + 1]) / (row[c - 1] - 2 * row[c] + row[c + 1] + 1e-8)
            f0 = rate / (lag + d) if row[lag] / (row[0] + 1e-8) > 0.3 else 0.0
            total.append(min(max(f0, 75.0), 600.0))
        p = (np.mean(total) - 75) / 525
        p = 100.0 if p >= 1 else max(p, 0.0) * 100
    return [int(np.round(np.float32(energy * 100))), int(np.round(np.float32(centroid * 100))),
            int(np.round(np.float32(p)))]


def test_signals(rate):
    t = np.arange(rate) / rate
    return {"silence": np.zeros(rate // 2, np.float32),
            "tone": (0.3 * np.sin(2 * np.pi * 220 * t)).astype(np.float32),
            "chirp": (0.2 * np.sin(2 * np.pi * (100 * t + 300 * t * t))).astype(np.float32),
            "short": (0.5 * np.sin(2 * np.pi * 440 * np.arange(100) / rate)).astype(np.float32)}


def oute(out):
    expected = {}
    added = oute_added()
    by_text = dict(added)
    c1 = [by_text["<|c1_%d|>" % i] for i in range(1024)]
    c2 = [by_text["<|c2_%d|>" % i] for i in range(1024)]
    successors = {by_text["<|word_start|>"]: c1[0], 10: by_text["<|im_end|>"]}
    for i in range(1023):
        successors[c1[i]] = c2[i]
        successors[c2[i]] = c1[i + 1]
    # After the first code the forbidden "<|text_start|>" would win without the mask.
    boosts = [(c1[0], by_text["<|text_start|>"], 1.5)]
    W = qwen3_weights(200, OUTE_VOCAB, successors, boosts)
    mask = torch.zeros(OUTE_VOCAB, dtype=torch.float64)
    allowed = set(range(256)) | {i for n, i in added if n not in
                                 ("<|im_start|>", "<|text_start|>", "<|text_end|>", "<|audio_start|>")}
    for j in range(OUTE_VOCAB):
        if j not in allowed:
            mask[j] = float("-inf")
    cfg = qcfg(1.0)
    stop = {by_text["<|im_end|>"], by_text["<|audio_end|>"]}

    def checkpoint_keys(W):
        # The Hugging Face spelling, with the rotary frequencies the loader drops.
        out = dict(W)
        out["model.layers.0.self_attn.rotary_emb.inv_freq"] = torch.ones(HEAD_DIM // 2, dtype=torch.float64)
        return out

    dac_w = descript_params(DAC_CONFIG, Rng(300))
    for name, model_type, codec in (("outetts", "outetts", True), ("outetts_qwen3", "qwen3", False)):
        folder = os.path.join(out, name)
        config = dict(base_config(OUTE_VOCAB), model_type=model_type, sample_rate=24000,
                      max_position_embeddings=4096)
        write_model(folder, checkpoint_keys(W), config)
        tokenizer_files(folder, added, "<|im_end|>")
        with open(os.path.join(folder, "default_speaker.json"), "w") as f:
            json.dump(DEFAULT_SPEAKER, f)
        if codec:
            os.makedirs(os.path.join(folder, "audio_codec"))
            with open(os.path.join(folder, "audio_codec", "config.json"), "w") as f:
                json.dump(DAC_CONFIG, f)
            dac_fixtures.save_safetensors(os.path.join(folder, "audio_codec", "model.safetensors"), dac_w)
    hub = os.path.join(out, "dac_24khz")
    os.makedirs(hub)
    with open(os.path.join(hub, "config.json"), "w") as f:
        json.dump(DAC_CONFIG, f)
    dac_fixtures.save_safetensors(os.path.join(hub, "model.safetensors"), dac_w)

    # The per-layer quantization variant: two layers stored quantized, its table keyed by the
    # voice's own paths.
    Wq = {k: v.clone() for k, v in W.items()}
    packed = quantize_layers(Wq, ["model.layers.1.mlp.up_proj", "model.layers.0.self_attn.k_proj"])
    folder = os.path.join(out, "outetts_quantized")
    config = dict(base_config(OUTE_VOCAB), model_type="outetts", sample_rate=24000, max_position_embeddings=4096,
                  quantization={"group_size": 32, "bits": 4})
    write_model(folder, checkpoint_keys(Wq), config,
                quantized=packed)
    tokenizer_files(folder, added, "<|im_end|>")
    with open(os.path.join(folder, "default_speaker.json"), "w") as f:
        json.dump(DEFAULT_SPEAKER, f)
    os.makedirs(os.path.join(folder, "audio_codec"))
    with open(os.path.join(folder, "audio_codec", "config.json"), "w") as f:
        json.dump(DAC_CONFIG, f)
    dac_fixtures.save_safetensors(os.path.join(folder, "audio_codec", "model.safetensors"), dac_w)

    # The prompt of the Part's example, its ids, greedy tokens under the mask and the waveform.
    prompt = oute_prompt("How are you", DEFAULT_SPEAKER)
    ids = encode(prompt, added)
    expected["oute_prompt_text"] = np.frombuffer(prompt.encode("utf-8"), np.uint8).astype(np.int32)
    expected["oute_prompt_ids"] = np.array(ids, np.int32)
    tokens, rows, margin = greedy(W, cfg, ids, OUTE_STEPS, stop, mask)
    assert margin > 0.5, margin
    unmasked, _, _ = greedy(W, cfg, ids, 2, stop)
    assert unmasked[1] == by_text["<|text_start|>"] and tokens[1] != unmasked[1]
    expected["oute_greedy"] = np.array(tokens, np.int32)
    expected["oute_step_logits"] = f32(rows)
    Wd = {k: v for k, v in dac_w.items()}
    codes = np.array([[i for i in range(OUTE_STEPS // 2)], [i for i in range(OUTE_STEPS // 2)]])
    expected["oute_wave"] = normalize_loudness(f32(dac_from_codes(DAC_CONFIG, Wd, codes)), 24000)
    # The same decode in float32 torch: the float32 floor of that comparison.
    W32 = {k: v.float() if v.is_floating_point() else v for k, v in Wd.items()}
    expected["oute_wave_f32"] = normalize_loudness(f32(dac_from_codes(DAC_CONFIG, W32, codes)), 24000)
    expected["oute_quantized_prompt_logits"] = f32(logits_of(Wq, cfg, ids, [None] * LAYERS)[0])
    plain = oute_prompt("How are you", None)
    expected["oute_plain_ids"] = np.array(encode(plain, added), np.int32)

    # Loudness and features of test signals, and a clip for the profile builder.
    for name, x in test_signals(24000).items():
        expected["loud_" + name + "_in"] = x
        expected["loud_" + name] = normalize_loudness(x, 24000)
        expected["features_" + name] = np.array(extract_features(x, 24000), np.int32)
    g = np.random.default_rng(5)
    clip = (0.05 * g.standard_normal(48000)).astype(np.float32)
    t = np.arange(12000) / 24000
    clip[24000:36000] += (0.4 * np.sin(2 * np.pi * 180 * t)).astype(np.float32)
    expected["clip"] = clip
    expected["clip_word_features"] = np.array(extract_features(clip[24000:36000], 24000), np.int32)
    expected["clip_global_features"] = np.array(extract_features(clip, 24000), np.int32)
    expected["clip_normalized"] = normalize_loudness(clip, 24000)
    return expected


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = snac_voices(out)
    expected.update(oute(out))
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
