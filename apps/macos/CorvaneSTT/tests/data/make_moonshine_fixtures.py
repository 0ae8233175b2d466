#!/usr/bin/python3
"""Writes small random-weight Moonshine networks and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_moonshine_fixtures.py
The stem, the encoder and decoder layers, the interleaved partial rotary embedding and the
grouped key-value heads are plain torch written from the model's equations. Writes under
moonshine/: config.json (every key), short.wav (1.5 s), expected.safetensors and
expected.json, and two folders in the source layout ("model." keys, convolutions as [out, in, kernel]) with
a 64-piece tokenizer.json: tied, and untied with "proj_out.weight".
"""

import json
import math
import os
import sys

import numpy as np
import torch

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402  (files, recordings, linear)

OUT = os.path.join(HERE, "moonshine")
D, I, ENC_L, DEC_L, HEADS, KV, V = 64, 128, 2, 2, 4, 2, 64
HD = D // HEADS
FACTOR, THETA = 0.9, 10000.0
TOKENS = [[1, 5, 9, 20, 33], [1, 3, 3, 60, 2]]
MAX_TOKENS = 12
MARGIN = 1e-3
WORDS = ["\u2581the", "\u2581cat", "\u2581sat", "\u2581on", "\u2581a", "\u2581mat", "\u2581caf", "\u2581dog", "s",
         "ing", "ed", "\u2581run", "\u2581big", "\u2581red", "er", "ly", "\u2581no", "\u2581yes", "\u2581up", "\u2581hi",
         "\u2581sun", "\u2581moon", "\u2581shine", "\u2581tea", "\u2581cup", "\u2581day", "\u2581we", "\u2581go", "a", "b",
         "c", "d", "e", "\u2581it", "\u2581is", "\u2581so", "\u2581fun", "\u2581to", "\u2581be", "\u2581or", "\u2581not",
         "\u2581all", "\u2581one", "\u2581two", "\u2581ten", "\u2581me", "\u2581you", "\u2581how", "\u2581now", "\u2581brown",
         "\u2581cow", "\u2581fox", "\u2581jump", "\u2581over", "\u2581lazy", "\u2581end", "\u2581ok", "\u2581yo", "\u2581new"]
PIECES = ["<unk>", "<s>", "</s>", "<0xC3>", "<0xA9>"] + WORDS
assert len(PIECES) == V


class Tie(Exception):
    pass


def rotary_dim(hd, factor):
    g = int(np.float32(factor) * np.float32(hd))
    r = g - g % 2
    return 2 if r < 3 else r


ROT = rotary_dim(HD, FACTOR)
assert ROT == 14


def layer_norm(x, w):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, None, 1e-5)


def rotate(x, T):
    pos = torch.arange(T, dtype=torch.float32)[:, None]
    inv = 1.0 / THETA ** (torch.arange(0, ROT, 2, dtype=torch.float32) / ROT)
    ang = pos * inv
    cos = torch.repeat_interleave(torch.cos(ang), 2, dim=-1)
    sin = torch.repeat_interleave(torch.sin(ang), 2, dim=-1)
    p, rest = x[..., :ROT], x[..., ROT:]
    turned = torch.stack([-p[..., 1::2], p[..., 0::2]], -1).reshape(p.shape)
    return torch.cat([p * cos + turned * sin, rest], -1)


def attention(x, w, prefix, context=None, causal=False):
    src = x if context is None else context
    B, T, _ = x.shape
    S = src.shape[1]
    q = pk.linear(x, w[prefix + "q_proj.weight"]).view(B, T, HEADS, HD).transpose(1, 2)
    k = pk.linear(src, w[prefix + "k_proj.weight"]).view(B, S, KV, HD).transpose(1, 2)
    v = pk.linear(src, w[prefix + "v_proj.weight"]).view(B, S, KV, HD).transpose(1, 2)
    if context is None:
        q, k = rotate(q, T), rotate(k, S)
    k = torch.repeat_interleave(k, HEADS // KV, dim=1)
    v = torch.repeat_interleave(v, HEADS // KV, dim=1)
    s = q @ k.transpose(-1, -2) * HD ** -0.5
    if causal and T > 1:
        s = s + torch.triu(torch.full((T, T), -float("inf")), 1)
    o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, T, HEADS * HD)
    return pk.linear(o, w[prefix + "o_proj.weight"])


def stem(audio, w):
    x = audio[None, None]
    x = torch.tanh(torch.nn.functional.conv1d(x, w["encoder.conv1.weight"].permute(0, 2, 1), stride=64))
    x = torch.nn.functional.group_norm(x, 1, w["encoder.groupnorm.weight"], w["encoder.groupnorm.bias"], 1e-5)
    x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["encoder.conv2.weight"].permute(0, 2, 1),
                                                            w["encoder.conv2.bias"], stride=3))
    x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["encoder.conv3.weight"].permute(0, 2, 1),
                                                            w["encoder.conv3.bias"], stride=2))
    return x.transpose(1, 2)


def encoder(audio, w):
    x = stem(audio, w)
    for n in range(ENC_L):
        p = f"encoder.layers.{n}."
        x = x + attention(layer_norm(x, w[p + "input_layernorm.weight"]), w, p + "self_attn.")
        h = layer_norm(x, w[p + "post_attention_layernorm.weight"])
        h = torch.nn.functional.gelu(pk.linear(h, w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"]))
        x = x + pk.linear(h, w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"])
    return layer_norm(x, w["encoder.layer_norm.weight"])


def decoder(tokens, enc, w):
    x = w["decoder.embed_tokens.weight"][torch.tensor(tokens)]
    e = enc.expand(x.shape[0], -1, -1)
    for n in range(DEC_L):
        p = f"decoder.layers.{n}."
        x = x + attention(layer_norm(x, w[p + "input_layernorm.weight"]), w, p + "self_attn.", causal=True)
        x = x + attention(layer_norm(x, w[p + "post_attention_layernorm.weight"]), w, p + "encoder_attn.", e)
        h = pk.linear(layer_norm(x, w[p + "final_layernorm.weight"]), w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"])
        a, g = h[..., :I], h[..., I:]
        x = x + pk.linear(torch.nn.functional.silu(g) * a, w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"])
    return layer_norm(x, w["decoder.norm.weight"])


def weights(g):
    def draw(*shape, scale=None):
        fan_in = int(np.prod(shape[1:]))
        return torch.randn(*shape, generator=g) * (scale if scale is not None else 1 / math.sqrt(fan_in))

    def norm(d):
        return 1 + 0.1 * torch.randn(d, generator=g)

    w = {"encoder.conv1.weight": draw(D, 127, 1), "encoder.groupnorm.weight": norm(D),
         "encoder.groupnorm.bias": 0.1 * torch.randn(D, generator=g),
         "encoder.conv2.weight": draw(2 * D, 7, D), "encoder.conv2.bias": 0.1 * torch.randn(2 * D, generator=g),
         "encoder.conv3.weight": draw(D, 3, 2 * D), "encoder.conv3.bias": 0.1 * torch.randn(D, generator=g),
         "encoder.layer_norm.weight": norm(D), "decoder.embed_tokens.weight": draw(V, D, scale=1.0),
         "decoder.norm.weight": norm(D)}

    def attn(p):
        w[p + "q_proj.weight"] = draw(HEADS * HD, D)
        w[p + "k_proj.weight"] = draw(KV * HD, D)
        w[p + "v_proj.weight"] = draw(KV * HD, D)
        w[p + "o_proj.weight"] = draw(D, HEADS * HD)

    for n in range(ENC_L):
        p = f"encoder.layers.{n}."
        attn(p + "self_attn.")
        w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"] = draw(I, D), 0.1 * torch.randn(I, generator=g)
        w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"] = draw(D, I), 0.1 * torch.randn(D, generator=g)
        w[p + "input_layernorm.weight"], w[p + "post_attention_layernorm.weight"] = norm(D), norm(D)
    for n in range(DEC_L):
        p = f"decoder.layers.{n}."
        attn(p + "self_attn.")
        attn(p + "encoder_attn.")
        w[p + "mlp.fc1.weight"], w[p + "mlp.fc1.bias"] = draw(2 * I, D), 0.1 * torch.randn(2 * I, generator=g)
        w[p + "mlp.fc2.weight"], w[p + "mlp.fc2.bias"] = draw(D, I), 0.1 * torch.randn(D, generator=g)
        for name in ("input_layernorm", "post_attention_layernorm", "final_layernorm"):
            w[p + name + ".weight"] = norm(D)
    return w


def config_json():
    return {"model_type": "moonshine", "vocab_size": V, "hidden_size": D, "intermediate_size": I,
            "encoder_num_hidden_layers": ENC_L, "decoder_num_hidden_layers": DEC_L,
            "encoder_num_attention_heads": HEADS, "decoder_num_attention_heads": HEADS,
            "encoder_num_key_value_heads": KV, "decoder_num_key_value_heads": KV,
            "encoder_hidden_act": "gelu", "decoder_hidden_act": "silu", "max_position_embeddings": 512,
            "attention_bias": False, "attention_dropout": 0.0, "partial_rotary_factor": FACTOR,
            "rope_theta": THETA, "bos_token_id": 1, "eos_token_id": 2, "decoder_start_token_id": 1,
            "tie_word_embeddings": True, "pad_head_dim_to_multiple_of": None}


def tokenizer_json():
    return {"version": "1.0", "added_tokens": [{"id": i, "content": PIECES[i], "special": True} for i in range(3)],
            "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(PIECES)}, "merges": []}}


def decode_text(ids):
    out, pending = [], b""
    for i in ids:
        if i < 3 or i >= V:
            continue
        p = PIECES[i]
        if p.startswith("<0x") and len(p) == 6:
            pending += bytes([int(p[3:5], 16)])
            continue
        out.append(pending.decode("utf-8", errors="ignore"))
        pending = b""
        out.append(p)
    out.append(pending.decode("utf-8", errors="ignore"))
    return "".join(out).replace("\u2581", " ").strip()


def greedy(enc, w, head):
    tokens, out = [1], []
    for _ in range(MAX_TOKENS):
        logits = decoder([tokens], enc, w)[0, -1] @ head.t()
        top = torch.topk(logits, 2).values
        if float(top[0] - top[1]) <= MARGIN:
            raise Tie()
        k = int(torch.argmax(logits))
        if k == 2:
            break
        tokens.append(k)
        out.append(k)
    return out


def source_layout(w, proj=None):
    out = {}
    for k, v in w.items():
        out["model." + k] = v.permute(0, 2, 1).contiguous() if ("conv" in k and k.endswith(".weight") and v.dim() == 3) else v
    if proj is not None:
        out["proj_out.weight"] = proj
    return out


def write_folder(name, config, weights):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights)


def main():
    os.makedirs(OUT, exist_ok=True)
    audio = torch.from_numpy(pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 21)))
    with open(os.path.join(OUT, "config.json"), "w") as f:
        json.dump(config_json(), f, indent=1)
    for seed in range(3, 200):
        g = torch.Generator().manual_seed(seed)
        w = weights(g)
        proj = torch.randn(V, D, generator=g) / math.sqrt(D)
        enc = encoder(audio, w)
        try:
            tied_ids = greedy(enc, w, w["decoder.embed_tokens.weight"])
            untied_ids = greedy(enc, w, proj)
        except Tie:
            continue
        if len(untied_ids) >= 3:
            break
    print("seed", seed, "tied", tied_ids, "untied", untied_ids)
    s = stem(audio, w)[0]
    hidden = decoder(TOKENS, enc, w)
    logits = hidden @ w["decoder.embed_tokens.weight"].t()
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                        {"stem": s.contiguous(), "encoded": enc[0].contiguous(), "logits": logits.contiguous(),
                         "tokens": torch.tensor(TOKENS, dtype=torch.int32)})
    write_folder("tied", config_json(), source_layout(w))
    write_folder("untied", {**config_json(), "tie_word_embeddings": False}, source_layout(w, proj))
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"max_tokens": MAX_TOKENS, "tied.ids": tied_ids, "tied.text": decode_text(tied_ids),
                   "untied.ids": untied_ids, "untied.text": decode_text(untied_ids)}, f, indent=1, ensure_ascii=False)
    print("frames", s.shape[0])


if __name__ == "__main__":
    main()
