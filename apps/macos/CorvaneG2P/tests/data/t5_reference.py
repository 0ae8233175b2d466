# Writes small random-weight byte-level T5 checkpoints in the Hugging Face layout, with the
# outputs of a plain torch forward written from the model's equations: the encoder output and
# first-step logits of a few words and their greedy outputs.
#
#   python3 t5_reference.py OUTDIR
import json
import os
import shutil
import struct
import sys

import numpy as np
import torch

torch.set_num_threads(1)

WORDS = ["cat", "\u00e9", ""]
LANGUAGE = "en-us"
MAX_LENGTH = 8
ENDLESS_MAX_LENGTH = 20


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if t.dtype == torch.bfloat16:
            dtype, data = "BF16", t.view(torch.int16).numpy().tobytes()
        elif t.dtype == torch.float32:
            dtype, data = "F32", t.numpy().tobytes()
        elif t.dtype == torch.int32:
            dtype, data = "I32", t.numpy().tobytes()
        else:
            raise ValueError(t.dtype)
        header[name] = {"dtype": dtype, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


def config(tied, eos):
    return {
        "vocab_size": 262, "d_model": 16, "d_ff": 32, "d_kv": 8, "num_heads": 2,
        "num_layers": 2, "num_decoder_layers": 2, "relative_attention_num_buckets": 32,
        "relative_attention_max_distance": 128, "layer_norm_epsilon": 1e-6,
        "feed_forward_proj": "gated-gelu", "tie_word_embeddings": tied,
        "decoder_start_token_id": 0, "eos_token_id": eos, "pad_token_id": 0,
    }


def random_weights(cfg, gen, scale):
    d, f, inner, h = cfg["d_model"], cfg["d_ff"], cfg["d_kv"] * cfg["num_heads"], cfg["num_heads"]
    nb = cfg["relative_attention_num_buckets"]

    def normal(*shape, std=0.5):
        return torch.randn(*shape, generator=gen) * std * scale

    def norm():
        return 1.0 + torch.randn(d, generator=gen) * 0.1

    W = {"shared.weight": torch.randn(cfg["vocab_size"], d, generator=gen)}
    for stack, count in (("encoder", cfg["num_layers"]), ("decoder", cfg["num_decoder_layers"])):
        for i in range(count):
            p = f"{stack}.block.{i}.layer."
            attns = ["0.SelfAttention"] + (["1.EncDecAttention"] if stack == "decoder" else [])
            for a in attns:
                for proj in "qkv":
                    W[p + a + f".{proj}.weight"] = normal(inner, d)
                W[p + a + ".o.weight"] = normal(d, inner)
            ff = 2 if stack == "decoder" else 1
            W[p + f"{ff}.DenseReluDense.wi_0.weight"] = normal(f, d)
            W[p + f"{ff}.DenseReluDense.wi_1.weight"] = normal(f, d)
            W[p + f"{ff}.DenseReluDense.wo.weight"] = normal(d, f)
            for n in range(ff + 1):
                W[p + f"{n}.layer_norm.weight"] = norm()
        W[f"{stack}.block.0.layer.0.SelfAttention.relative_attention_bias.weight"] = normal(nb, h)
        W[f"{stack}.final_layer_norm.weight"] = norm()
    if not cfg["tie_word_embeddings"]:
        W["lm_head.weight"] = normal(cfg["vocab_size"], d)
    return W


# --- the model, from its equations -----------------------------------------------------------

def rms_norm(x, w, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def bucket(rel, bidirectional, num_buckets, max_distance):
    base, n = 0, num_buckets
    if bidirectional:
        n = num_buckets // 2
        base = n if rel > 0 else 0
        distance = abs(rel)
    else:
        distance = -min(rel, 0)
    exact = n // 2
    if distance < exact:
        return base + distance
    f32 = np.float32
    v = f32(exact) + np.log(f32(distance) / f32(exact)) / np.log(f32(max_distance) / f32(exact)) * f32(n - exact)
    return base + int(min(v, f32(n - 1)))


def position_bias(table, q_len, k_len, offset, bidirectional, cfg):
    idx = [[bucket(j - (offset + i), bidirectional, cfg["relative_attention_num_buckets"],
                   cfg["relative_attention_max_distance"]) for j in range(k_len)] for i in range(q_len)]
    return table[torch.tensor(idx)].permute(2, 0, 1)


def attention(W, prefix, xq, xkv, mask, cfg):
    h, dk = cfg["num_heads"], cfg["d_kv"]

    def heads(x, name):
        y = x @ W[prefix + name + ".weight"].T
        return y.view(y.shape[0], -1, h, dk).transpose(1, 2)

    q, k, v = heads(xq, ".q"), heads(xkv, ".k"), heads(xkv, ".v")
    scores = q @ k.transpose(-1, -2)
    if mask is not None:
        scores = scores + mask
    out = torch.softmax(scores, dim=-1) @ v
    out = out.transpose(1, 2).reshape(xq.shape[0], -1, h * dk)
    return out @ W[prefix + ".o.weight"].T


def dense(W, prefix, x):
    gelu = torch.nn.functional.gelu(x @ W[prefix + ".wi_0.weight"].T)
    return (gelu * (x @ W[prefix + ".wi_1.weight"].T)) @ W[prefix + ".wo.weight"].T


def encode(W, cfg, ids):
    eps = cfg["layer_norm_epsilon"]
    x = W["shared.weight"][torch.tensor([ids])]
    bias = position_bias(W["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"],
                         len(ids), len(ids), 0, True, cfg)
    for i in range(cfg["num_layers"]):
        p = f"encoder.block.{i}.layer."
        y = rms_norm(x, W[p + "0.layer_norm.weight"], eps)
        x = x + attention(W, p + "0.SelfAttention", y, y, bias, cfg)
        x = x + dense(W, p + "1.DenseReluDense", rms_norm(x, W[p + "1.layer_norm.weight"], eps))
    return rms_norm(x, W["encoder.final_layer_norm.weight"], eps)


def decode_last(W, cfg, tokens, memory):
    """Logits of the last position, running the decoder over the whole sequence (no cache)."""
    eps, n = cfg["layer_norm_epsilon"], len(tokens)
    x = W["shared.weight"][torch.tensor([tokens])]
    bias = position_bias(W["decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"],
                         n, n, 0, False, cfg)
    causal = torch.triu(torch.full((n, n), -1e9), diagonal=1)
    mask = bias + causal
    for i in range(cfg["num_decoder_layers"]):
        p = f"decoder.block.{i}.layer."
        y = rms_norm(x, W[p + "0.layer_norm.weight"], eps)
        x = x + attention(W, p + "0.SelfAttention", y, y, mask, cfg)
        x = x + attention(W, p + "1.EncDecAttention", rms_norm(x, W[p + "1.layer_norm.weight"], eps),
                          memory, None, cfg)
        x = x + dense(W, p + "2.DenseReluDense", rms_norm(x, W[p + "2.layer_norm.weight"], eps))
    h = rms_norm(x, W["decoder.final_layer_norm.weight"], eps)[0, -1]
    if cfg["tie_word_embeddings"]:
        return (h * (cfg["d_model"] ** -0.5)) @ W["shared.weight"].T
    return h @ W["lm_head.weight"].T


def prompt_tokens(word):
    return [b + 3 for b in f"<{LANGUAGE}>: {word}".encode()] + [1]


def greedy(W, cfg, memory, max_length):
    tokens, out, margins = [cfg["decoder_start_token_id"]], [], []
    for _ in range(max_length):
        logits = decode_last(W, cfg, tokens, memory)
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t == cfg["eos_token_id"]:
            break
        out.append(t)
        tokens.append(t)
    return out, min(margins)


def make(outdir, name, tied, dtype, seed, endless=False):
    max_length = ENDLESS_MAX_LENGTH if endless else MAX_LENGTH
    for attempt in range(1000):
        gen = torch.Generator().manual_seed(seed * 1000 + attempt)
        cfg = config(tied, 1)
        # Smaller weights for bfloat16 keep its rounding from growing through the layers.
        W = random_weights(cfg, gen, 0.5 if dtype == torch.bfloat16 else 1.0)
        W = {k: v.to(dtype) for k, v in W.items()}
        Wf = {k: v.float() for k, v in W.items()}
        if not endless:
            # Let the end token be what the first word writes third, so that one word stops early.
            mem = encode(Wf, cfg, prompt_tokens(WORDS[0]))
            first, _ = greedy(Wf, dict(cfg, eos_token_id=-1), mem, 3)
            if len(set(first)) < 3:
                continue
            cfg["eos_token_id"] = first[2]
        results, ok = [], True
        with torch.no_grad():
            for w in WORDS:
                mem = encode(Wf, cfg, prompt_tokens(w))
                out, margin = greedy(Wf, cfg, mem, max_length)
                if margin <= 1e-3 or (endless and len(out) < max_length):
                    ok = False
                    break
                logits = decode_last(Wf, cfg, [cfg["decoder_start_token_id"]], mem)
                results.append((mem, logits, out))
        if ok:
            break
    else:
        raise RuntimeError("no stable draw for " + name)
    folder = os.path.join(outdir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    save_safetensors(os.path.join(folder, "model.safetensors"), W)
    ref = {}
    for i, (mem, logits, _) in enumerate(results):
        ref[f"encoder.{i}"] = mem.float()
        ref[f"logits.{i}"] = logits.float()
    save_safetensors(os.path.join(folder, "reference.safetensors"), ref)
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"words": WORDS, "language": LANGUAGE, "max_length": max_length,
                   "greedy": [r[2] for r in results]}, f)
    return folder, cfg, W


def broken(outdir, source, name, change_config=None, change_weights=None):
    folder = os.path.join(outdir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(source, "config.json")) as f:
        cfg = json.load(f)
    if change_config:
        change_config(cfg)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    W = dict(_weights[source])
    if change_weights:
        change_weights(W)
    save_safetensors(os.path.join(folder, "model.safetensors"), W)


if __name__ == "__main__":
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    _weights = {}
    for name, tied, dtype, seed, endless in (("tied_f32", True, torch.float32, 1, False),
                                              ("untied_f32", False, torch.float32, 2, False),
                                              ("tied_bf16", True, torch.bfloat16, 3, False),
                                              ("untied_bf16", False, torch.bfloat16, 4, False),
                                              ("endless", False, torch.float32, 5, True)):
        folder, cfg, W = make(out, name, tied, dtype, seed, endless)
        _weights[folder] = W
    good = os.path.join(out, "untied_f32")
    d = 16
    broken(out, good, "stray_weight",
           change_weights=lambda W: W.update({"encoder.embed_tokens.weight": torch.zeros(262, d)}))
    broken(out, good, "missing_key", change_config=lambda c: c.pop("d_kv"))
    broken(out, good, "missing_weight",
           change_weights=lambda W: W.pop("decoder.block.1.layer.2.DenseReluDense.wo.weight"))
    broken(out, good, "wrong_shape",
           change_weights=lambda W: W.update({"encoder.block.0.layer.0.SelfAttention.q.weight": torch.zeros(16, 8)}))
