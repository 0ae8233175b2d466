#!/usr/bin/env python3
"""Tiny Higgs Audio 3 checkpoints with random weights, and their expected outputs.

Plain torch (float64), written from the voice's equations: the MossQwen3 backbone (query and key
RMS norms per head before the rotation, rotate-half by the rope base, grouped key/value heads,
causal attention over a growing cache), audio frames embedded as the sum of their K codebook rows,
audio logits through the transposed table, the delay pattern and its bookkeeping, greedy codes,
the reversal, the Higgs codec's decoder (reduced widths) and the fades. Two folders in the real
layouts: the published key names with the codec embedded under its prefix, and the model form,
per-layer quantized, with an "audio_tokenizer/" folder.

usage: higgs_audio3_reference.py OUT_DIR
"""
import json
import os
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
from pocket_reference import save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402

torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, KV_HEADS, HEAD_DIM, FFN, VOCAB = 64, 2, 4, 2, 16, 96, 300
EPS, THETA = 1e-6, 10000.0
K, V = 4, 66
BOC, EOC = V - 2, V - 1
CODEC_SIZE = 64
ADDED = [("<|tts|>", 256), ("<|ref_text|>", 257), ("<|ref_audio|>", 258), ("<|text|>", 259),
         ("<|audio|>", 260)]
TEXT = "Hi there"
MAX_TOKENS = 10

# ---- the backbone --------------------------------------------------------------------------


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope(x, offset):
    d = x.shape[-1]
    half = d // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    inv = THETA ** (-2.0 * torch.arange(half, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def backbone(W, h, cache):
    """Hidden states after the final norm of embeddings [1, L, H] after the cached ones."""
    n = h.shape[1]
    for i in range(LAYERS):
        p = "backbone.layers.%d." % i
        x = rms(h, W[p + "input_layernorm.weight"])
        q = rms((x @ W[p + "self_attn.q_proj.weight"].T).reshape(1, n, HEADS, HEAD_DIM),
                W[p + "self_attn.q_norm.weight"]).transpose(1, 2)
        k = rms((x @ W[p + "self_attn.k_proj.weight"].T).reshape(1, n, KV_HEADS, HEAD_DIM),
                W[p + "self_attn.k_norm.weight"]).transpose(1, 2)
        v = (x @ W[p + "self_attn.v_proj.weight"].T).reshape(1, n, KV_HEADS, HEAD_DIM).transpose(1, 2)
        offset = cache[i][0].shape[2] if cache[i] is not None else 0
        q, k = rope(q, offset), rope(k, offset)
        if cache[i] is not None:
            k = torch.cat([cache[i][0], k], 2)
            v = torch.cat([cache[i][1], v], 2)
        cache[i] = (k, v)
        total = k.shape[2]
        kr, vr = k.repeat_interleave(HEADS // KV_HEADS, 1), v.repeat_interleave(HEADS // KV_HEADS, 1)
        s = (q @ kr.transpose(-1, -2)) / HEAD_DIM ** 0.5
        allowed = torch.arange(total)[None, :] <= (torch.arange(n)[:, None] + offset)
        s = s.masked_fill(~allowed, float("-inf"))
        a = (torch.softmax(s, -1) @ vr).transpose(1, 2).reshape(1, n, HEADS * HEAD_DIM)
        h = h + a @ W[p + "self_attn.o_proj.weight"].T
        x = rms(h, W[p + "post_attention_layernorm.weight"])
        h = h + (F.silu(x @ W[p + "mlp.gate_proj.weight"].T) * (x @ W[p + "mlp.up_proj.weight"].T)) \
            @ W[p + "mlp.down_proj.weight"].T
    return rms(h, W["backbone.norm.weight"])


def embed_audio(W, codes):
    codes = torch.as_tensor(codes).long().reshape(-1, K) + torch.arange(K) * V
    return W["multimodal_embedding.weight"][codes].sum(-2)


def audio_logits(W, hidden):
    return (hidden @ W["multimodal_embedding.weight"].T).reshape(*hidden.shape[:-1], K, V)


def apply_delay(codes):
    T = codes.shape[0]
    out = np.full((T + K - 1, K), EOC, np.int32)
    for i in range(K):
        out[:i, i] = BOC
        out[i:i + T, i] = codes[:, i]
    return out


def revert_delay(rows):
    n = rows.shape[0] - K + 1
    return np.stack([rows[i:i + n, i] for i in range(K)], 1)


def prompt_embeddings(W, text, references):
    E = W["backbone.embed_tokens.weight"]
    pending, segments = [256], []

    def flush():
        if pending:
            segments.append(E[torch.tensor(pending).long()])
            pending.clear()

    for codes, transcript in references:
        if transcript:
            pending.extend([257] + list(transcript.encode("utf-8")))
        pending.append(258)
        flush()
        segments.append(embed_audio(W, codes))
    pending.extend([259] + list(text.encode("utf-8")) + [260])
    flush()
    return torch.cat(segments, 0)[None]


def greedy_rows(W, prompt):
    cache = [None] * LAYERS
    hidden = backbone(W, prompt, cache)[0, -1]
    rows, margins = [], []
    started, remaining, awaiting, finished = 0, 0, True, False
    for _ in range(MAX_TOKENS):
        logits = audio_logits(W, hidden)
        top = torch.topk(logits, 2, -1).values
        codes = logits.argmax(-1).numpy().astype(np.int32)
        if started < K:
            margins.extend((top[: started + 1, 0] - top[: started + 1, 1]).tolist())
            codes[started + 1:] = BOC
            started += 1
        elif awaiting:
            margins.extend((top[:, 0] - top[:, 1]).tolist())
            if codes[0] == EOC:
                remaining, awaiting = K - 2, False
        else:
            margins.extend((top[:, 0] - top[:, 1]).tolist())
            finished = remaining < 2
            remaining -= 1
        rows.append(codes)
        if finished:
            break
        hidden = backbone(W, embed_audio(W, codes)[None], cache)[0, -1]
    return np.stack(rows), min(margins)


# ---- weights, tokenizer, codec -------------------------------------------------------------


def weights(seed):
    g = torch.Generator().manual_seed(seed)

    def r(*shape, s):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * s

    W = {"backbone.embed_tokens.weight": r(VOCAB, WIDTH, s=1.0), "backbone.norm.weight": 1 + r(WIDTH, s=0.05),
         "multimodal_embedding.weight": r(K * V, WIDTH, s=1.0)}
    for i in range(LAYERS):
        p = "backbone.layers.%d." % i
        W[p + "self_attn.q_proj.weight"] = r(HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.k_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.v_proj.weight"] = r(KV_HEADS * HEAD_DIM, WIDTH, s=0.1)
        W[p + "self_attn.o_proj.weight"] = r(WIDTH, HEADS * HEAD_DIM, s=0.1)
        W[p + "self_attn.q_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "self_attn.k_norm.weight"] = 1 + r(HEAD_DIM, s=0.1)
        W[p + "mlp.gate_proj.weight"] = r(FFN, WIDTH, s=0.1)
        W[p + "mlp.up_proj.weight"] = r(FFN, WIDTH, s=0.1)
        W[p + "mlp.down_proj.weight"] = r(WIDTH, FFN, s=0.1)
        W[p + "input_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
        W[p + "post_attention_layernorm.weight"] = 1 + r(WIDTH, s=0.05)
    return {k: v.float().double() for k, v in W.items()}


def published(key):
    for a, b in (("backbone.embed_tokens.", "tied.embedding.text_embedding."), ("backbone.layers.", "body.layers."),
                 ("backbone.norm.", "body.norm."),
                 ("multimodal_embedding.", "tied.embedding.modality_embeddings.0.embedding.")):
        key = key.replace(a, b)
    return key


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


def tokenizer_files(folder):
    vocab = {BYTES[b]: b for b in range(256)}
    tokens = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
               "normalized": False, "single_word": False} for c, i in ADDED]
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
        json.dump({"tokenizer_class": "Qwen2Tokenizer"}, f)


TEXT_CONFIG = {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
               "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM,
               "rms_norm_eps": EPS, "vocab_size": VOCAB, "rope_parameters": {"rope_theta": "10000"}}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = {}
    # The reduced codec: 64 codes per codebook, K codebooks.
    fx.HIGGS_CONFIG = dict(fx.HIGGS_CONFIG, codebook_size=CODEC_SIZE, dac_num_codebooks=K)
    cw = {k: v.double() for k, v in fx.higgs_weights(torch.Generator().manual_seed(11)).items()}
    with open(os.path.join(out, "codec_config.json"), "w") as f:
        json.dump(fx.HIGGS_CONFIG, f)

    for seed in range(400, 460):
        W = weights(seed)
        rows, margin = greedy_rows(W, prompt_embeddings(W, TEXT, []))
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no weights with clear greedy codes")
    frames = np.clip(revert_delay(rows), 0, CODEC_SIZE - 1)
    z = F.linear(fx.rvq_decode(cw, torch.tensor(frames[None]), K), cw["fc2.weight"], cw["fc2.bias"])
    wave = fx.acoustic_decode(cw, z.transpose(1, 2)).reshape(-1).numpy()
    n_in, n_out = int(30 * 24000 / 1000), int(15 * 24000 / 1000)
    faded = wave.copy()
    faded[:n_in] *= np.linspace(0, 1, n_in)
    faded[-n_out:] *= np.linspace(1, 0, n_out)
    expected["greedy_rows"] = rows.astype(np.int32)
    expected["greedy_frames"] = frames.astype(np.int32)
    expected["greedy_wave"] = f32(faded)
    expected["greedy_wave_plain"] = f32(wave)

    # A prompt with a reference: delayed codes of three frames and a transcript.
    ref = apply_delay(np.array([[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]], np.int32))
    prompt = prompt_embeddings(W, TEXT, [(ref, "ref")])
    expected["reference_codes"] = ref
    expected["prompt_embeddings"] = f32(prompt)
    expected["prompt_plain"] = f32(prompt_embeddings(W, TEXT, []))
    # Hidden states of the prompt and two frames in one call, and the audio logits of the last.
    frames2 = np.array([[3, BOC, BOC, BOC], [7, 8, BOC, BOC]], np.int32)
    full = torch.cat([prompt, embed_audio(W, frames2)[None]], 1)
    hidden = backbone(W, full, [None] * LAYERS)
    expected["step_frames"] = frames2
    expected["hidden_full"] = f32(hidden[0])
    expected["audio_logits_last"] = f32(audio_logits(W, hidden[0, -1]))

    codec_tensors = {k: f32(v) for k, v in cw.items()}
    # Published names, the codec embedded under its prefix, the tied head to be dropped.
    folder = os.path.join(out, "published")
    os.makedirs(folder)
    tensors = {published(k): f32(v) for k, v in W.items()}
    tensors["tied.head.weight"] = f32(W["multimodal_embedding.weight"])
    tensors.update({"tied.embedding.modality_embeddings.0.model." + k: v for k, v in codec_tensors.items()})
    keys = sorted(tensors)
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), {k: tensors[k] for k in keys[::2]})
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), {k: tensors[k] for k in keys[1::2]})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "higgs_audio_v3", "text_config": TEXT_CONFIG,
                   "audio_encoder_config": {"num_codebooks": K, "vocab_size": V, "use_delay_pattern": True}}, f)
    tokenizer_files(folder)

    # Model form, per-layer quantized backbone layers, the codec in "audio_tokenizer/".
    folder = os.path.join(out, "model_form")
    os.makedirs(os.path.join(folder, "audio_tokenizer"))
    Wq = {k: v.clone() for k, v in W.items()}
    tensors = {}
    for base in ("backbone.layers.0.self_attn.q_proj", "backbone.layers.1.mlp.down_proj"):
        q, sc, bi, deq = quantize_affine(f32(Wq[base + ".weight"]), 32, 4)
        Wq[base + ".weight"] = torch.from_numpy(deq.astype(np.float64))
        tensors.update({base + ".weight": q, base + ".scales": sc, base + ".biases": bi})
    for k, v in Wq.items():
        tensors.setdefault(k, f32(v))
    save_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "higgs_audio_v3", "text_config": dict(TEXT_CONFIG, rope_theta=THETA),
                   "audio_num_codebooks": K, "audio_codebook_size": V, "sample_rate": 24000,
                   "quantization": {"group_size": 32, "bits": 4, "multimodal_embedding": {"group_size": 32, "bits": 8},
                                    "backbone.layers.1.self_attn.v_proj": False}}, f)
    with open(os.path.join(folder, "audio_tokenizer", "config.json"), "w") as f:
        json.dump(fx.HIGGS_CONFIG, f)
    save_safetensors(os.path.join(folder, "audio_tokenizer", "model.safetensors"), codec_tensors)
    tokenizer_files(folder)
    rows_q, margin_q = greedy_rows(Wq, prompt_embeddings(Wq, TEXT, []))
    expected["quantized_prompt_hidden"] = f32(backbone(Wq, prompt_embeddings(Wq, TEXT, []), [None] * LAYERS)[0])
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
