#!/usr/bin/env python3
# Plain-torch reference of the Voxtral voice at tiny sizes: writes model folders in the nested
# and the flat "config.json" layouts with weights under both checkpoint namings, a Tekken
# "tekken.json" with the speech metadata, preset voice files (and broken ones), and the expected
# outputs of each network and of a seeded generation with given starting noise.
import base64
import copy
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import mlx_quant  # noqa: E402
import speech_reference_io as sio  # noqa: E402
from lm_reference import attend, rms, split_heads  # noqa: E402

OUT = sys.argv[1]
sio.CODES[np.dtype("uint32")] = "U32"
torch.manual_seed(83)
torch.set_default_dtype(torch.float32)

DIM, LAYERS, HEADS, KV, HD, HIDDEN, VOCAB = 64, 2, 4, 2, 16, 128, 320
SEM, LEVELS, C = 256, 21, 4
ADIM, ALAYERS, AHEADS, AKV, AHD, AHIDDEN = 64, 1, 4, 2, 16, 128
TDIM, THEADS, TKV, THD, THIDDEN, PATCH, PKERNEL, SDIM = 32, 2, 2, 16, 64, 8, 3, 16
LENGTHS, KERNELS, STRIDES = [1, 1], [3, 4], [1, 2]
THETA, EPS, TEPS, QKEPS = 10000.0, 1e-5, 0.01, 1e-6
NSPECIAL = 32
SPECIAL = {"<unk>": 0, "<s>": 1, "</s>": 2, "[AUDIO]": 24, "[BEGIN_AUDIO]": 25,
           "[NEXT_AUDIO_TEXT]": 26, "[REPEAT_AUDIO_TEXT]": 27}
VOICES = {"casual_male": 4, "b": 3}
LOGITS = 128 * (SEM // 128 + 1)
AROWS = SEM // 128 * 128 + 128 + (LEVELS * C + 127) // 128 * 128
SPF = PATCH * math.prod(STRIDES)


def rnd(*shape, scale=0.1):
    return torch.randn(*shape) * scale


def norm_w(n):
    return 1.0 + rnd(n)


def block_weights(prefix, dim, heads, kv, hd, hidden, qk=False, scales=False):
    w = {
        prefix + "attention.wq.weight": rnd(heads * hd, dim, scale=dim ** -0.5),
        prefix + "attention.wk.weight": rnd(kv * hd, dim, scale=dim ** -0.5),
        prefix + "attention.wv.weight": rnd(kv * hd, dim, scale=dim ** -0.5),
        prefix + "attention.wo.weight": rnd(dim, heads * hd, scale=(heads * hd) ** -0.5),
        prefix + "feed_forward.w1.weight": rnd(hidden, dim, scale=dim ** -0.5),
        prefix + "feed_forward.w2.weight": rnd(dim, hidden, scale=hidden ** -0.5),
        prefix + "feed_forward.w3.weight": rnd(hidden, dim, scale=dim ** -0.5),
        prefix + "attention_norm.weight": norm_w(dim),
        prefix + "ffn_norm.weight": norm_w(dim),
    }
    if qk:
        w[prefix + "attention.q_norm.weight"] = norm_w(heads * hd)
        w[prefix + "attention.k_norm.weight"] = norm_w(kv * hd)
    if scales:
        w[prefix + "attention_scale"] = 0.5 + rnd(dim)
        w[prefix + "ffn_scale"] = 0.5 + rnd(dim)
    return w


# Module-path weights (what the model holds after loading).
W = {"backbone.embed_tokens.weight": rnd(VOCAB, DIM, scale=1.0), "backbone.norm.weight": norm_w(DIM)}
for i in range(LAYERS):
    W.update(block_weights(f"backbone.layers.{i}.", DIM, HEADS, KV, HD, HIDDEN))
A = "acoustic_transformer."
W.update({A + "input_projection.weight": rnd(ADIM, C, scale=0.5),
          A + "llm_projection.weight": rnd(ADIM, DIM, scale=DIM ** -0.5),
          A + "time_projection.weight": rnd(ADIM, ADIM, scale=ADIM ** -0.5),
          A + "semantic_codebook_output.weight": rnd(LOGITS, DIM, scale=DIM ** -0.5),
          A + "acoustic_codebook_output.weight": rnd(C, ADIM, scale=ADIM ** -0.5),
          A + "norm.weight": norm_w(ADIM)})
for i in range(ALAYERS):
    W.update(block_weights(A + f"layers.{i}.", ADIM, AHEADS, AKV, AHD, AHIDDEN))
usage = torch.rand(SEM) * 4 + 0.5
usage[7] = 0.0
W["audio_tokenizer.cluster_usage"] = usage
W["audio_tokenizer.embedding_sum"] = rnd(SEM, SDIM, scale=1.0) * usage[:, None].clamp(min=1e-3)
# Weight-normalised convolutions as (magnitude, direction).
WN = {}
for s in range(len(LENGTHS)):
    cin = SDIM + C if s == 0 else TDIM
    shape = (TDIM, cin, KERNELS[s]) if STRIDES[s] == 1 else (cin, TDIM, KERNELS[s])
    WN[f"audio_tokenizer.stages.{s}.conv"] = (0.5 + torch.rand(shape[0], 1, 1), rnd(*shape, scale=1.0))
    for j in range(LENGTHS[s]):
        W.update(block_weights(f"audio_tokenizer.stages.{s}.transformer.layers.{j}.", TDIM, THEADS,
                               TKV, THD, THIDDEN, qk=True, scales=True))
WN["audio_tokenizer.output_proj"] = (0.5 + torch.rand(PATCH, 1, 1), rnd(PATCH, TDIM, PKERNEL, scale=1.0))
for key, (g, v) in WN.items():
    W[key + ".weight"] = g * v / torch.sqrt((v * v).sum((1, 2), keepdim=True) + 1e-12)
W["audio_embeddings.weight"] = rnd(AROWS, DIM, scale=0.3)

VOICE = {name: rnd(n, DIM, scale=1.0) for name, n in VOICES.items()}


# ---- networks, from the equations ----

def rope_interleaved(x, offset):
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    inv = THETA ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = (pos[:, None] * inv[None, :]).float()
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.stack([x0 * ang.cos() - x1 * ang.sin(), x0 * ang.sin() + x1 * ang.cos()], -1)
    return out.flatten(-2)


def ffn(x, p):
    return F.linear(F.silu(F.linear(x, W[p + "feed_forward.w1.weight"])) *
                    F.linear(x, W[p + "feed_forward.w3.weight"]), W[p + "feed_forward.w2.weight"])


def attention(x, p, heads, kv, hd, mode, cache=None, slopes=None, window=0):
    q = F.linear(x, W[p + "attention.wq.weight"])
    k = F.linear(x, W[p + "attention.wk.weight"])
    v = F.linear(x, W[p + "attention.wv.weight"])
    if p + "attention.q_norm.weight" in W:
        q = rms(q, W[p + "attention.q_norm.weight"], QKEPS)
        k = rms(k, W[p + "attention.k_norm.weight"], QKEPS)
    q, k, v = split_heads(q, heads, hd), split_heads(k, kv, hd), split_heads(v, kv, hd)
    scale = hd ** -0.5
    L = x.shape[1]
    if mode == "cache":
        offset = 0 if cache["k"] is None else cache["k"].shape[2]
        q, k = rope_interleaved(q, offset), rope_interleaved(k, offset)
        if cache["k"] is not None:
            k, v = torch.cat([cache["k"], k], 2), torch.cat([cache["v"], v], 2)
        cache["k"], cache["v"] = k, v
        i = torch.arange(L)[:, None] + offset
        j = torch.arange(k.shape[2])[None, :]
        o = attend(q, k, v, scale, j <= i)
    elif mode == "slopes":
        rep = heads // kv
        k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
        d = (torch.arange(L)[None, :] - torch.arange(L)[:, None]).float()
        bias = slopes[:, None, None] * d
        masked = (d > 0) | (d < -window)
        s = (q @ k.transpose(-1, -2)) * scale + bias + masked.float() * -1e9
        o = torch.softmax(s.float(), -1) @ v
    else:
        o = attend(q, k, v, scale, torch.ones(L, L, dtype=torch.bool))
    b, h, l, dd = o.shape
    return F.linear(o.transpose(1, 2).reshape(b, l, h * dd), W[p + "attention.wo.weight"])


def block(x, p, sizes, eps, mode, **kw):
    a = attention(rms(x, W[p + "attention_norm.weight"], eps), p, *sizes, mode, **kw)
    if p + "attention_scale" in W:
        a = a * W[p + "attention_scale"]
    h = x + a
    f = ffn(rms(h, W[p + "ffn_norm.weight"], eps), p)
    if p + "ffn_scale" in W:
        f = f * W[p + "ffn_scale"]
    return h + f


def backbone(x, caches):
    for i in range(LAYERS):
        x = block(x, f"backbone.layers.{i}.", (HEADS, KV, HD), EPS, "cache", cache=caches[i])
    return rms(x, W["backbone.norm.weight"], EPS)


def semantic_codes(h):
    logits = F.linear(h, W[A + "semantic_codebook_output.weight"]).float()
    idx = torch.arange(logits.shape[-1])
    logits = torch.where((idx > 0) & (idx < SEM + 2), logits, torch.tensor(-1e9))
    return logits.argmax(-1)


def velocity(x, cond, t):
    half = ADIM // 2
    freqs = torch.exp(torch.arange(half, dtype=torch.float32) * (-9.2103405 / half))
    ang = freqs * t
    e = F.linear(torch.cat([ang.cos(), ang.sin()])[None, :], W[A + "time_projection.weight"])
    e = e.expand(x.shape[0], ADIM)
    seq = torch.stack([F.linear(x, W[A + "input_projection.weight"]), e,
                       F.linear(cond, W[A + "llm_projection.weight"])], 1)
    for i in range(ALAYERS):
        seq = block(seq, A + f"layers.{i}.", (AHEADS, AKV, AHD), EPS, "bidirectional")
    seq = rms(seq, W[A + "norm.weight"], EPS)
    return F.linear(seq[:, 0], W[A + "acoustic_codebook_output.weight"])


def decode_frame(h, steps, noise, guidance):
    B = h.shape[0]
    semantic = semantic_codes(h)
    x = noise.clone()
    hh = torch.cat([h, torch.zeros_like(h)], 0)
    n = steps - 1
    dt = 1.0 / n if n > 0 else 0.0
    for k in range(n):
        u = velocity(torch.cat([x, x], 0), hh, dt * k)
        v = guidance * u[:B] + (1 - guidance) * u[B:]
        x = x + v * dt
    y = x.clamp(-1, 1)
    level = torch.round((y + 1) * ((LEVELS - 1) / 2)).clamp(0, LEVELS - 1).int()
    return torch.cat([semantic.int()[:, None], level + 2], 1)


def alibi(n):
    def power(m):
        b = 2.0 ** (-(2.0 ** -(np.log2(m) - 3)))
        return [b ** (i + 1) for i in range(m)]
    p = 2 ** int(np.floor(np.log2(n)))
    s = power(p)
    if n > p:
        s += power(2 * p)[0::2][: n - p]
    return np.array(s, dtype=np.float32)


def pad_replicate(x, n):
    return torch.cat([x[:, :1].expand(-1, n, -1), x], 1) if n > 0 else x


def pad_reflect(x, n):
    if n <= 0:
        return x
    T = x.shape[1]
    ext = torch.cat([x, torch.zeros(x.shape[0], n + 1 - T, x.shape[2])], 1) if T < n + 1 else x
    front = ext[:, list(range(n, 0, -1))]
    return torch.cat([front, ext], 1)[:, : T + n]


def conv(x, weight, stride, reflect):
    if stride == 1:
        K = weight.shape[2]
        x = pad_reflect(x, K - 1) if reflect else pad_replicate(x, K - 1)
        return F.conv1d(x.transpose(1, 2), weight).transpose(1, 2)
    y = F.conv_transpose1d(x.transpose(1, 2), weight, stride=stride).transpose(1, 2)
    return y[:, : stride * x.shape[1]]


def embed_codes(codes):
    codebook = W["audio_tokenizer.embedding_sum"] / W["audio_tokenizer.cluster_usage"].clamp(min=1e-8)[:, None]
    sem = codebook[(codes[..., 0] - 2).long()]
    ac = 2.0 * (codes[..., 1:] - 2).float() / (LEVELS - 1) - 1
    return torch.cat([sem, ac], -1)


def decoder(codes):
    x = embed_codes(codes)
    slopes = torch.from_numpy(alibi(THEADS))
    for s in range(len(LENGTHS)):
        x = conv(x, W[f"audio_tokenizer.stages.{s}.conv.weight"], STRIDES[s], False)
        window = 2 ** (s + 1) if s < 3 else 16
        for j in range(LENGTHS[s]):
            x = block(x, f"audio_tokenizer.stages.{s}.transformer.layers.{j}.", (THEADS, TKV, THD),
                      TEPS, "slopes", slopes=slopes, window=window)
    x = conv(x, W["audio_tokenizer.output_proj.weight"], 1, True)
    return x.reshape(codes.shape[0], -1)


def offset_codes(codes):
    offs = torch.tensor([0] + [SEM + 2 + i * (LEVELS + 2) for i in range(C)], dtype=torch.int32)
    return codes + offs


def prompt_tokens(text, voice):
    ids = [SPECIAL["<s>"], SPECIAL["[BEGIN_AUDIO]"]] + [SPECIAL["[AUDIO]"]] * VOICES[voice]
    ids += [SPECIAL["[NEXT_AUDIO_TEXT]"]] + [b + NSPECIAL for b in text.encode("utf-8")]
    return ids + [SPECIAL["[REPEAT_AUDIO_TEXT]"], SPECIAL["[BEGIN_AUDIO]"]]


def prompt_embeddings(ids, voice):
    ids = torch.tensor(ids)
    e = W["backbone.embed_tokens.weight"][ids]
    rows = VOICE[voice]
    mask = ids == SPECIAL["[AUDIO]"]
    index = (torch.cumsum(mask.int(), 0) - 1).clamp(0, rows.shape[0] - 1)
    return (e + mask.float()[:, None] * (rows[index] - e))[None]


# ---- folders ----

def tekken(voices):
    vocab = [{"rank": i, "token_bytes": base64.b64encode(bytes([i])).decode(), "token_str": None}
             for i in range(256)]
    specials = [{"rank": r, "token_str": s, "is_control": True} for s, r in SPECIAL.items()]
    specials.append({"rank": 30, "token_str": 5})  # skipped: not a string
    return {"config": {"pattern": r"[^\r\n]+|\s+", "num_vocab_tokens": 256 + NSPECIAL,
                       "default_vocab_size": 256 + NSPECIAL, "default_num_special_tokens": NSPECIAL,
                       "version": "v7"},
            "vocab": vocab, "special_tokens": specials,
            "audio": {"voice_num_audio_tokens": voices}}


def nested_config():
    return {"model_type": "voxtral_tts", "dim": DIM, "n_layers": LAYERS, "head_dim": HD,
            "hidden_dim": HIDDEN, "n_heads": HEADS, "n_kv_heads": KV, "vocab_size": VOCAB,
            "rope_theta": THETA, "norm_eps": EPS,
            "multimodal": {
                "bos_token_id": 1,
                "audio_model_args": {
                    "semantic_codebook_size": SEM, "acoustic_codebook_size": LEVELS,
                    "n_acoustic_codebook": C, "audio_token_id": 24, "begin_audio_token_id": 25,
                    "audio_encoding_args": {"sampling_rate": 24000, "frame_rate": 12.5},
                    "acoustic_transformer_args": {"dim": ADIM, "n_layers": ALAYERS,
                                                  "head_dim": AHD, "hidden_dim": AHIDDEN,
                                                  "n_heads": AHEADS, "n_kv_heads": AKV,
                                                  "sigma_max": 1.0}},
                "audio_tokenizer_args": {
                    "dim": TDIM, "hidden_dim": THIDDEN, "n_heads": THEADS, "n_kv_heads": TKV,
                    "head_dim": THD, "pretransform_patch_size": PATCH,
                    "patch_proj_kernel_size": PKERNEL, "semantic_dim": SDIM, "acoustic_dim": C,
                    "norm_eps": TEPS, "qk_norm_eps": QKEPS, "qk_norm": True, "layer_scale": True,
                    "layer_scale_init": 0.01, "decoder_transformer_lengths_str": "1, 1",
                    "decoder_convs_kernels_str": "3,4", "decoder_convs_strides_str": "1,2"}}}


def flat_config():
    return {"model_type": "voxtral_tts", "dim": DIM, "n_layers": LAYERS, "head_dim": HD,
            "hidden_dim": HIDDEN, "n_heads": HEADS, "n_kv_heads": KV, "vocab_size": VOCAB,
            "rope_theta": THETA, "norm_eps": EPS, "sample_rate": 24000, "frame_rate": 12.5,
            "semantic_codebook_size": SEM, "acoustic_codebook_size": LEVELS,
            "n_acoustic_codebook": C, "acoustic_dim": ADIM, "acoustic_n_layers": ALAYERS,
            "acoustic_head_dim": AHD, "acoustic_hidden_dim": AHIDDEN, "acoustic_n_heads": AHEADS,
            "acoustic_n_kv_heads": AKV, "tokenizer_dim": TDIM, "tokenizer_hidden_dim": THIDDEN,
            "tokenizer_n_heads": THEADS, "tokenizer_n_kv_heads": TKV, "tokenizer_head_dim": THD,
            "tokenizer_patch_size": PATCH, "tokenizer_patch_proj_kernel_size": PKERNEL,
            "tokenizer_semantic_dim": SDIM, "tokenizer_acoustic_dim": C,
            "tokenizer_norm_eps": TEPS, "tokenizer_qk_norm_eps": QKEPS,
            "tokenizer_decoder_transformer_lengths_str": "1,1",
            "tokenizer_decoder_convs_kernels_str": "3, 4",
            "tokenizer_decoder_convs_strides_str": "1,\t2",
            "bos_token_id": 1, "audio_token_id": 24, "begin_audio_token_id": 25}


def hf_key(path):
    # The Hugging Face naming of the backbone.
    if path.startswith("backbone.layers."):
        p = "language_model.model." + path[len("backbone."):]
        for a, b in [("attention.wq.", "self_attn.q_proj."), ("attention.wk.", "self_attn.k_proj."),
                     ("attention.wv.", "self_attn.v_proj."), ("attention.wo.", "self_attn.o_proj."),
                     ("feed_forward.w1.", "mlp.gate_proj."), ("feed_forward.w2.", "mlp.down_proj."),
                     ("feed_forward.w3.", "mlp.up_proj."), ("attention_norm.", "input_layernorm."),
                     ("ffn_norm.", "post_attention_layernorm.")]:
            p = p.replace(a, b)
        return p
    if path == "backbone.norm.weight":
        return "language_model.model.norm.weight"
    return native_key(path)


def native_key(path):
    if path.startswith("backbone.layers.") or path == "backbone.norm.weight":
        return path[len("backbone."):]
    if path == "backbone.embed_tokens.weight":
        return "tok_embeddings.weight"
    if path == "audio_embeddings.weight":
        return "mm_audio_embeddings.audio_codebook_embeddings.embeddings.weight"
    if path in ("audio_tokenizer.embedding_sum", "audio_tokenizer.cluster_usage"):
        return "audio_tokenizer.quantizer.semantic_codebook." + path.split(".")[-1]
    if path.startswith("audio_tokenizer.stages."):
        parts = path.split(".")
        s = int(parts[2])
        if parts[3] == "transformer":
            return f"audio_tokenizer.decoder_blocks.{2 * s + 1}." + ".".join(parts[4:])
        return f"audio_tokenizer.decoder_blocks.{2 * s}." + ".".join(parts[3:])
    if path.startswith("audio_tokenizer.output_proj."):
        return "audio_tokenizer.output_proj.conv." + path[len("audio_tokenizer.output_proj."):]
    return path


def checkpoint(naming):
    out = {}
    for path, value in W.items():
        module = path[: -len(".weight")] if path.endswith(".weight") else None
        if module in WN:
            g, v = WN[module]
            base = naming(path)[: -len("weight")] + "parametrizations.weight."
            out[base + "original0"] = g
            out[base + "original1"] = v
        else:
            out[naming(path)] = value
    return out


def np32(d):
    out = {}
    for k, v in d.items():
        if v.is_floating_point():
            out[k] = v.detach().numpy().astype(np.float32)
        elif v.dtype == torch.int64 and k.endswith(".weight"):
            out[k] = v.numpy().astype(np.uint32)  # packed quantized words
        else:
            out[k] = v.numpy()
    return out


def write_folder(name, config, weights, voices=VOICES, voice_files=None, tekken_voices=None):
    folder = os.path.join(OUT, name)
    os.makedirs(os.path.join(folder, "voice_embedding"), exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(folder, "tekken.json"), "w") as f:
        json.dump(tekken(tekken_voices or voices), f)
    if not all(isinstance(v, dict) for v in weights.values()):
        weights = {"model.safetensors": weights}
    for file, tensors in weights.items():
        if any(v.dtype == torch.bfloat16 for v in tensors.values()):
            sio.save_safetensors(os.path.join(folder, file), tensors)
        else:
            sio.save_safetensors(os.path.join(folder, file), np32(tensors))
    files = voice_files if voice_files is not None else {
        "casual_male": {"embedding": VOICE["casual_male"]}, "b": {"speaker": VOICE["b"]}}
    for voice, tensors in files.items():
        sio.save_safetensors(os.path.join(folder, "voice_embedding", voice + ".safetensors"),
                             np32(tensors))
    return folder


os.makedirs(OUT, exist_ok=True)
hf = checkpoint(hf_key)
hf["mm_audio_embeddings.tok_embeddings.weight"] = W["backbone.embed_tokens.weight"].clone()
hf["tok_embeddings.weight"] = W["backbone.embed_tokens.weight"].clone()
hf["output.weight"] = rnd(VOCAB, DIM)
hf["language_model.model.lm_head.weight"] = rnd(VOCAB, DIM)
write_folder("nested", nested_config(), hf)
native = checkpoint(native_key)
names = sorted(native)
write_folder("flat", flat_config(), {"b.safetensors": {k: native[k] for k in names[::2]},
                                     "a.safetensors": {k: native[k] for k in names[1::2]}})
# Loader failures.
conflict = dict(hf)
conflict["mm_audio_embeddings.tok_embeddings.weight"] = rnd(VOCAB, DIM)
write_folder("conflict", nested_config(), conflict)
shared = {"a.safetensors": native, "b.safetensors": {"norm.weight": native["norm.weight"]}}
write_folder("duplicate", flat_config(), shared)
lone = dict(native)
lone["audio_tokenizer.decoder_blocks.9.conv.parametrizations.weight.original1"] = rnd(2, 2, 2)
write_folder("lone_original1", flat_config(), lone)
lone0 = dict(native)
lone0["audio_tokenizer.decoder_blocks.9.conv.parametrizations.weight.original0"] = rnd(2, 1, 1)
write_folder("lone_original0", flat_config(), lone0)
disagree = nested_config()
disagree["multimodal"]["audio_model_args"]["audio_token_id"] = 23
write_folder("control_ids", disagree, native)
write_folder("no_voices", nested_config(), native, voice_files={})
write_folder("escaping_voice", nested_config(), native,
             tekken_voices={"../../x": 4, "casual_male": 4, "b": 3})
shutil.copy(os.path.join(OUT, "escaping_voice", "voice_embedding", "casual_male.safetensors"),
            os.path.join(OUT, "x.safetensors"))
write_folder("broken_voices", nested_config(), native,
             voice_files={"casual_male": {"embedding": torch.cat([VOICE["casual_male"][:3], torch.full((1, DIM), float("nan"))])},
                          "b": {"embedding": rnd(4, DIM)}})
write_folder("two_tensors", nested_config(), native,
             voice_files={"casual_male": {"embedding": VOICE["casual_male"]},
                          "b": {"one": VOICE["b"], "two": VOICE["b"]}})

# ---- expected values ----
E = {}
E["alibi_2"] = torch.from_numpy(alibi(2))
E["alibi_8"] = torch.from_numpy(alibi(8))
E["alibi_12"] = torch.from_numpy(alibi(12))
text = "Hello."
ids = prompt_tokens(text, "casual_male")
E["prompt_ids"] = torch.tensor(ids, dtype=torch.int32)
emb = prompt_embeddings(ids, "casual_male")
E["prompt_embeddings"] = emb
caches = [{"k": None, "v": None} for _ in range(LAYERS)]
hidden = backbone(emb, caches)
E["prompt_hidden"] = hidden
frame_in = rnd(1, 1, DIM, scale=1.0)
E["frame_input"] = frame_in
E["frame_hidden"] = backbone(frame_in, caches)

hs = rnd(3, DIM, scale=1.0)
E["head_h"] = hs
noise = torch.randn(3, C)
noise[0, 0] = 3.0  # clips to the top level
E["head_noise"] = noise
E["semantic"] = semantic_codes(hs).int()
for steps in (1, 2, 8):
    for g, tag in ((0.0, "0"), (1.0, "1"), (1.2, "1_2")):
        E[f"frame_s{steps}_g{tag}"] = decode_frame(hs, steps, noise, g)
E["velocity"] = velocity(noise, hs, 0.25)

codes = torch.cat([torch.randint(2, SEM + 2, (1, 20, 1)), torch.randint(2, LEVELS + 2, (1, 20, C))], -1).int()
codes[0, 3, 0] = 7 + 2  # the row of usage 0
E["codes"] = codes
E["embedded"] = embed_codes(codes)
E["samples_1"] = decoder(codes[:, :1])
E["samples_20"] = decoder(codes)
E["offset_codes"] = offset_codes(codes[:, 0])

# Seeded generation with supplied noise: six frames, default options.
FRAMES = 6
gen_noise = torch.randn(FRAMES, 1, C)
E["gen_noise"] = gen_noise
caches = [{"k": None, "v": None} for _ in range(LAYERS)]
hidden = backbone(emb, caches)
frames = []
for f in range(FRAMES):
    c = decode_frame(hidden[:, -1], 8, gen_noise[f], 1.2)
    assert c[0, 0] > 1
    frames.append(c[:, None])
    feed = W["audio_embeddings.weight"][offset_codes(c).long()].sum(1, keepdim=True)
    hidden = backbone(feed, caches)
E["gen_codes"] = torch.cat(frames, 1)
E["gen_audio"] = decoder(torch.cat(frames, 1)).reshape(-1)

# A quantized copy: the backbone's linear layers affine at 4 bits in groups of 32, one layer at
# 8 bits in groups of 64 and one left in float32 through the per-layer table (checkpoint naming).
QTABLE = {"language_model.model.layers.1.mlp.down_proj": {"group_size": 64, "bits": 8},
          "language_model.model.layers.0.self_attn.o_proj": False}
qconfig = nested_config()
qconfig["quantization"] = dict({"group_size": 32, "bits": 4}, **QTABLE)
quantized = checkpoint(hf_key)
dequantized = dict(W)
for path in list(W):
    if not path.startswith("backbone.layers.") or path.split(".")[-2] not in (
            "wq", "wk", "wv", "wo", "w1", "w2", "w3"):
        continue
    module = hf_key(path)[: -len(".weight")]
    setting = QTABLE.get(module, {"group_size": 32, "bits": 4})
    if setting is False:
        continue
    g, b = setting["group_size"], setting["bits"]
    wq, sc, bi = mlx_quant.quantize(W[path].numpy(), g, b)
    quantized[module + ".weight"] = torch.from_numpy(wq.astype(np.int64)).to(torch.int64)
    quantized[module + ".scales"] = torch.from_numpy(sc)
    quantized[module + ".biases"] = torch.from_numpy(bi)
    dequantized[path] = torch.from_numpy(mlx_quant.dequantize(wq, sc, bi, g, b))
QPACKED = {k for k in quantized if k.endswith(".weight") and k[: -len(".weight")] + ".scales" in quantized}
full = W
W = dequantized
caches = [{"k": None, "v": None} for _ in range(LAYERS)]
E["prompt_hidden_q"] = backbone(emb, caches)
E["frame_hidden_q"] = backbone(frame_in, caches)
W = full
write_folder("quantized", qconfig, quantized)

# A bfloat16 copy, against float32 arithmetic on the rounded weights and voice rows.
write_folder("bfloat16", nested_config(), {k: v.bfloat16() for k, v in native.items()})
full, full_voice = W, VOICE
W = {k: v.bfloat16().float() for k, v in W.items()}
VOICE = {k: v.bfloat16().float() for k, v in VOICE.items()}
caches = [{"k": None, "v": None} for _ in range(LAYERS)]
E["prompt_hidden_bf16"] = backbone(prompt_embeddings(ids, "casual_male"), caches)
E["samples_20_bf16"] = decoder(codes)
W, VOICE = full, full_voice
sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), np32(E))
