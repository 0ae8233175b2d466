#!/usr/bin/python3
"""Writes small random-weight Wav2Vec2/MMS folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_wav2vec2_fixtures.py
The convolutional feature encoder (group and layer norms), the feature projection, the
weight-normalised grouped positional convolution, the post-norm and pre-norm transformer layers
with their bottleneck adapters, the CTC head, the waveform normalisation and the greedy collapse
are plain torch (float64) written from the model's equations. Writes under wav2vec2/:
  short.wav (1.5 s), long.wav (7 s);
  group/   post-norm layers, a group norm after the first convolution, a flat vocab.json;
  legacy/  the same weights with the positional convolution as "weight_g"/"weight_v";
  layer/   pre-norm layers, layer norms after every convolution, convolution biases, adapters,
           a per-language vocab.json ("ENG", "fra") and adapter.eng/adapter.fra.safetensors
           whose heads have 32 and 40 rows (the main head has 36);
  expected.safetensors and expected.json.
Checkpoints are in the source layout: the "wav2vec2." prefix, convolutions [out, in, kernel],
the positional weight as a weight-norm parametrisation, and the quantizer, projection and
masking tensors a pretraining checkpoint carries.
"""

import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(2)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402  (files, recordings)

OUT = os.path.join(HERE, "wav2vec2")
D, LAYERS, HEADS, INNER = 64, 2, 4, 128
CONV_DIM, KERNELS, STRIDES = [32, 32, 32], [10, 3, 3], [5, 2, 2]
POS_K, POS_G, ADAPTER, EPS = 16, 4, 8, 1e-5
MARGIN = 1e-3
HEAD_SCALE = 400.0

SPECIALS = ["<pad>", "<s>", "</s>", "<unk>", "|"]
LETTERS = list("etaoinshrdlucmfwypvbgkjqxz") + ["'"]
ENG = SPECIALS + LETTERS  # 32
FRA = SPECIALS + list("zyxwvutsrqponmlkjihgfedcba") + ["'", "\u00e9", "\u00e8", "\u00e0", "\u00e7",
                                                          "\u00ea", "\u00f4", "\u00fb", "\u00e2"]  # 40
assert len(ENG) == 32 and len(FRA) == 40
MAIN_V = 36


class Tie(Exception):
    pass


def config(norm, stable, vocab):
    c = {"model_type": "wav2vec2", "vocab_size": vocab, "hidden_size": D, "num_hidden_layers": LAYERS,
         "num_attention_heads": HEADS, "intermediate_size": INNER, "hidden_act": "gelu",
         "hidden_dropout": 0.1, "activation_dropout": 0.1, "attention_dropout": 0.1, "feat_proj_dropout": 0.0,
         "final_dropout": 0.1, "layer_norm_eps": EPS, "feat_extract_norm": norm,
         "feat_extract_activation": "gelu", "conv_dim": CONV_DIM, "conv_stride": STRIDES,
         "conv_kernel": KERNELS, "conv_bias": stable, "num_conv_pos_embeddings": POS_K,
         "num_conv_pos_embedding_groups": POS_G, "num_feat_extract_layers": len(CONV_DIM),
         "do_stable_layer_norm": stable, "pad_token_id": 0, "bos_token_id": 1, "eos_token_id": 2,
         "architectures": ["Wav2Vec2ForCTC"], "torch_dtype": "float32"}
    if stable:
        c["adapter_attn_dim"] = ADAPTER
    return c


# ---------------------------------------------------------------- weights (source layout)

def draw(g, *shape, scale=None):
    fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
    return torch.randn(*shape, generator=g, dtype=torch.float64) * (scale if scale is not None else 1 / math.sqrt(fan_in))


def gain(g, n):
    return 1 + 0.1 * torch.randn(n, generator=g, dtype=torch.float64)


def small(g, n):
    return 0.1 * torch.randn(n, generator=g, dtype=torch.float64)


def head(g, rows):
    return draw(g, rows, D, scale=HEAD_SCALE / math.sqrt(D)), torch.cat(
        [torch.tensor([0.6 * HEAD_SCALE], dtype=torch.float64), small(g, rows - 1)])


def base_weights(g, layer_norms, conv_bias, adapters):
    w = {}
    cin = 1
    for i, (c, k) in enumerate(zip(CONV_DIM, KERNELS)):
        p = f"wav2vec2.feature_extractor.conv_layers.{i}."
        w[p + "conv.weight"] = draw(g, c, cin, k)
        if conv_bias:
            w[p + "conv.bias"] = small(g, c)
        if layer_norms or i == 0:
            w[p + "layer_norm.weight"], w[p + "layer_norm.bias"] = gain(g, c), small(g, c)
        cin = c
    C = CONV_DIM[-1]
    w["wav2vec2.feature_projection.layer_norm.weight"] = gain(g, C)
    w["wav2vec2.feature_projection.layer_norm.bias"] = small(g, C)
    w["wav2vec2.feature_projection.projection.weight"] = draw(g, D, C)
    w["wav2vec2.feature_projection.projection.bias"] = small(g, D)
    p = "wav2vec2.encoder.pos_conv_embed.conv."
    w[p + "parametrizations.weight.original0"] = 0.5 + torch.rand(1, 1, POS_K, generator=g, dtype=torch.float64)
    w[p + "parametrizations.weight.original1"] = draw(g, D, D // POS_G, POS_K)
    w[p + "bias"] = small(g, D)
    w["wav2vec2.encoder.layer_norm.weight"], w["wav2vec2.encoder.layer_norm.bias"] = gain(g, D), small(g, D)
    for n in range(LAYERS):
        p = f"wav2vec2.encoder.layers.{n}."
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + f"attention.{proj}.weight"], w[p + f"attention.{proj}.bias"] = draw(g, D, D), small(g, D)
        w[p + "layer_norm.weight"], w[p + "layer_norm.bias"] = gain(g, D), small(g, D)
        w[p + "feed_forward.intermediate_dense.weight"] = draw(g, INNER, D)
        w[p + "feed_forward.intermediate_dense.bias"] = small(g, INNER)
        w[p + "feed_forward.output_dense.weight"] = draw(g, D, INNER)
        w[p + "feed_forward.output_dense.bias"] = small(g, D)
        w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"] = gain(g, D), small(g, D)
    if adapters:
        w.update(adapter_weights(g))
    w["lm_head.weight"], w["lm_head.bias"] = head(g, MAIN_V if adapters else len(ENG))
    # What a pretraining checkpoint carries besides the recogniser.
    w["wav2vec2.quantizer.codevectors"] = draw(g, 1, 16, 8)
    w["wav2vec2.quantizer.weight_proj.weight"] = draw(g, 16, C)
    w["wav2vec2.quantizer.weight_proj.bias"] = small(g, 16)
    w["project_q.weight"], w["project_q.bias"] = draw(g, 8, 8), small(g, 8)
    w["project_hid.weight"], w["project_hid.bias"] = draw(g, 8, D), small(g, 8)
    w["wav2vec2.masked_spec_embed"] = torch.rand(D, generator=g, dtype=torch.float64)
    return w


def adapter_weights(g, rows=None):
    w = {}
    for n in range(LAYERS):
        p = f"wav2vec2.encoder.layers.{n}.adapter_layer."
        w[p + "norm.weight"], w[p + "norm.bias"] = gain(g, D), small(g, D)
        w[p + "linear_1.weight"], w[p + "linear_1.bias"] = draw(g, ADAPTER, D), small(g, ADAPTER)
        w[p + "linear_2.weight"], w[p + "linear_2.bias"] = draw(g, D, ADAPTER), small(g, D)
    if rows is not None:
        w["lm_head.weight"], w["lm_head.bias"] = head(g, rows)
    return w


# ---------------------------------------------------------------- the network (torch layout)

def ln(x, w, p):
    return F.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], EPS)


def lin(x, w, p):
    return x @ w[p + ".weight"].t() + w[p + ".bias"]


def feature_extractor(x, w, layer_norms):
    h = x[:, None, :]
    for i, s in enumerate(STRIDES):
        p = f"wav2vec2.feature_extractor.conv_layers.{i}."
        h = F.conv1d(h, w[p + "conv.weight"], w.get(p + "conv.bias"), stride=s)
        if layer_norms:
            h = F.layer_norm(h.transpose(1, 2), (h.shape[1],), w[p + "layer_norm.weight"],
                             w[p + "layer_norm.bias"], EPS).transpose(1, 2)
        elif i == 0:
            # One group per channel: each channel normalised over its time steps.
            h = F.group_norm(h, h.shape[1], w[p + "layer_norm.weight"], w[p + "layer_norm.bias"], EPS)
        h = F.gelu(h)
    return h  # [B, C, T']


def folded_positional_weight(w):
    p = "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight."
    g, v = w[p + "original0"], w[p + "original1"]  # [1, 1, K], [D, D / groups, K]
    return g * v / torch.sqrt((v * v).sum(dim=(0, 1), keepdim=True) + 1e-12)


def positional(x, w):
    y = F.conv1d(x.transpose(1, 2), folded_positional_weight(w), w["wav2vec2.encoder.pos_conv_embed.conv.bias"],
                 padding=POS_K // 2, groups=POS_G)
    if POS_K % 2 == 0:
        y = y[:, :, :-1]
    return F.gelu(y).transpose(1, 2)


def attention(x, w, p):
    B, T, _ = x.shape
    hd = D // HEADS

    def split(t):
        return t.view(B, T, HEADS, hd).transpose(1, 2)

    q, k, v = split(lin(x, w, p + "q_proj")), split(lin(x, w, p + "k_proj")), split(lin(x, w, p + "v_proj"))
    a = torch.softmax(q @ k.transpose(-1, -2) * hd ** -0.5, dim=-1) @ v
    return lin(a.transpose(1, 2).reshape(B, T, D), w, p + "out_proj")


def feed_forward(x, w, p):
    return lin(F.gelu(lin(x, w, p + "intermediate_dense")), w, p + "output_dense")


def encoder(x, w, stable, adapters):
    h = x + positional(x, w)
    if not stable:
        h = ln(h, w, "wav2vec2.encoder.layer_norm")
    for n in range(LAYERS):
        p = f"wav2vec2.encoder.layers.{n}."
        if stable:
            a = h + attention(ln(h, w, p + "layer_norm"), w, p + "attention.")
            h = a + feed_forward(ln(a, w, p + "final_layer_norm"), w, p + "feed_forward.")
            if adapters:
                q = p + "adapter_layer."
                h = h + lin(torch.relu(lin(ln(h, w, q + "norm"), w, q + "linear_1")), w, q + "linear_2")
        else:
            a = h + attention(h, w, p + "attention.")
            b = ln(a, w, p + "layer_norm")
            h = ln(b + feed_forward(b, w, p + "feed_forward."), w, p + "final_layer_norm")
    if stable:
        h = ln(h, w, "wav2vec2.encoder.layer_norm")
    return h


def normalised(samples):
    x = samples[None]
    m = x.mean(-1, keepdim=True)
    return (x - m) / (torch.sqrt(((x - m) ** 2).mean(-1, keepdim=True)) + 1e-7)


def run(samples, w, layer_norms, stable, adapters):
    x = normalised(samples)
    feats = feature_extractor(x, w, layer_norms)
    f = feats.transpose(1, 2)
    hidden = lin(ln(f, w, "wav2vec2.feature_projection.layer_norm"), w, "wav2vec2.feature_projection.projection")
    enc = encoder(hidden, w, stable, adapters)
    logits = lin(enc, w, "lm_head")
    top = torch.topk(logits, 2, dim=-1).values
    if float((top[..., 0] - top[..., 1]).min()) <= MARGIN:
        raise Tie()
    return feats[0], enc[0], logits[0]


def collapse(frame_ids, blank=0):
    out, prev = [], -1
    for i in frame_ids:
        if i != prev and i != blank:
            out.append(i)
        prev = i
    return out


def spell(ids, tokens):
    return "".join(tokens[i] if i < len(tokens) else "" for i in ids).replace("|", " ").strip()


# ---------------------------------------------------------------- files

def f32(w):
    return {k: v.to(torch.float32).contiguous() for k, v in w.items()}


def write_folder(name, cfg, weights, vocab, adapters=None):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    with open(os.path.join(folder, "vocab.json"), "w") as f:
        json.dump(vocab, f, indent=1, ensure_ascii=False)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), f32(weights))
    for code, aw in (adapters or {}).items():
        pk.save_safetensors(os.path.join(folder, f"adapter.{code}.safetensors"), f32(aw))


def legacy_names(w):
    out = {}
    for k, v in w.items():
        k = k.replace(".parametrizations.weight.original0", ".weight_g")
        k = k.replace(".parametrizations.weight.original1", ".weight_v")
        out[k] = v
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    recordings = {
        "short": torch.from_numpy(pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 31))).double(),
        "long": torch.from_numpy(pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 32))).double(),
    }
    for seed in range(1, 400):
        g = torch.Generator().manual_seed(seed)
        post = base_weights(g, layer_norms=False, conv_bias=False, adapters=False)
        pre = base_weights(g, layer_norms=True, conv_bias=True, adapters=True)
        eng = adapter_weights(g, rows=len(ENG))
        fra = adapter_weights(g, rows=len(FRA))
        try:
            results = {}
            for rec, samples in recordings.items():
                results["group", rec] = run(samples, post, False, False, False)
                for code, aw in (("eng", eng), ("fra", fra)):
                    results[code, rec] = run(samples, {**pre, **aw}, True, True, True)
        except Tie:
            continue
        break
    print("seed", seed)
    tensors, meta = {}, {}
    for (kind, rec), (feats, enc, logits) in results.items():
        frames = torch.argmax(logits, dim=-1).tolist()
        ids = collapse(frames)
        tensors[f"{kind}.{rec}.frame_ids"] = torch.tensor(frames, dtype=torch.int32)
        tensors[f"{kind}.{rec}.ids"] = torch.tensor(ids, dtype=torch.int32)
        meta[f"{kind}.{rec}.text"] = spell(ids, FRA if kind == "fra" else ENG)
        if kind == "eng":
            # The call language only chooses the spelling: the English head spelled in French.
            meta[f"eng_as_fra.{rec}.text"] = spell(ids, FRA)
        if rec == "short":
            if kind != "fra":  # the adapters come after the convolutions: English's features
                tensors[f"{kind}.short.features"] = feats.float().contiguous()
            tensors[f"{kind}.short.encoder"] = enc.float().contiguous()
            tensors[f"{kind}.short.logits"] = logits.float().contiguous()
        print(kind, rec, "frames", len(frames), "ids", len(ids))
    tensors["group.pos_conv_weight"] = folded_positional_weight(post).float().contiguous()
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(meta, f, indent=1, ensure_ascii=False)
    flat = {t: i for i, t in enumerate(ENG)}
    write_folder("group", config("group", False, len(ENG)), post, flat)
    write_folder("legacy", config("group", False, len(ENG)), legacy_names(post), flat)
    pre_main = {k: v for k, v in pre.items()}
    write_folder("layer", config("layer", True, MAIN_V), pre_main,
                 {"ENG": {t: i for i, t in enumerate(ENG)}, "fra": {t: i for i, t in enumerate(FRA)}},
                 {"eng": eng, "fra": fra})


if __name__ == "__main__":
    main()
