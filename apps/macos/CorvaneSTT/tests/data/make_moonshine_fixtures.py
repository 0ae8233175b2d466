#!/usr/bin/python3
"""Writes small random-weight Moonshine networks and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_moonshine_fixtures.py
The stem, the encoder and decoder layers, the interleaved partial rotary embedding and the
grouped key-value heads are plain torch written from the model's equations. Writes under
moonshine/: config.json (every key), short.wav (1.5 s), networks.safetensors (the networks'
parameters under the model's own keys and layouts) and expected.safetensors.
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


def main():
    os.makedirs(OUT, exist_ok=True)
    audio = torch.from_numpy(pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 21)))
    with open(os.path.join(OUT, "config.json"), "w") as f:
        json.dump(config_json(), f, indent=1)
    w = weights(torch.Generator().manual_seed(3))
    s = stem(audio, w)[0]
    enc = encoder(audio, w)
    hidden = decoder(TOKENS, enc, w)
    logits = hidden @ w["decoder.embed_tokens.weight"].t()
    pk.save_safetensors(os.path.join(OUT, "networks.safetensors"), w)
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                        {"stem": s.contiguous(), "encoded": enc[0].contiguous(), "logits": logits.contiguous(),
                         "tokens": torch.tensor(TOKENS, dtype=torch.int32)})
    print("frames", s.shape[0])


if __name__ == "__main__":
    main()
