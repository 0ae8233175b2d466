#!/usr/bin/env python3
"""Tiny Llama voice checkpoints with random weights, and their expected outputs.

Plain torch (float64) and numpy, written from the voice's equations: the Llama 3 period scaling
(in float32, as the voice computes it), rotate-half rotation by those periods, grouped key/value
heads, RMS norms, the gated feed-forward, tied and untied heads, biases; the Orpheus prompt and
token layout; the SNAC codec. Each folder is in the real layout: config.json, weights over two
"model-0000N-of-00002.safetensors" shards (with a rotary table and, when tied, a head the loader
drops), a byte-level BPE tokenizer adding "<|begin_of_text|>" through its template, and the codec.

The voice's output head is scripted: the head row of a token's successor points along the
token's own embedding, so greedy decoding walks a known path.

usage: llama_tts_reference.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCore/tests/data", "CorvaneCodecs/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
sys.path.insert(0, HERE)

import snac_reference as snacref  # noqa: E402
from pocket_reference import save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402

torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, KV_HEADS, FFN = 64, 2, 4, 2, 96
EPS = 1e-5
VOICE_VOCAB = 156940
LM_VOCAB = 512
BOT = 128000

# Orpheus ids.
SOH, EOT, EOH, AUDIO_START, SOS, EOS, AUDIO_END, PAD, AUDIO = (
    128259, 128009, 128260, 128261, 128257, 128258, 128262, 128263, 128266)

# ---- the Llama 3 periods -------------------------------------------------------------------


def scaling_value(scaling, key, default):
    if scaling is None or key not in scaling:
        return np.float32(default)
    v = scaling[key]
    if isinstance(v, bool):
        return np.float32(default)
    if isinstance(v, str):
        try:
            return np.float32(float(v))
        except ValueError:
            return np.float32(default)
    return np.float32(v)


def llama3_periods(dims, base, scaling):
    f32 = np.float32
    factor = scaling_value(scaling, "factor", 32.0)
    low = scaling_value(scaling, "low_freq_factor", 1.0)
    high = scaling_value(scaling, "high_freq_factor", 4.0)
    old = scaling_value(scaling, "original_max_position_embeddings", 8192.0)
    exps = (np.arange(0, dims, 2).astype(f32) / f32(dims)).astype(f32)
    freqs = np.power(f32(base), exps).astype(f32)
    wavelen = (f32(6.283185) * freqs).astype(f32)
    low_wl, high_wl = f32(old / low), f32(old / high)
    scaled = np.where(wavelen > low_wl, freqs * factor, freqs).astype(f32)
    medium = (wavelen > high_wl) & (wavelen < low_wl)
    smooth = ((old / wavelen - low) / (high - low)).astype(f32)
    smooth_freq = (scaled / ((1 - smooth) / factor + smooth)).astype(f32)
    return np.where(medium, smooth_freq, scaled).astype(f32)


# ---- the decoder ---------------------------------------------------------------------------


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotate(x, offset, periods):
    """Rotate-half: feature i turns against i + D/2 by position / period_i."""
    d = x.shape[-1]
    half = d // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / torch.from_numpy(periods.astype(np.float64))[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def linear(W, x, key):
    y = x @ W[key + ".weight"].T
    if key + ".bias" in W:
        y = y + W[key + ".bias"]
    return y


def decoder_step(W, cfg, ids, cache):
    """Logits [1, L, V] of new ids after the cached positions (the cache list grows)."""
    H, KV, D = cfg["heads"], cfg["kv_heads"], cfg["head_dim"]
    h = W["model.embed_tokens.weight"][torch.tensor([ids]).long()]
    n = h.shape[1]
    for i in range(cfg["layers"]):
        p = "model.layers.%d." % i
        x = rms(h, W[p + "input_layernorm.weight"], EPS)
        q = linear(W, x, p + "self_attn.q_proj").reshape(1, n, H, D).transpose(1, 2)
        k = linear(W, x, p + "self_attn.k_proj").reshape(1, n, KV, D).transpose(1, 2)
        v = linear(W, x, p + "self_attn.v_proj").reshape(1, n, KV, D).transpose(1, 2)
        offset = cache[i][0].shape[2] if cache[i] is not None else 0
        q = rotate(q, offset, cfg["periods"])
        k = rotate(k, offset, cfg["periods"])
        if cache[i] is not None:
            k = torch.cat([cache[i][0], k], 2)
            v = torch.cat([cache[i][1], v], 2)
        cache[i] = (k, v)
        total = k.shape[2]
        kr = k.repeat_interleave(H // KV, 1)
        vr = v.repeat_interleave(H // KV, 1)
        s = (q @ kr.transpose(-1, -2)) * D ** -0.5
        allowed = torch.arange(total)[None, :] <= (torch.arange(n)[:, None] + offset)
        s = s.masked_fill(~allowed, float("-inf"))
        a = (torch.softmax(s, -1) @ vr).transpose(1, 2).reshape(1, n, H * D)
        h = h + linear(W, a, p + "self_attn.o_proj")
        x = rms(h, W[p + "post_attention_layernorm.weight"], EPS)
        g = linear(W, x, p + "mlp.gate_proj")
        u = linear(W, x, p + "mlp.up_proj")
        h = h + linear(W, torch.nn.functional.silu(g) * u, p + "mlp.down_proj")
    h = rms(h, W["model.norm.weight"], EPS)
    head = W["lm_head.weight"] if "lm_head.weight" in W else W["model.embed_tokens.weight"]
    return h @ head.T


def greedy(W, cfg, prompt, steps, stop):
    cache = [None] * cfg["layers"]
    logits = decoder_step(W, cfg, prompt, cache)[0, -1]
    ids, rows, margins = [], [logits], []
    for _ in range(steps):
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(logits.argmax())
        ids.append(t)
        if t in stop:
            break
        logits = decoder_step(W, cfg, [t], cache)[0, -1]
        rows.append(logits)
    return ids, torch.stack(rows), min(margins)


def weights(seed, vocab, head_dim, heads, kv_heads, tied, biases=False, successors=None):
    g = torch.Generator().manual_seed(seed)

    def r(*shape, s):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * s

    W = {"model.embed_tokens.weight": r(vocab, WIDTH, s=1.0), "model.norm.weight": 1 + r(WIDTH, s=0.05)}
    for i in range(LAYERS):
        p = "model.layers.%d." % i
        W[p + "self_attn.q_proj.weight"] = r(heads * head_dim, WIDTH, s=0.1)
        W[p + "self_attn.k_proj.weight"] = r(kv_heads * head_dim, WIDTH, s=0.1)
        W[p + "self_attn.v_proj.weight"] = r(kv_heads * head_dim, WIDTH, s=0.05)
        W[p + "self_attn.o_proj.weight"] = r(WIDTH, heads * head_dim, s=0.05)
        W[p + "mlp.gate_proj.weight"] = r(FFN, WIDTH, s=0.05)
        W[p + "mlp.up_proj.weight"] = r(FFN, WIDTH, s=0.05)
        W[p + "mlp.down_proj.weight"] = r(WIDTH, FFN, s=0.05)
        W[p + "input_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
        W[p + "post_attention_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
        if biases:
            for name, size in (("q_proj", heads * head_dim), ("k_proj", kv_heads * head_dim),
                               ("v_proj", kv_heads * head_dim), ("o_proj", WIDTH)):
                W[p + "self_attn." + name + ".bias"] = r(size, s=0.05)
            for name, size in (("gate_proj", FFN), ("up_proj", FFN), ("down_proj", WIDTH)):
                W[p + "mlp." + name + ".bias"] = r(size, s=0.05)
    if not tied:
        E = W["model.embed_tokens.weight"]
        head = r(vocab, WIDTH, s=0.1)
        for token, nxt in (successors or {}).items():
            head[nxt] = E[token] / E[token].norm()
        W["lm_head.weight"] = head
    return {k: v.float().double() for k, v in W.items()}


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


def bf16(t):
    a = np.ascontiguousarray(f32(t)).view(np.uint32)
    return ((a + np.uint32(0x8000)) & np.uint32(0xFFFF0000)).view(np.float32)


def quantize_layers(W, bases):
    """Affine 4-bit groups of 32 for the named layers; W takes the dequantized numbers."""
    packed = {}
    for base in bases:
        q, sc, bi, deq = quantize_affine(f32(W[base + ".weight"]), 32, 4)
        W[base + ".weight"] = torch.from_numpy(deq.astype(np.float64))
        packed[base] = (q, sc, bi)
    return packed


def write_model(folder, W, config, dtype="F32", quantized=(), extra=None):
    """Two shards by key order, the rotary table in the first, `extra` keys added as stored."""
    os.makedirs(folder, exist_ok=True)
    tensors = {k: f32(v) for k, v in W.items()}
    for base, (q, sc, bi) in dict(quantized).items():
        tensors[base + ".weight"] = q
        tensors[base + ".scales"] = sc
        tensors[base + ".biases"] = bi
    tensors.update(extra or {})
    keys = sorted(tensors)
    first = {k: tensors[k] for k in keys[::2]}
    second = {k: tensors[k] for k in keys[1::2]}
    first["model.layers.0.self_attn.rotary_emb.inv_freq"] = np.ones(4, np.float32)
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first, dtype=dtype)
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second, dtype=dtype)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)


# ---- the tokenizer: one id per byte, the Orpheus tokens added, <|begin_of_text|> in front ---

ADDED = [("<|begin_of_text|>", BOT), ("<|eot_id|>", EOT), ("<|sos|>", SOS), ("<|eos|>", EOS),
         ("<|soh|>", SOH), ("<|eoh|>", EOH), ("<|sa|>", AUDIO_START), ("<|ea|>", AUDIO_END),
         ("<|pad|>", PAD)]


def tokenizer_files(folder):
    vocab = {BYTES[b]: b for b in range(256)}
    tokens = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
               "normalized": False, "single_word": False} for c, i in ADDED]
    data = {"version": "1.0", "added_tokens": tokens, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": {"type": "TemplateProcessing",
                               "single": [{"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}},
                                          {"Sequence": {"id": "A", "type_id": 0}}],
                               "pair": [{"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}},
                                        {"Sequence": {"id": "A", "type_id": 0}},
                                        {"Sequence": {"id": "B", "type_id": 1}}],
                               "special_tokens": {"<|begin_of_text|>": {
                                   "id": "<|begin_of_text|>", "ids": [BOT],
                                   "tokens": ["<|begin_of_text|>"]}}},
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                        "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": []}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "PreTrainedTokenizerFast", "bos_token": "<|begin_of_text|>",
                   "eos_token": "<|eot_id|>"}, f)


def encode(text):
    return [BOT] + list(text.encode("utf-8"))


def prompt_row(text, voice=None):
    return [SOH] + encode(voice + ": " + text if voice else text) + [EOT, EOH]


# ---- the decoder variants ------------------------------------------------------------------

REQUIRED = {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
            "num_attention_heads": HEADS, "rms_norm_eps": EPS, "vocab_size": LM_VOCAB}
LM_PROMPT = list(b"tara: Hello there")


def decoder_variants(out, expected):
    # name, extra config, tied, head_dim, kv heads, biases, stored dtype, quantized layers
    variants = [
        ("required", {}, True, 16, HEADS, False, "F32", ()),
        ("llama3", {"num_key_value_heads": KV_HEADS, "rope_theta": 500000.0,
                    "rope_scaling": {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0,
                                     "high_freq_factor": 4.0, "original_max_position_embeddings": 64}},
         True, 16, KV_HEADS, False, "F32", ()),
        ("untied", {"num_key_value_heads": KV_HEADS, "tie_word_embeddings": False}, False, 16,
         KV_HEADS, False, "F32", ()),
        ("head_dim", {"num_key_value_heads": KV_HEADS, "head_dim": 32, "attention_bias": True,
                      "mlp_bias": True, "rope_scaling": {"type": "linear", "factor": "16"}},
         True, 32, KV_HEADS, True, "F32", ()),
        ("bf16", {"num_key_value_heads": KV_HEADS}, True, 16, KV_HEADS, False, "BF16", ()),
        ("quantized", {"num_key_value_heads": KV_HEADS, "model_type": "llama",
                       "quantization": {"group_size": 32, "bits": 4,
                                        "model.layers.1.self_attn.v_proj": False}},
         True, 16, KV_HEADS, False, "F32",
         ("model.embed_tokens", "model.layers.0.self_attn.q_proj", "model.layers.0.mlp.up_proj",
          "model.layers.1.mlp.down_proj")),
    ]
    for seed, (name, extra, tied, head_dim, kv, biases, dtype, qlayers) in enumerate(variants):
        config = dict(REQUIRED, **extra)
        W = weights(200 + seed, LM_VOCAB, head_dim, HEADS, kv, tied, biases)
        packed = quantize_layers(W, qlayers)
        if dtype == "BF16":
            W = {k: torch.from_numpy(bf16(v).astype(np.float64)) for k, v in W.items()}
        # A tied checkpoint may still carry a head: the loader drops it unread.
        stored = {"lm_head.weight": np.zeros((1, WIDTH), np.float32)} if tied else {}
        write_model(os.path.join(out, "lm_" + name), W, config, dtype=dtype, quantized=packed,
                    extra=stored)
        periods = llama3_periods(head_dim, config.get("rope_theta", 10000.0), config.get("rope_scaling"))
        cfg = dict(heads=HEADS, kv_heads=kv, head_dim=head_dim, layers=LAYERS, periods=periods)
        ids, rows, _ = greedy(W, cfg, LM_PROMPT, 4, set())
        expected["lm_%s_periods" % name] = periods
        expected["lm_%s_prompt_logits" % name] = f32(decoder_step(W, cfg, LM_PROMPT, [None] * LAYERS)[0])
        expected["lm_%s_step_logits" % name] = f32(rows)
        expected["lm_%s_greedy" % name] = np.array(ids, np.int32)
    expected["lm_prompt"] = np.array(LM_PROMPT, np.int32)
    # Without "head_dim", 3072 hidden and 24 heads: 64 periods of the default rule.
    expected["periods_128"] = llama3_periods(128, 500000.0, None)


# ---- the voice -----------------------------------------------------------------------------

FRAMES = 2
VOICE_TEXT, VOICE_NAME = "Hello", "tara"
SNAC_CONFIG = dict(snacref.SMALL, codebook_size=4096, noise=False, depthwise=True)
COLUMNS = np.r_[0:512, 127990:128300, 140000:140512]


def audio_token(frame, position):
    return AUDIO + 4096 * position + (frame * 37 + position * 11 + 5) % 4096


def script():
    """The prompt's end -> start of speech -> two frames -> end of speech."""
    path = [EOH, SOS] + [audio_token(f, k) for f in range(FRAMES) for k in range(7)] + [EOS]
    return {a: b for a, b in zip(path[:-1], path[1:])}


def voice(out, expected):
    W = weights(300, VOICE_VOCAB, 16, HEADS, KV_HEADS, tied=False, successors=script())
    packed = quantize_layers(W, ["model.embed_tokens", "lm_head", "model.layers.0.self_attn.k_proj",
                                 "model.layers.1.mlp.gate_proj"])
    config = dict(REQUIRED, model_type="llama", vocab_size=VOICE_VOCAB, num_key_value_heads=KV_HEADS,
                  tie_word_embeddings=False, rope_theta=500000.0, max_position_embeddings=2048,
                  rope_scaling={"rope_type": "llama3", "factor": 32.0, "low_freq_factor": 1.0,
                                "high_freq_factor": 4.0, "original_max_position_embeddings": 8192},
                  quantization={"group_size": 32, "bits": 4, "model.layers.1.self_attn.v_proj": False})
    folder = os.path.join(out, "voice")
    write_model(folder, W, config, quantized=packed)
    tokenizer_files(folder)
    periods = llama3_periods(16, 500000.0, config["rope_scaling"])
    cfg = dict(heads=HEADS, kv_heads=KV_HEADS, head_dim=16, layers=LAYERS, periods=periods)
    prompt = prompt_row(VOICE_TEXT, VOICE_NAME)
    ids, rows, margin = greedy(W, cfg, prompt, FRAMES * 7 + 4, {EOS})
    assert margin > 0.5, margin
    assert ids == [SOS] + [audio_token(f, k) for f in range(FRAMES) for k in range(7)] + [EOS], ids
    expected["voice_prompt"] = np.array(prompt, np.int32)
    expected["voice_prompt_plain"] = np.array(prompt_row(VOICE_TEXT), np.int32)
    expected["voice_greedy"] = np.array(ids, np.int32)
    expected["voice_columns"] = COLUMNS.astype(np.int32)
    expected["voice_prompt_logits"] = f32(decoder_step(W, cfg, prompt, [None] * LAYERS)[0][:, COLUMNS])
    expected["voice_step_logits"] = f32(rows[:, COLUMNS])
    a, b = prompt_row("Hi", VOICE_NAME), prompt_row("Hello there", VOICE_NAME)
    expected["voice_batch"] = np.array([[PAD] * (len(b) - len(a)) + a, b], np.int32)
    expected["voice_clone_head"] = np.array([SOH] + encode("ref words") + [EOT, EOH, AUDIO_START, SOS], np.int32)
    expected["voice_clone_tail"] = np.array([EOS, AUDIO_END] + prompt, np.int32)

    # The reduced SNAC codec, the waveform of the scripted frames.
    gen = torch.Generator().manual_seed(7)
    c = dict(SNAC_CONFIG)
    p = snacref.make_params(c, gen)
    codec = os.path.join(out, "snac_24khz")
    os.makedirs(codec)
    with open(os.path.join(codec, "config.json"), "w") as f:
        json.dump(c, f)
    snacref.write_safetensors(os.path.join(codec, "model.safetensors"), p)
    codes = [audio_token(f, k) - AUDIO for f in range(FRAMES) for k in range(7)]
    frames = [[codes[7 * f + k] - 4096 * k for k in range(7)] for f in range(FRAMES)]
    levels = [np.array([[x[0] for x in frames]]), np.array([[y for x in frames for y in (x[1], x[4])]]),
              np.array([[y for x in frames for y in (x[2], x[3], x[5], x[6])]])]
    wave = snacref.decode_folder(codec, levels, []).reshape(-1)
    expected["voice_codes"] = np.array(codes, np.int32)
    expected["voice_wave"] = f32(wave)
    # The cloning block's audio tokens: the reference encode of a 96-sample clip whose codes are
    # clear choices.
    stored = {k: v.double() for k, v in snacref.read_safetensors(os.path.join(codec, "model.safetensors")).items()}
    many = [[(f * 7 + k * 131 + 3) % 4096 for k in range(7)] for f in range(51)]
    long_levels = [np.array([[x[0] for x in many]]), np.array([[y for x in many for y in (x[1], x[4])]]),
                   np.array([[y for x in many for y in (x[2], x[3], x[5], x[6])]])]
    source = f32(snacref.decode_folder(codec, long_levels, []).reshape(-1))
    for start in range(0, len(source) - 96, 96):
        recording = source[start:start + 96]
        try:
            x = torch.from_numpy(recording.astype(np.float64)).reshape(1, 1, 96)
            _, cl = snacref.quantize(snacref.encoder(snacref.pad(x, c), stored, c), stored, c)
            break
        except snacref.Margin:
            continue
    else:
        raise SystemExit("no clip with clear SNAC codes")
    l0, l1, l2 = (k.reshape(-1).tolist() for k in cl)
    expected["voice_clone_recording"] = recording
    expected["voice_clone_audio"] = np.array(
        [AUDIO + v for f in range(len(l0))
         for v in (l0[f], l1[2 * f] + 4096, l2[4 * f] + 8192, l2[4 * f + 1] + 12288,
                   l1[2 * f + 1] + 16384, l2[4 * f + 2] + 20480, l2[4 * f + 3] + 24576)], np.int32)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = {}
    decoder_variants(out, expected)
    voice(out, expected)
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
