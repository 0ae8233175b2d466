#!/usr/bin/python3
"""Writes small random-weight VibeVoice-ASR folders and the outputs a plain-torch reference
computes for them.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 vibevoice_asr_fixtures.py <out> vibevoice
It writes <out>/vibevoice/ with the folders raw/ (checkpoint keys with "model." and torch
convolution layouts), converted/ (module keys, [out, kernel, in]), q4/ (the decoder's
attention and gate/up layers affine 4-bit in groups of 32), streaming/ (chunk and
look-ahead frames, "<|text_chunk_end|>" in the tokenizer, a preprocessor_config.json that
overrides), expected.json and expected.safetensors. The language models carry the real
152,064-entry vocabulary, so the folders are written at test time.

The reference is written from the equations, in float64: audio normalisation, the causal
convolutional encoders (stem, stride-g down-samplers, blocks with a depthwise mixer and an exact-
GELU feed-forward, layer scales, head), the connectors, the offline chat prompt with one speech
placeholder per frame, the Qwen2 decoder with its caches and greedy decoding, and the streaming
loop: an instruction on a fresh cache, then per chunk speech start, features, speech end, the
chunk's tokens and the closing chunk-end token. Weights are re-drawn until every greedy choice
wins by more than 1e-3.
"""

import json
import math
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
import make_bpe_tokenizer as bpe  # noqa: E402
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer)
import make_qwen3asr_fixtures as q3  # noqa: E402  (byte-level BPE reference with Qwen patterns)
import lm_reference as lm  # noqa: E402  (rms, rope, attend, split_heads, merge_heads)

SR = 24000
MARGIN = 1e-3
V = 152064
D, LAYERS, HEADS, KV, INTER = 32, 2, 4, 2, 48
HD = D // HEADS
EPS, THETA = 1e-6, 1000000.0
FILTERS, RATIOS, DEPTHS, HOP = 4, [4, 2], [1, 1, 2], 8
ACOUSTIC_DIM, SEMANTIC_DIM = 8, 16
CHUNK, LOOKAHEAD = 4, 1
END_IDS = (151643, 151645)
START_ID, END_ID, PAD_ID, CHUNK_END_ID = 151646, 151647, 151648, 151665
MARKERS = [("<|endoftext|>", 151643), ("<|im_start|>", 151644), ("<|im_end|>", 151645),
           ("<|object_ref_start|>", 151646), ("<|object_ref_end|>", 151647), ("<|box_start|>", 151648),
           ("<|AUDIO|>", 151646 + 100), ("<|audio_bos|>", 151646 + 101), ("<|audio_eos|>", 151646 + 102)]
MAX_TOKENS = 6
PENALTY = 4.0
STREAM_PENALTY = 1.5
# The decoder's linear layers whose input width holds whole groups of 32.
QUANTIZED = ("self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
             "mlp.gate_proj", "mlp.up_proj")
OFFLINE_SAMPLES = 2400
STREAM_SAMPLES = 80
LONG_SECONDS = 0.5


def f64(t):
    return t.to(torch.float32).to(torch.float64)


def draw(shape, g, scale):
    return f64((torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1) * scale)


def tokenizer_files(streaming):
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    markers = MARKERS + ([("<|text_chunk_end|>", CHUNK_END_ID)] if streaming else [])
    added = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
              "normalized": False, "single_word": False} for c, i in markers]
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


# ---------------------------------------------------------------- speech encoders

def section(vae_dim, layernorm):
    return {"channels": 1, "causal": True, "vae_dim": vae_dim, "encoder_n_filters": FILTERS,
            "encoder_ratios": RATIOS, "encoder_depths": "-".join(str(d) for d in DEPTHS),
            "conv_bias": True, "disable_last_norm": layernorm == "LayerNorm", "layernorm": layernorm,
            "layernorm_eps": 1e-5, "mixer_layer": "depthwise_conv", "layer_scale_init_value": 0.5}


def encoder_weights(g, vae_dim, layernorm):
    """Module keys, torch layouts ([out, in, k])."""
    w, width = {}, FILTERS
    w["downsample_layers.0.conv.weight"] = draw((width, 1, 7), g, 0.6)
    w["downsample_layers.0.conv.bias"] = draw((width,), g, 0.1)
    rev = list(reversed(RATIOS))
    for s, depth in enumerate(DEPTHS):
        if s > 0:
            gr = rev[s - 1]
            w["downsample_layers.%d.conv.weight" % s] = draw((2 * width, width, 2 * gr), g, 1.0 / math.sqrt(width * gr))
            w["downsample_layers.%d.conv.bias" % s] = draw((2 * width,), g, 0.1)
            width *= 2
        for b in range(depth):
            p = "stages.%d.%d." % (s, b)
            for n in ("norm", "ffn_norm"):
                w[p + n + ".weight"] = 1 + draw((width,), g, 0.2)
                if layernorm == "LayerNorm":
                    w[p + n + ".bias"] = draw((width,), g, 0.1)
            w[p + "mixer.conv.conv.weight"] = draw((width, 1, 7), g, 0.4)
            w[p + "mixer.conv.conv.bias"] = draw((width,), g, 0.1)
            w[p + "ffn.linear1.weight"] = draw((4 * width, width), g, 1.0 / math.sqrt(width))
            w[p + "ffn.linear1.bias"] = draw((4 * width,), g, 0.1)
            w[p + "ffn.linear2.weight"] = draw((width, 4 * width), g, 0.5 / math.sqrt(width))
            w[p + "ffn.linear2.bias"] = draw((width,), g, 0.1)
            w[p + "gamma"] = draw((width,), g, 0.5) + 0.5
            w[p + "ffn_gamma"] = draw((width,), g, 0.5) + 0.5
    if layernorm != "LayerNorm":
        w["norm.weight"] = 1 + draw((width,), g, 0.2)
    w["head.conv.weight"] = draw((vae_dim, width, 7), g, 1.0 / math.sqrt(7 * width))
    w["head.conv.bias"] = draw((vae_dim,), g, 0.1)
    return w


def causal_conv(x, weight, bias, stride, groups=1):
    """x [B, C, T]; left K − S, right up to a multiple of S."""
    k, t = weight.shape[-1], x.shape[-1]
    x = F.pad(x, (k - stride, (stride - t % stride) % stride))
    return F.conv1d(x, weight, bias, stride=stride, groups=groups)


def norm_of(x, w, p, layernorm):
    if layernorm == "LayerNorm":
        return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)
    return lm.rms(x, w[p + ".weight"], 1e-5)


def encode(samples, w, layernorm):
    """samples [T] -> latents [frames, vae]."""
    x = samples[None, None]
    rev = list(reversed(RATIOS))
    for s, depth in enumerate(DEPTHS):
        stride = 1 if s == 0 else rev[s - 1]
        x = causal_conv(x, w["downsample_layers.%d.conv.weight" % s], w["downsample_layers.%d.conv.bias" % s], stride)
        for b in range(depth):
            p = "stages.%d.%d." % (s, b)
            h = x.transpose(1, 2)
            m = norm_of(h, w, p + "norm", layernorm).transpose(1, 2)
            m = causal_conv(m, w[p + "mixer.conv.conv.weight"], w[p + "mixer.conv.conv.bias"], 1, groups=h.shape[-1])
            h = h + m.transpose(1, 2) * w[p + "gamma"]
            f = norm_of(h, w, p + "ffn_norm", layernorm)
            f = F.gelu(f @ w[p + "ffn.linear1.weight"].T + w[p + "ffn.linear1.bias"])
            f = f @ w[p + "ffn.linear2.weight"].T + w[p + "ffn.linear2.bias"]
            h = h + f * w[p + "ffn_gamma"]
            x = h.transpose(1, 2)
    if "norm.weight" in w:
        x = lm.rms(x.transpose(1, 2), w["norm.weight"], 1e-5).transpose(1, 2)
    x = causal_conv(x, w["head.conv.weight"], w["head.conv.bias"], 1)
    return x[0].transpose(0, 1)


def connector_weights(g, dim):
    return {"fc1.weight": draw((D, dim), g, 1.0 / math.sqrt(dim)), "fc1.bias": draw((D,), g, 0.1),
            "norm.weight": 1 + draw((D,), g, 0.2),
            "fc2.weight": draw((D, D), g, 1.0 / math.sqrt(D)), "fc2.bias": draw((D,), g, 0.1)}


def connect(x, w):
    h = x @ w["fc1.weight"].T + w["fc1.bias"]
    h = lm.rms(h, w["norm.weight"], 1e-6)
    return h @ w["fc2.weight"].T + w["fc2.bias"]


def prepare(samples):
    x = torch.tensor(samples, dtype=torch.float32).to(torch.float64)
    r = torch.sqrt((x * x).mean())
    x = x * (0.056234132 / (r + 1e-6))
    p = x.abs().max() + 1e-6
    return x / max(float(p), 1.0)


def speech_features(x, W):
    a = connect(encode(x, W["acoustic"], "RMSNorm"), W["acoustic_connector"])
    s = connect(encode(x, W["semantic"], "LayerNorm"), W["semantic_connector"])
    return a + s


# ---------------------------------------------------------------- decoder

def decoder_weights(g, known):
    w = {}
    table = draw((V, D), g, 0.02)
    table[:known] = draw((known, D), g, 0.5)
    for _, i in MARKERS + [("", CHUNK_END_ID)]:
        table[i] = draw((D,), g, 0.5)
    w["embed_tokens.weight"] = table
    for i in range(LAYERS):
        p = "layers.%d." % i
        w[p + "input_layernorm.weight"] = 1 + draw((D,), g, 0.2)
        w[p + "post_attention_layernorm.weight"] = 1 + draw((D,), g, 0.2)
        w[p + "self_attn.q_proj.weight"] = draw((HEADS * HD, D), g, 0.4)
        w[p + "self_attn.q_proj.bias"] = draw((HEADS * HD,), g, 0.2)
        w[p + "self_attn.k_proj.weight"] = draw((KV * HD, D), g, 0.4)
        w[p + "self_attn.k_proj.bias"] = draw((KV * HD,), g, 0.2)
        w[p + "self_attn.v_proj.weight"] = draw((KV * HD, D), g, 0.4)
        w[p + "self_attn.v_proj.bias"] = draw((KV * HD,), g, 0.2)
        w[p + "self_attn.o_proj.weight"] = draw((D, HEADS * HD), g, 0.8)
        w[p + "mlp.gate_proj.weight"] = draw((INTER, D), g, 0.4)
        w[p + "mlp.up_proj.weight"] = draw((INTER, D), g, 0.4)
        w[p + "mlp.down_proj.weight"] = draw((D, INTER), g, 0.8)
    w["norm.weight"] = 1 + draw((D,), g, 0.2)
    head = draw((V, D), g, 0.05)
    head[:known] = draw((known, D), g, 1.0)
    for _, i in MARKERS + [("", CHUNK_END_ID)]:
        head[i] = draw((D,), g, 0.3)
    w["lm_head.weight"] = head
    return w


def step(w, h, cache):
    """Logits of the last of the new positions h [1, n, D] after those in `cache`; extends the cache."""
    n, past = h.shape[1], (cache[0][0].shape[2] if cache else 0)
    allowed = torch.arange(past + n)[None, :] <= (torch.arange(n)[:, None] + past)
    for i in range(LAYERS):
        p = "layers.%d." % i
        x = lm.rms(h, w[p + "input_layernorm.weight"], EPS)
        q = lm.split_heads(x @ w[p + "self_attn.q_proj.weight"].T + w[p + "self_attn.q_proj.bias"], HEADS, HD)
        k = lm.split_heads(x @ w[p + "self_attn.k_proj.weight"].T + w[p + "self_attn.k_proj.bias"], KV, HD)
        v = lm.split_heads(x @ w[p + "self_attn.v_proj.weight"].T + w[p + "self_attn.v_proj.bias"], KV, HD)
        q, k = lm.rope(q, past, THETA, 1.0), lm.rope(k, past, THETA, 1.0)
        if len(cache) <= i:
            cache.append((k, v))
        else:
            cache[i] = (torch.cat([cache[i][0], k], 2), torch.cat([cache[i][1], v], 2))
        k, v = cache[i]
        h = h + lm.merge_heads(lm.attend(q, k, v, HD ** -0.5, allowed)) @ w[p + "self_attn.o_proj.weight"].T
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], EPS)
        h = h + (F.silu(x @ w[p + "mlp.gate_proj.weight"].T) * (x @ w[p + "mlp.up_proj.weight"].T)) @ w[p + "mlp.down_proj.weight"].T
    # Only the last position's logits are ever read.
    return lm.rms(h[:, -1:], w["norm.weight"], EPS) @ w["lm_head.weight"].T


def margin_of(logits):
    top = torch.topk(logits, 2).values
    return float(top[0] - top[1])


def penalised(last, history, penalty, context):
    """Scores of the distinct ids among the last `context` history entries lowered once."""
    last = last.clone()
    for i in set(history[-max(1, context):]):
        v = last[i]
        last[i] = v / penalty if v > 0 else v * penalty
    return last


def greedy(w, embeddings, cache, stops, budget, history=None, penalty=1.0, context=32, log_softmax=False):
    logits = step(w, embeddings, cache)
    first = logits[0, -1].clone()
    out, margins = [], []
    for _ in range(budget):
        last = logits[0, -1]
        if penalty != 1.0 and history is not None and history + out:
            # A streaming model penalises log-probabilities.
            if log_softmax:
                last = last - torch.logsumexp(last, 0)
            last = penalised(last, history + out, penalty, context)
        margins.append(margin_of(last))
        t = int(torch.argmax(last))
        if t in stops:
            break
        out.append(t)
        logits = step(w, w["embed_tokens.weight"][t][None, None], cache)
    return out, first, min(margins) if margins else 1.0


def decode_text(ref, ids):
    known = set(ref.vocab.values()) | {t["id"] for t in ref.added}
    return ref.decode([i for i in ids if i in known], True)


SYSTEM = ("<|im_start|>system\nYou are a helpful assistant that transcribes audio input into text output in JSON "
          "format.<|im_end|>\n<|im_start|>user\n<|object_ref_start|>")
STREAM_INSTRUCTION = ("You are a helpful assistant that transcribes audio input into text output. Please transcribe "
                      "the following audios streamingly with these keys: speaker, content\n")


def prompt_ids(ref, frames, duration):
    instruction = ("This is %.2f seconds audio, please transcribe it with these keys: "
                   "Start time, End time, Speaker ID, Content" % duration)
    return (ref.encode(SYSTEM) + [PAD_ID] * frames +
            ref.encode("<|object_ref_end|>\n" + instruction + "<|im_end|>\n<|im_start|>assistant\n"))


def offline(W, ref, samples):
    x = prepare(samples)
    feats = speech_features(x, W)
    ids = prompt_ids(ref, feats.shape[0], len(samples) / SR)
    table = W["decoder"]["embed_tokens.weight"]
    emb = table[torch.tensor(ids)]
    mask = torch.tensor(ids) == PAD_ID
    emb[mask] = feats
    tokens, first, margin = greedy(W["decoder"], emb[None], [], set(END_IDS), MAX_TOKENS)
    # The repetition penalty over the prompt and the answer, the last 5 ids.
    penalised_tokens, _, penalised_margin = greedy(W["decoder"], emb[None], [], set(END_IDS), MAX_TOKENS,
                                                   history=list(ids), penalty=PENALTY, context=5)
    quantized_tokens, quantized_first, quantized_margin = greedy(W["quantized"], emb[None], [], set(END_IDS),
                                                                 MAX_TOKENS)
    return {"prepared": x, "features": feats, "embeddings": emb, "ids": ids, "tokens": tokens,
            "first": first, "text": decode_text(ref, tokens), "penalised": penalised_tokens,
            "quantized": quantized_tokens, "quantized_first": quantized_first,
            "margin": min(margin, penalised_margin, quantized_margin)}


def streaming(W, ref, samples, budget, penalty=1.0, log_softmax=True):
    x = prepare(samples)
    dec = W["decoder"]
    table = dec["embed_tokens.weight"]
    cache = []
    instruction = ref.encode(STREAM_INSTRUCTION)
    step(dec, table[torch.tensor(instruction)][None], cache)
    c, win = CHUNK * HOP, (CHUNK + LOOKAHEAD) * HOP
    chunks, margins, generated = [], [], 0
    for a in range(0, len(x), c):
        window = torch.zeros(win, dtype=torch.float64)
        piece = x[a:min(len(x), a + win)]
        window[:len(piece)] = piece
        feats = speech_features(window, W)
        emb = torch.cat([table[START_ID][None], feats, table[END_ID][None]])[None]
        tokens, _, margin = greedy(dec, emb, cache, {CHUNK_END_ID, 151645}, budget, history=[], penalty=penalty,
                                   context=32, log_softmax=log_softmax)
        margins.append(margin)
        step(dec, table[CHUNK_END_ID][None, None], cache)
        generated += len(tokens)
        chunks.append({"tokens": tokens, "text": decode_text(ref, tokens), "start": a / SR,
                       "end": min(len(x), a + c) / SR})
    return {"chunks": chunks, "prompt_tokens": len(instruction), "generation_tokens": generated}, min(margins)


# ---------------------------------------------------------------- folders

def config(streaming_model):
    c = {"model_type": "vibevoice",
         "acoustic_tokenizer_config": section(ACOUSTIC_DIM, "RMSNorm"),
         "semantic_tokenizer_config": section(SEMANTIC_DIM, "LayerNorm"),
         "decoder_config": {"hidden_size": D, "num_hidden_layers": LAYERS, "intermediate_size": INTER,
                            "num_attention_heads": HEADS, "num_key_value_heads": KV, "rms_norm_eps": EPS,
                            "vocab_size": V, "rope_theta": THETA, "tie_word_embeddings": False},
         "acoustic_vae_dim": ACOUSTIC_DIM, "semantic_vae_dim": SEMANTIC_DIM,
         "sample_rate": SR, "speech_tok_compress_ratio": HOP, "normalize_audio": True}
    if streaming_model:
        # The preprocessor file supplies the look-ahead and overrides the chunk length.
        c["chunk_frames"] = 99
        c["lookahead_frames"] = 7
    return c


def converted_weights(W):
    out = {}
    for name in ("acoustic", "semantic"):
        for k, v in W[name].items():
            if v.dim() == 3:
                v = v.permute(0, 2, 1)
            out["%s_tokenizer.encoder.%s" % (name, k)] = v
        for k, v in W[name + "_connector"].items():
            out["%s_connector.%s" % (name, k)] = v
    for k, v in W["decoder"].items():
        out["language_model." + ("lm_head.weight" if k == "lm_head.weight" else "model." + k)] = v
    return {k: v.to(torch.float32).contiguous() for k, v in out.items()}


def raw_key(module_key):
    k = module_key
    if ".downsample_layers." in k:
        head, tail = k.split(".downsample_layers.")
        index, rest = tail.split(".", 1)
        k = "%s.downsample_layers.%s.0.conv.%s" % (head, index, rest)
    k = k.replace(".head.conv.", ".head.conv.conv.").replace(".mixer.conv.conv.", ".mixer.conv.conv.conv.")
    if k == "language_model.lm_head.weight":
        return "lm_head.weight"
    return "model." + k.replace("language_model.model.", "language_model.")


def raw_weights(W):
    out = {}
    for name in ("acoustic", "semantic"):
        for k, v in W[name].items():
            out[raw_key("%s_tokenizer.encoder.%s" % (name, k))] = v
        for k, v in W[name + "_connector"].items():
            out["model.%s_connector.%s" % (name, k)] = v
    for k, v in W["decoder"].items():
        out[raw_key("language_model." + ("lm_head.weight" if k == "lm_head.weight" else "model." + k))] = v
    out = {k: v.to(torch.float32).contiguous() for k, v in out.items()}
    # Entries the loader drops.
    out["model.acoustic_tokenizer.decoder.head.conv.conv.weight"] = torch.zeros(1, 4, 7)
    out["model.acoustic_tokenizer.fix_std"] = torch.zeros(1)
    out["model.semantic_tokenizer.encoder.position_ids"] = torch.zeros(1, 4)
    out["model.language_model.layers.0.self_attn.rotary_emb.inv_freq"] = torch.zeros(HD // 2)
    return out


def write_folder(folder, cfg, weights, tok, shards=False):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    if shards:
        keys = sorted(weights)
        half = len(keys) // 2
        # The first shard's stale copy of one key is replaced by the second's.
        first = {k: weights[k] for k in keys[:half]}
        first[keys[half]] = torch.zeros_like(weights[keys[half]])
        pk.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
        pk.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"),
                            {k: weights[k] for k in keys[half:]})
    else:
        pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights)


def quantize_decoder(dec):
    """Affine 4-bit, groups of 32: the dequantized decoder and the stored tensors."""
    deq, packed = dict(dec), {}
    for i in range(LAYERS):
        for name in QUANTIZED:
            p = "layers.%d.%s." % (i, name)
            q, scales, biases, dq = pk.quantize_affine(dec[p + "weight"].to(torch.float32), 32, 4)
            deq[p + "weight"] = dq.to(torch.float64)
            packed[p + "weight"] = q
            packed[p + "scales"] = scales
            packed[p + "biases"] = biases
    return deq, packed


def quantized_weights(W):
    out = converted_weights(W)
    names = []
    for k, v in W["packed"].items():
        key = "language_model.model." + k
        out[key] = v if k.endswith(".weight") else v.to(torch.float32).contiguous()
        if k.endswith(".weight"):
            names.append(key)
    return out, names


def long_recording(seed):
    rng = np.random.default_rng(seed)
    n = int(LONG_SECONDS * SR)
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * (220 + 80 * np.sin(2 * np.pi * 0.3 * t)) * t) + 0.05 * rng.standard_normal(n)
    return x.astype(np.float32)


def vibevoice(out):
    os.makedirs(out, exist_ok=True)
    tok = tokenizer_files(False)
    stream_tok = tokenizer_files(True)
    ref = q3.Reference(tok[0])
    stream_ref = q3.Reference(stream_tok[0])
    rng = np.random.default_rng(7)
    short = (0.3 * rng.standard_normal(OFFLINE_SAMPLES)).astype(np.float32)
    live = (0.2 * rng.standard_normal(STREAM_SAMPLES)).astype(np.float32)
    for seed in range(1, 200):
        g = torch.Generator().manual_seed(seed)
        W = {"acoustic": encoder_weights(g, ACOUSTIC_DIM, "RMSNorm"),
             "semantic": encoder_weights(g, SEMANTIC_DIM, "LayerNorm"),
             "acoustic_connector": connector_weights(g, ACOUSTIC_DIM),
             "semantic_connector": connector_weights(g, SEMANTIC_DIM),
             "decoder": decoder_weights(g, len(ref.vocab))}
        W = {k: {n: f64(v) for n, v in d.items()} for k, d in W.items()}
        W["quantized"], W["packed"] = quantize_decoder(W["decoder"])
        o = offline(W, ref, short)
        s, stream_margin = streaming(W, stream_ref, live, MAX_TOKENS)
        # The penalty on log-probabilities, and on raw scores (what a streaming model must not do).
        sp, penalised_margin = streaming(W, stream_ref, live, MAX_TOKENS, STREAM_PENALTY)
        raw_scores, _ = streaming(W, stream_ref, live, MAX_TOKENS, STREAM_PENALTY, log_softmax=False)
        stream_margin = min(stream_margin, penalised_margin)
        if (o["margin"] > MARGIN and stream_margin > MARGIN and o["tokens"] and
                o["penalised"] != o["tokens"] and sp["chunks"] != raw_scores["chunks"]):
            break
    else:
        raise SystemExit("no seed gives clear greedy choices")

    write_folder(os.path.join(out, "raw"), config(False), raw_weights(W), tok)
    write_folder(os.path.join(out, "converted"), config(False), converted_weights(W), tok, shards=True)
    write_folder(os.path.join(out, "streaming"), config(True), converted_weights(W), stream_tok)
    q4, packed_names = quantized_weights(W)
    q4_config = config(False)
    q4_config["quantization"] = {"group_size": 32, "bits": 4}
    os.makedirs(os.path.join(out, "q4"), exist_ok=True)
    write_folder(os.path.join(out, "q4"), q4_config, {}, tok)
    os.remove(os.path.join(out, "q4", "model.safetensors"))
    pk.save_safetensors(os.path.join(out, "q4", "model.safetensors"), q4, packed_names)
    with open(os.path.join(out, "streaming", "preprocessor_config.json"), "w") as f:
        json.dump({"chunk_frames": CHUNK, "lookahead_frames": LOOKAHEAD, "normalize_audio": "yes"}, f)

    long = long_recording(31)
    long_x = prepare(long)
    expected = {
        "short_audio": torch.tensor(short), "stream_audio": torch.tensor(live), "long_audio": torch.tensor(long),
        "short_prepared": o["prepared"].to(torch.float32), "short_features": o["features"].to(torch.float32),
        "short_embeddings": o["embeddings"].to(torch.float32), "short_first_logits": o["first"].to(torch.float32),
        "short_quantized_first_logits": o["quantized_first"].to(torch.float32),
        "long_prepared": long_x.to(torch.float32),
        "long_acoustic": encode(long_x, W["acoustic"], "RMSNorm").to(torch.float32),
        "long_semantic": encode(long_x, W["semantic"], "LayerNorm").to(torch.float32),
    }
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), {k: v.contiguous() for k, v in expected.items()})
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump({"prompt_ids": o["ids"], "tokens": o["tokens"], "text": o["text"], "max_tokens": MAX_TOKENS,
                   "penalised_tokens": o["penalised"], "penalty": PENALTY, "penalty_context": 5,
                   "quantized_tokens": o["quantized"],
                   "streaming": s, "streaming_penalised": sp, "stream_penalty": STREAM_PENALTY, "seed": seed},
                  f, ensure_ascii=False)


def main():
    out = sys.argv[1]
    families = sys.argv[2:] or ["vibevoice"]
    for family in families:
        if family == "vibevoice":
            vibevoice(os.path.join(out, family))
        else:
            raise SystemExit("unknown family " + family)


if __name__ == "__main__":
    main()
