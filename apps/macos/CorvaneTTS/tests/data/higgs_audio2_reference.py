#!/usr/bin/env python3
"""Tiny Higgs Audio 2 checkpoints with random weights, and their expected outputs.

Plain torch (float64), written from the voice's equations: the Llama decoder whose layers share
one attention but select per position between a text and an audio path of norms and
feed-forward (the Llama 3 periods with "rope_scaling", the plain ones without), the chat-layout
prompt with framed and delayed audio segments, greedy frame generation with the delay release,
the repetition check and the end-of-stream countdown, the code extraction, the Higgs codec's
decoder (reduced widths) and the fades. Two folders in the real layout: weights over two files
with an "audio_tokenizer/" folder, and a quantized one whose codec is a separate source.

usage: higgs_audio2_reference.py OUT_DIR
"""
import json
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCodecs/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
sys.path.insert(0, HERE)

import higgs_mimo_fixtures as fx  # noqa: E402
from llama_tts_reference import llama3_periods, quantize_layers, f32  # noqa: E402
from pocket_reference import save_safetensors  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402

torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = 64, 2, 4, 2, 16, 96, 300
EPS, THETA = 1e-5, 10000.0
K, C = 4, 64
BOS, EOS = C, C + 1
ROW = C + 2
ADDED = [("<|begin_of_text|>", 256), ("<|start_header_id|>", 257), ("<|end_header_id|>", 258),
         ("<|eot_id|>", 259), ("<|audio_out_bos|>", 260), ("<|audio_eos|>", 261)]
TEXT, SYSTEM = "Hi there", "Be calm"
TURN_CODES = [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]]
MAX_TOKENS = 14
SCALING = {"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
           "original_max_position_embeddings": 64}


def encode(text):
    by_text = dict(ADDED)
    out, i = [], 0
    while i < len(text):
        hit = None
        if text.startswith("<|", i):
            end = text.find("|>", i)
            if end >= 0 and text[i:end + 2] in by_text:
                hit = text[i:end + 2]
        if hit:
            out.append(by_text[hit])
            i += len(hit)
        else:
            out.extend(text[i].encode("utf-8"))
            i += 1
    return out


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rotate(x, offset, periods):
    half = x.shape[-1] // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / torch.from_numpy(periods.astype(np.float64))[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def mlp(W, p, x):
    return (F.silu(x @ W[p + "gate_proj.weight"].T) * (x @ W[p + "up_proj.weight"].T)) @ W[p + "down_proj.weight"].T


def layers(W, periods, h, mask, cache, audio_only):
    """Hidden states after the final norm; mask [S] selects the audio path per position."""
    n = h.shape[1]
    for i in range(LAYERS):
        p = "layers.%d." % i
        if audio_only:
            x = rms(h, W[p + "audio_input_layernorm.weight"])
        else:
            x = torch.where(mask[None, :, None], rms(h, W[p + "audio_input_layernorm.weight"]),
                            rms(h, W[p + "input_layernorm.weight"]))
        q = (x @ W[p + "self_attn.q_proj.weight"].T).reshape(1, n, HEADS, HEAD_DIM).transpose(1, 2)
        k = (x @ W[p + "self_attn.k_proj.weight"].T).reshape(1, n, KV_HEADS, HEAD_DIM).transpose(1, 2)
        v = (x @ W[p + "self_attn.v_proj.weight"].T).reshape(1, n, KV_HEADS, HEAD_DIM).transpose(1, 2)
        offset = cache[i][0].shape[2] if cache[i] is not None else 0
        q, k = rotate(q, offset, periods), rotate(k, offset, periods)
        if cache[i] is not None:
            k = torch.cat([cache[i][0], k], 2)
            v = torch.cat([cache[i][1], v], 2)
        cache[i] = (k, v)
        total = k.shape[2]
        kr, vr = k.repeat_interleave(HEADS // KV_HEADS, 1), v.repeat_interleave(HEADS // KV_HEADS, 1)
        s = (q @ kr.transpose(-1, -2)) / HEAD_DIM ** 0.5
        allowed = torch.arange(total)[None, :] <= (torch.arange(n)[:, None] + offset)
        s = s.masked_fill(~allowed, float("-inf"))
        h = h + (torch.softmax(s, -1) @ vr).transpose(1, 2).reshape(1, n, HEADS * HEAD_DIM) \
            @ W[p + "self_attn.o_proj.weight"].T
        audio = mlp(W, p + "audio_mlp.", rms(h, W[p + "audio_post_attention_layernorm.weight"]))
        if audio_only:
            h = h + audio
        else:
            text = mlp(W, p + "mlp.", rms(h, W[p + "post_attention_layernorm.weight"]))
            h = h + torch.where(mask[None, :, None], audio, text)
    return rms(h, W["norm.weight"])


def audio_logits(W, hidden):
    return (hidden @ W["audio_decoder_proj.audio_lm_head.weight"].T).reshape(*hidden.shape[:-1], K, ROW)


def embed_audio(W, codes):
    codes = torch.as_tensor(np.asarray(codes)).long() + (torch.arange(K) * ROW)[:, None]
    return W["audio_codebook_embeddings.weight"][codes].sum(0)


def apply_delay(y):
    f = y.shape[1]
    out = np.full((K, f + K - 1), EOS, np.int32)
    for k in range(K):
        out[k, :k] = BOS
        out[k, k:k + f] = y[k]
    return out


def revert_delay(z):
    t = z.shape[1] - K + 1
    return np.stack([z[k, k:k + t] for k in range(K)]) if t >= 1 else np.zeros((K, 0), np.int32)


def prompt(W, text, system, turns):
    E = W["embed_tokens.weight"]
    embeds, mask = [], []

    def add_text(s):
        ids = encode(s)
        if ids:
            embeds.append(E[torch.tensor(ids).long()])
            mask.extend([False] * len(ids))

    def add_audio(codes):
        framed = np.concatenate([np.full((K, 1), BOS), np.asarray(codes), np.full((K, 1), EOS)], 1)
        delayed = apply_delay(framed)
        embeds.append(embed_audio(W, delayed))
        mask.extend([True] * delayed.shape[1])

    add_text("<|begin_of_text|>")
    if system:
        add_text("<|start_header_id|>system<|end_header_id|>\n\n" + system + "<|eot_id|>")
    for role, t, codes in turns:
        add_text("<|start_header_id|>" + role + "<|end_header_id|>\n\n" + t)
        if codes is not None:
            add_text("<|audio_out_bos|>")
            add_audio(codes)
            add_text("<|audio_eos|>")
        add_text("<|eot_id|>")
    add_text("<|start_header_id|>user<|end_header_id|>\n\n" + text + "<|eot_id|>"
             + "<|start_header_id|>assistant<|end_header_id|>\n\n<|audio_out_bos|>")
    return torch.cat(embeds, 0)[None], torch.tensor(mask)


def greedy_frames(W, periods, embeds, mask, window=7, max_repeat=2):
    cache = [None] * LAYERS
    layers(W, periods, embeds, mask, cache, False)
    frames = [np.full(K, BOS, np.int32)]
    histories = [[BOS] for _ in range(K)]
    released, remaining, margins = 0, None, []
    for s in range(MAX_TOKENS):
        x = embed_audio(W, frames[-1][:, None])[None]
        logits = audio_logits(W, layers(W, periods, x, None, cache, True))[0, 0]
        top = torch.topk(logits, 2, -1).values
        codes = logits.argmax(-1).numpy().astype(np.int32)
        greedy = codes.copy()
        for k in range(K):
            if histories[k][-window:].count(codes[k]) >= max_repeat:
                codes[k] = greedy[k]
        live = released + 1
        margins.extend((top[:live, 0] - top[:live, 1]).tolist())
        if released + 1 < K:
            codes[released + 1:] = BOS
            released += 1
        end = False
        if remaining is None:
            hits = [k for k in range(K) if codes[k] == EOS]
            if hits:
                j = max(hits)
                codes[:j] = EOS
                remaining = K - j - 1
                end = True
        else:
            codes[:K - remaining] = EOS
            remaining -= 1
            end = True
        for k in range(K):
            histories[k] = (histories[k] + [int(codes[k])])[-window:]
        frames.append(codes)
        if end and remaining < 1:
            break
    return np.stack(frames, 1), min(margins)


def weights(seed, scale_audio_head=1.0):
    g = torch.Generator().manual_seed(seed)

    def r(*shape, s):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * s

    W = {"embed_tokens.weight": r(VOCAB, WIDTH, s=1.0), "audio_codebook_embeddings.weight": r(K * ROW, WIDTH, s=1.0),
         "norm.weight": 1 + r(WIDTH, s=0.05),
         "audio_decoder_proj.text_lm_head.weight": r(VOCAB, WIDTH, s=0.1),
         "audio_decoder_proj.audio_lm_head.weight": r(K * ROW, WIDTH, s=0.3 * scale_audio_head)}
    # The marker rows of the audio head stay at zero, so the greedy walk runs to the frame limit.
    for k in range(K):
        W["audio_decoder_proj.audio_lm_head.weight"][k * ROW + BOS] = 0
        W["audio_decoder_proj.audio_lm_head.weight"][k * ROW + EOS] = 0
    for i in range(LAYERS):
        p = "layers.%d." % i
        W[p + "self_attn.q_proj.weight"] = r(HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.k_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.v_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.o_proj.weight"] = r(WIDTH, HEADS * HEAD_DIM, s=0.1)
        for path in ("mlp.", "audio_mlp."):
            W[p + path + "gate_proj.weight"] = r(FFN, WIDTH, s=0.1)
            W[p + path + "up_proj.weight"] = r(FFN, WIDTH, s=0.1)
            W[p + path + "down_proj.weight"] = r(WIDTH, FFN, s=0.1)
        for norm in ("input_layernorm", "audio_input_layernorm", "post_attention_layernorm",
                     "audio_post_attention_layernorm"):
            W[p + norm + ".weight"] = 1 + r(WIDTH, s=0.1)
    return {k: v.float().double() for k, v in W.items()}


def tokenizer_files(folder):
    vocab = {BYTES[b]: b for b in range(256)}
    tokens = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
               "normalized": False, "single_word": False} for c, i in ADDED]
    data = {"version": "1.0", "added_tokens": tokens, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": []}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "PreTrainedTokenizerFast"}, f)


TEXT_CONFIG = {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
               "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "rms_norm_eps": EPS,
               "vocab_size": VOCAB, "rope_theta": THETA}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = {}
    fx.HIGGS_CONFIG = dict(fx.HIGGS_CONFIG, codebook_size=C, dac_num_codebooks=K)
    cw = {k: v.double() for k, v in fx.higgs_weights(torch.Generator().manual_seed(12)).items()}
    codec = os.path.join(out, "codec")
    os.makedirs(codec)
    with open(os.path.join(codec, "config.json"), "w") as f:
        json.dump(fx.HIGGS_CONFIG, f)
    save_safetensors(os.path.join(codec, "model.safetensors"), {k: f32(v) for k, v in cw.items()})

    plain = (np.power(np.float32(THETA), (np.arange(0, HEAD_DIM, 2).astype(np.float32) / np.float32(HEAD_DIM))
                      .astype(np.float32))).astype(np.float32)
    scaled = llama3_periods(HEAD_DIM, THETA, SCALING)
    expected["periods_plain"] = plain
    expected["periods_scaled"] = scaled

    for seed in range(500, 600):
        W = weights(seed)
        embeds, mask = prompt(W, TEXT, None, [])
        frames, margin = greedy_frames(W, plain, embeds, mask)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no weights with clear greedy codes")
    codes = np.clip(revert_delay(frames)[:, 1:-1], 0, C - 1)
    z = F.linear(fx.rvq_decode(cw, torch.tensor(codes.T[None]), K), cw["fc2.weight"], cw["fc2.bias"])
    wave = fx.acoustic_decode(cw, z.transpose(1, 2)).reshape(-1).numpy()
    faded = wave.copy()
    faded[:720] *= np.arange(720) / 719
    faded[-360:] *= 1 - np.arange(360) / 359
    expected["greedy_frames"] = frames.astype(np.int32)
    expected["greedy_codes"] = codes.astype(np.int32)
    expected["greedy_wave"] = f32(faded)
    expected["greedy_wave_plain"] = f32(wave)

    # The conversation prompt: a system turn, an earlier turn with audio codes, the text.
    turns = [("user", "Hello", TURN_CODES)]
    embeds, mask = prompt(W, TEXT, SYSTEM, turns)
    expected["conversation_embeds"] = f32(embeds)
    expected["conversation_mask"] = mask.numpy().astype(np.uint8)
    expected["plain_embeds"] = f32(prompt(W, TEXT, None, [])[0])
    # Mixed-mode hidden states of that prompt, audio-only states, and audio logits.
    expected["mixed_hidden"] = f32(layers(W, plain, embeds, mask, [None] * LAYERS, False)[0])
    expected["audio_only_hidden"] = f32(layers(W, plain, embeds, None, [None] * LAYERS, True)[0])
    expected["scaled_hidden"] = f32(layers(W, scaled, embeds, mask, [None] * LAYERS, False)[0])
    expected["mixed_audio_logits_last"] = f32(audio_logits(W, layers(W, plain, embeds, mask, [None] * LAYERS,
                                                                     False)[0, -1]))

    # Weights over two files, the codec in "audio_tokenizer/".
    folder = os.path.join(out, "v2")
    os.makedirs(folder)
    keys = sorted(W)
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), {k: f32(W[k]) for k in keys[::2]})
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), {k: f32(W[k]) for k in keys[1::2]})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"text_config": TEXT_CONFIG, "audio_num_codebooks": K, "audio_codebook_size": C,
                   "audio_dual_ffn_layers": list(range(LAYERS)), "use_audio_out_self_attention": 0,
                   "use_delay_pattern": True}, f)
    tokenizer_files(folder)
    shutil.copytree(codec, os.path.join(folder, "audio_tokenizer"))

    # Scaled periods and 4-bit layers; the codec comes from the separate source.
    folder = os.path.join(out, "v2_quantized")
    os.makedirs(folder)
    Wq = {k: v.clone() for k, v in W.items()}
    packed = quantize_layers(Wq, ["layers.0.self_attn.q_proj", "layers.1.audio_mlp.down_proj"])
    tensors = {k: f32(v) for k, v in Wq.items()}
    for base, (q, sc, bi) in packed.items():
        tensors.update({base + ".weight": q, base + ".scales": sc, base + ".biases": bi})
    save_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"text_config": dict(TEXT_CONFIG, rope_scaling=SCALING), "audio_num_codebooks": K,
                   "audio_codebook_size": C, "quantization": {"group_size": 32, "bits": 4}}, f)
    tokenizer_files(folder)
    expected["quantized_hidden"] = f32(layers(Wq, scaled, embeds, mask, [None] * LAYERS, False)[0])
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
