#!/usr/bin/env python3
"""Tiny Marvis checkpoints with random weights, and the expected outputs of their CSM model.

Plain torch (float64) and numpy, written from the equations: the Llama-3 scaled rotation tables
(float32, the constant 6.283185, the three wavelength bands), the rotation of adjacent channel
pairs, the Llama blocks with grouped-query attention over the whole causal sequence (no cache),
the summed and masked token embeddings with one audio table at per-codebook offsets, and greedy
frame generation through the depth decoder, at 4, 2 and 1 codebooks.

The folder "voice" is in the original naming ("backbone.layers.0.attn.output_proj.weight",
"....sa_norm.scale", "....mlp.w1.weight", "decoder.norm.scale", "audio_head",
"codebook0_head.weight") in two shards that share a key; "quant" stores some layers affine 4-bit
in the module naming with a "quantization" block.

usage: marvis_reference.py OUT_DIR
"""
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "Platform/Foundation/tests/data"))
sys.path.insert(0, os.path.join(ROOT, "CorvaneCodecs/tests/data"))
sys.path.insert(0, HERE)

from pocket_reference import save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402
import mimi_reference as mimiref  # noqa: E402

torch.set_num_threads(1)

K, V, CODEBOOK = 4, 66, 64
BACK = dict(hidden=64, layers=2, heads=4, kv=2, head=16, inter=96, eps=1e-5, theta=500000,
            max_pos=256)
DEC = dict(hidden=32, layers=2, heads=4, kv=2, head=8, inter=48, eps=1e-5, theta=500000, max_pos=8)
SCALING = {"factor": 32, "low_freq_factor": 1, "high_freq_factor": 4,
           "original_max_position_embeddings": 8192, "rope_type": "llama3"}
BOS = 256
TEXT_VOCAB = 260


def tables(head, theta, max_pos, scaling):
    """Cosine and sine [max_pos, head / 2] in float32, and the scaled frequencies."""
    f = np.float32
    factor = f(scaling.get("factor", 32.0)) if scaling else f(32.0)
    low = f(scaling.get("low_freq_factor", 1.0)) if scaling else f(1.0)
    high = f(scaling.get("high_freq_factor", 4.0)) if scaling else f(4.0)
    old = f(scaling.get("original_max_position_embeddings", 8192.0)) if scaling else f(8192.0)
    exps = (np.arange(0, head, 2).astype(f) / f(head)).astype(f)
    freq = (f(1.0) / np.power(f(theta), exps).astype(f)).astype(f)
    wavelen = (f(6.283185) / freq).astype(f)
    low_w, high_w = f(old / low), f(old / high)
    smooth = np.clip(((old / wavelen - low) / (high - low)).astype(f), 0, 1).astype(f)
    smoothed = ((f(1) - smooth) * freq / factor + smooth * freq).astype(f)
    scaled = np.where(wavelen > low_w, (freq / factor).astype(f), smoothed).astype(f)
    out = np.where(wavelen < high_w, freq, scaled).astype(f)
    ang = (np.arange(max_pos).astype(f)[:, None] * out[None, :]).astype(f)
    return np.cos(ang).astype(f), np.sin(ang).astype(f), out


def rotate(x, cos, sin, offset):
    """x [B, H, L, D]: pairs (2i, 2i + 1) rotated from position offset."""
    L = x.shape[-2]
    c = torch.from_numpy(cos[offset:offset + L].astype(np.float64))[:, :, None]
    s = torch.from_numpy(sin[offset:offset + L].astype(np.float64))[:, :, None]
    p = x.reshape(*x.shape[:-1], -1, 2)
    x0, x1 = p[..., :1], p[..., 1:]
    return torch.cat([x0 * c - x1 * s, x1 * c + x0 * s], -1).reshape(x.shape)


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def stack(W, prefix, cfg, rope, x):
    """The whole causal sequence x [1, T, D] through the blocks and the final norm."""
    cos, sin = rope
    n = x.shape[1]
    allowed = torch.tril(torch.ones(n, n, dtype=torch.bool))
    h = x
    H, KV, D = cfg["heads"], cfg["kv"], cfg["head"]
    for i in range(cfg["layers"]):
        p = prefix + "layers.%d." % i
        y = rms(h, W[p + "input_layernorm.weight"], cfg["eps"])
        q = (y @ W[p + "self_attn.q_proj.weight"].T).reshape(1, n, H, D).transpose(1, 2)
        k = (y @ W[p + "self_attn.k_proj.weight"].T).reshape(1, n, KV, D).transpose(1, 2)
        v = (y @ W[p + "self_attn.v_proj.weight"].T).reshape(1, n, KV, D).transpose(1, 2)
        q, k = rotate(q, cos, sin, 0), rotate(k, cos, sin, 0)
        k = k.repeat_interleave(H // KV, 1)
        v = v.repeat_interleave(H // KV, 1)
        s = (q @ k.transpose(-1, -2)) * D ** -0.5
        a = torch.softmax(s.masked_fill(~allowed, float("-inf")), -1) @ v
        h = h + a.transpose(1, 2).reshape(1, n, H * D) @ W[p + "self_attn.o_proj.weight"].T
        y = rms(h, W[p + "post_attention_layernorm.weight"], cfg["eps"])
        h = h + (torch.nn.functional.silu(y @ W[p + "mlp.gate_proj.weight"].T) *
                 (y @ W[p + "mlp.up_proj.weight"].T)) @ W[p + "mlp.down_proj.weight"].T
    return rms(h, W[prefix + "norm.weight"], cfg["eps"])


def embed(W, tokens):
    """tokens [T, C] -> [T, C, Db]: audio columns at their offsets, the text column last."""
    t = torch.tensor(tokens)
    k = t.shape[1] - 1
    audio = W["audio_embeddings.weight"][t[:, :k] + torch.arange(k)[None, :] * V]
    text = W["text_embeddings.weight"][t[:, k]][:, None, :]
    return torch.cat([audio, text], 1)


class CSM:
    def __init__(self, W):
        self.W = W
        self.back_rope = tables(BACK["head"], BACK["theta"], BACK["max_pos"], SCALING)[:2]
        self.dec_rope = tables(DEC["head"], DEC["theta"], DEC["max_pos"], None)[:2]
        self.rows = []  # the backbone's whole input so far, [T, Db] each

    def frame(self, tokens, mask, n):
        """Greedy codes of one frame; the backbone reads every earlier position again."""
        W = self.W
        e = (embed(W, tokens) * torch.tensor(mask, dtype=torch.float64)[:, :, None]).sum(1)
        self.rows.append(e)
        h = stack(W, "backbone.", BACK, self.back_rope, torch.cat(self.rows, 0)[None])
        last = h[0, -1]
        c0 = int(torch.argmax(last @ W["codebook0_head.weight"].T))
        codes = [c0]
        seq = [last, W["audio_embeddings.weight"][c0]]
        for i in range(1, min(n, K)):
            x = torch.stack(seq, 0)[None] @ W["projection.weight"].T
            d = stack(W, "decoder.", DEC, self.dec_rope, x)[0, -1]
            code = int(torch.argmax(d @ W["audio_head"][i - 1]))
            codes.append(code)
            seq.append(W["audio_embeddings.weight"][code + i * V])
        return codes, h[0]


def randn(g, *shape, scale=1.0):
    return torch.randn(*shape, generator=g, dtype=torch.float64) * scale


def weights(seed):
    g = torch.Generator().manual_seed(seed)
    W = {}

    def lin(key, out, inp):
        W[key] = randn(g, out, inp, scale=inp ** -0.5)

    for prefix, c in (("backbone.", BACK), ("decoder.", DEC)):
        for i in range(c["layers"]):
            p = prefix + "layers.%d." % i
            lin(p + "self_attn.q_proj.weight", c["heads"] * c["head"], c["hidden"])
            lin(p + "self_attn.k_proj.weight", c["kv"] * c["head"], c["hidden"])
            lin(p + "self_attn.v_proj.weight", c["kv"] * c["head"], c["hidden"])
            lin(p + "self_attn.o_proj.weight", c["hidden"], c["heads"] * c["head"])
            lin(p + "mlp.gate_proj.weight", c["inter"], c["hidden"])
            lin(p + "mlp.up_proj.weight", c["inter"], c["hidden"])
            lin(p + "mlp.down_proj.weight", c["hidden"], c["inter"])
            W[p + "input_layernorm.weight"] = 1 + randn(g, c["hidden"], scale=0.1)
            W[p + "post_attention_layernorm.weight"] = 1 + randn(g, c["hidden"], scale=0.1)
        W[prefix + "norm.weight"] = 1 + randn(g, c["hidden"], scale=0.1)
    W["text_embeddings.weight"] = randn(g, TEXT_VOCAB, BACK["hidden"])
    W["audio_embeddings.weight"] = randn(g, V * K, BACK["hidden"])
    lin("projection.weight", DEC["hidden"], BACK["hidden"])
    lin("codebook0_head.weight", V, BACK["hidden"])
    W["audio_head"] = randn(g, K - 1, DEC["hidden"], V, scale=DEC["hidden"] ** -0.5)
    # Codes 64 and 65 have no Mimi codebook entry: their logits stay 0, below the best of 64
    # random ones, so greedy frames always decode.
    W["codebook0_head.weight"][CODEBOOK:] = 0
    W["audio_head"][:, :, CODEBOOK:] = 0
    return W


def original_name(key):
    """The training code's naming of a module key (the loader's conversion, inverted)."""
    k = key.replace("self_attn.o_proj", "attn.output_proj").replace("self_attn", "attn")
    k = k.replace("mlp.gate_proj", "mlp.w1").replace("mlp.down_proj", "mlp.w2")
    k = k.replace("mlp.up_proj", "mlp.w3")
    k = k.replace("input_layernorm.weight", "sa_norm.scale")
    k = k.replace("post_attention_layernorm.weight", "mlp_norm.scale")
    if k in ("backbone.norm.weight", "decoder.norm.weight"):
        k = k.replace("weight", "scale")
    return k


def config(quantization=None):
    c = {"model_type": "csm", "backbone_flavor": "llama-1B", "decoder_flavor": "llama-100M",
         "text_vocab_size": TEXT_VOCAB, "audio_vocab_size": V, "audio_num_codebooks": K,
         "attention_bias": False, "attention_dropout": 0.0, "audio_eos_token_id": 0,
         "audio_token_id": 1, "bos_token_id": BOS, "codebook_eos_token_id": 0,
         "codebook_pad_token_id": 65,
         "depth_decoder_config": {
             "attention_bias": False, "attention_dropout": 0.0, "backbone_hidden_size": 64,
             "head_dim": DEC["head"], "hidden_act": "silu", "hidden_size": DEC["hidden"],
             "initializer_range": 0.02, "intermediate_size": DEC["inter"],
             "max_position_embeddings": DEC["max_pos"], "mlp_bias": False,
             "model_type": "csm_depth_decoder_model", "num_attention_heads": DEC["heads"],
             "num_codebooks": K, "num_hidden_layers": DEC["layers"],
             "num_key_value_heads": DEC["kv"], "rms_norm_eps": DEC["eps"],
             "rope_theta": DEC["theta"], "use_cache": True, "vocab_size": V},
         "head_dim": BACK["head"], "hidden_act": "silu", "hidden_size": BACK["hidden"],
         "initializer_range": 0.02, "intermediate_size": BACK["inter"],
         "max_position_embeddings": BACK["max_pos"], "mlp_bias": False,
         "num_attention_heads": BACK["heads"], "num_codebooks": K,
         "num_hidden_layers": BACK["layers"], "num_key_value_heads": BACK["kv"],
         "pad_token_id": 0, "rms_norm_eps": BACK["eps"], "rope_scaling": SCALING,
         "rope_theta": BACK["theta"], "tie_codebooks_embeddings": True,
         "tie_word_embeddings": True, "use_cache": True, "vocab_size": 2051}
    if quantization:
        c["quantization"] = quantization
    return c


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


def write_tokenizer(folder):
    vocab = {BYTES[b]: b for b in range(256)}
    data = {"version": "1.0",
            "added_tokens": [{"id": BOS, "content": "<|begin_of_text|>", "special": True,
                              "lstrip": False, "rstrip": False, "normalized": False,
                              "single_word": False}],
            "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False,
                              "trim_offsets": True, "use_regex": False},
            "post_processor": {"type": "TemplateProcessing",
                               "single": [{"SpecialToken": {"id": "<|begin_of_text|>",
                                                            "type_id": 0}},
                                          {"Sequence": {"id": "A", "type_id": 0}}],
                               "pair": [], "special_tokens": {"<|begin_of_text|>": {
                                   "id": "<|begin_of_text|>", "ids": [BOS],
                                   "tokens": ["<|begin_of_text|>"]}}},
            "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                        "use_regex": False},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": []}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "PreTrainedTokenizerFast",
                   "bos_token": "<|begin_of_text|>"}, f)


def encode(text):
    return [BOS] + list(text.encode("utf-8"))


def write_voice(folder, W):
    os.makedirs(folder, exist_ok=True)
    tensors = {original_name(k): f32(v) for k, v in W.items()}
    names = sorted(tensors)
    first = {k: tensors[k] for k in names[: len(names) // 2]}
    second = {k: tensors[k] for k in names[len(names) // 2:]}
    # Both shards hold the projection; the later file (by name) wins.
    first["projection.weight"] = np.zeros_like(tensors["projection.weight"])
    second["projection.weight"] = tensors["projection.weight"]
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config(), f)
    write_tokenizer(folder)


QUANT_GROUP = 64


def quantized(key):
    """The layers the quantized folder packs: every Linear whose input width is 64."""
    return (key.startswith("backbone.layers.") and key.endswith(".weight") and
            ("self_attn" in key or "gate_proj" in key or "up_proj" in key)) or \
        key in ("projection.weight", "codebook0_head.weight")


def write_quant_voice(folder, W):
    """Module-named keys with "model.", some layers affine 4-bit; returns the dequantized set."""
    os.makedirs(folder, exist_ok=True)
    tensors, deq = {}, {}
    for k, v in sorted(W.items()):
        if quantized(k):
            packed, scales, biases, back = quantize_affine(f32(v), QUANT_GROUP, 4)
            stem = "model." + k[: -len(".weight")]
            tensors[stem + ".weight"] = packed
            tensors[stem + ".scales"] = scales
            tensors[stem + ".biases"] = biases
            deq[k] = torch.from_numpy(back.astype(np.float64))
        else:
            tensors["model." + k] = f32(v)
            deq[k] = v
    save_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config({"group_size": QUANT_GROUP, "bits": 4}), f)
    write_tokenizer(folder)
    return deq


def read_safetensors(path):
    with open(path, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
        blob = f.read()
    kinds = {"F32": np.float32, "I32": np.int32, "F16": np.float16}
    out = {}
    for k, v in header.items():
        if k == "__metadata__":
            continue
        a, b = v["data_offsets"]
        out[k] = np.frombuffer(blob[a:b], kinds[v["dtype"]]).reshape(v["shape"])
    return out


def write_wav(path, samples, rate):
    """IEEE-float mono WAV."""
    data = np.asarray(samples, np.float32).tobytes()
    fmt = (3).to_bytes(2, "little") + (1).to_bytes(2, "little") + rate.to_bytes(4, "little") + \
        (rate * 4).to_bytes(4, "little") + (4).to_bytes(2, "little") + (32).to_bytes(2, "little")
    body = b"WAVE" + b"fmt " + len(fmt).to_bytes(4, "little") + fmt + b"data" + \
        len(data).to_bytes(4, "little") + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + len(body).to_bytes(4, "little") + body)


def mimi_decode(Wn, codes):
    c = mimiref.TINY
    W = {k: mimiref.T(v) for k, v in Wn.items()}
    q = mimiref.rvq_decode(Wn, "rvq_first", codes[:, :1]) + \
        mimiref.rvq_decode(Wn, "rvq_rest", codes[:, 1:])
    with torch.no_grad():
        up = mimiref.convtr_stream(mimiref.T(q), W["upsample.convtr.convtr.convtr.weight"], None, 2,
                                   groups=c["dimension"])
        dec = mimiref.transformer(W, "decoder_transformer", up, c)
        return mimiref.seanet_decode(W, dec, c)


TRANSCRIPT = "hello there"
FRAMES = 5


def voice_run(W, Wn, prompt_codes, segment):
    """The greedy frames of one segment and the samples they decode to."""
    text = encode("[0]" + (TRANSCRIPT + " " + segment).strip(" \t"))
    T_ = prompt_codes.shape[1]
    tokens = [[0] * K + [t] for t in text] + [list(prompt_codes[:, t]) + [0] for t in range(T_)]
    mask = [[0] * K + [1] for _ in text] + [[1] * K + [0] for _ in range(T_)]
    csm = CSM(W)
    frames = []
    for _ in range(FRAMES):
        codes, _ = csm.frame(tokens, mask, K)
        frames.append(codes)
        tokens, mask = [codes + [0]], [[1] * K + [0]]
    arr = np.asarray(frames, np.int64).T[None]  # [1, K, F]
    return np.asarray(frames, np.int32), f32(mimi_decode(Wn, arr)).reshape(-1)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    expected = {}
    W = weights(11)
    write_voice(os.path.join(out, "voice"), W)

    # The codec tests' tiny Mimi, its signal and codes; the signal is the voice's prompt.
    mimi_dir = os.path.join(out, "mimi")
    os.makedirs(mimi_dir, exist_ok=True)
    mimiref.tiny(mimi_dir)
    mimi = read_safetensors(os.path.join(mimi_dir, "expected.safetensors"))
    Wn = {k: v.astype(np.float32) for k, v in
          read_safetensors(os.path.join(mimi_dir, "mimi_f32.safetensors")).items()}
    wave = mimi["waveform"].reshape(-1)
    prompt_codes = mimi["codes"][0]
    prompts = os.path.join(out, "voice", "prompts")
    os.makedirs(prompts, exist_ok=True)
    write_wav(os.path.join(prompts, "conversational_a.wav"), wave, 24000)
    with open(os.path.join(prompts, "conversational_a.txt"), "w") as f:
        f.write(TRANSCRIPT)
    write_wav(os.path.join(prompts, "conversational_b.wav"), np.repeat(wave, 2), 48000)
    with open(os.path.join(prompts, "conversational_b.txt"), "w") as f:
        f.write(TRANSCRIPT)
    with open(os.path.join(prompts, "notes.txt"), "w") as f:
        f.write("not a prompt")
    expected["voice.prompt_codes"] = prompt_codes.astype(np.int32)
    for name, segment in (("hi", "hi"), ("yo", "yo")):
        frames, samples = voice_run(W, Wn, prompt_codes, segment)
        expected["voice.%s.frames" % name] = frames
        expected["voice.%s.samples" % name] = samples

    cos, sin, freq = tables(BACK["head"], BACK["theta"], BACK["max_pos"], SCALING)
    expected["rope.freq"] = freq
    expected["rope.cos"] = cos
    expected["rope.sin"] = sin
    dcos, dsin, dfreq = tables(DEC["head"], DEC["theta"], DEC["max_pos"], None)
    expected["rope.decoder_freq"] = dfreq

    # A prompt: three text rows, then two audio rows.
    text = encode("hi")
    tokens = [[0] * K + [t] for t in text] + [[5, 17, 40, 2, 0], [63, 0, 9, 33, 0]]
    mask = [[0] * K + [1] for _ in text] + [[1] * K + [0], [1] * K + [0]]
    expected["prompt.tokens"] = np.asarray(tokens, np.int32)
    expected["prompt.mask"] = np.asarray(mask, np.int32)
    expected["prompt.embedded"] = f32(embed(W, tokens))
    for n in (4, 2, 1):
        csm = CSM(W)
        codes, states = csm.frame(tokens, mask, n)
        expected["frame%d.codes" % n] = np.asarray(codes, np.int32)
        if n == 4:
            expected["frame4.backbone"] = f32(states)
            # The frame fed back: its codes, then an unmasked-out text column.
            back = [codes + [0]]
            second, states2 = csm.frame(back, [[1] * len(codes) + [0]], n)
            expected["frame4.next"] = np.asarray(second, np.int32)
            expected["frame4.next_backbone"] = f32(states2[-1:])
    # The quantized folder: the same prompt's greedy frames through the dequantized weights.
    Wq = write_quant_voice(os.path.join(out, "quant"), W)
    csm = CSM(Wq)
    codes, states = csm.frame(tokens, mask, 4)
    expected["quant.frame4.codes"] = np.asarray(codes, np.int32)
    expected["quant.frame4.backbone"] = f32(states)
    second, _ = csm.frame([codes + [0]], [[1] * len(codes) + [0]], 4)
    expected["quant.frame4.next"] = np.asarray(second, np.int32)
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
