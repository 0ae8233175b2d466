# Writes small random-weight BART fallback networks ("us_bart_config.json" and
# "us_bart.safetensors") with the outputs of a plain torch forward written from the network's
# equations: encoder states, first-step logits and greedy outputs of a few words.
#
#   python3 bart_reference.py OUTDIR
import json
import os
import shutil
import struct
import sys
import unicodedata

import torch

torch.set_num_threads(1)

GRAPHEMES = "\u2070\u00b9\u00b2\u00b3abcdefgrtxa"  # four placeholders, letters, "a" twice
PHONEMES = "\u2070\u00b9\u00b2\u00b3\u02c8\u00e6bk\u0259st\u0279\u026a\u014bAOz"
VOCAB = 20
BOS, EOS = 1, 2
WORDS = ["cat", "caf\u00e9", "", "x?z"]
LIMIT = 50


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        data = tensors[name].contiguous().numpy().tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(blobs))


def config(eos):
    return {
        "activation_dropout": 0.0, "activation_function": "gelu", "architectures": ["BartForConditionalGeneration"],
        "attention_dropout": 0.0, "bos_token_id": BOS, "classifier_dropout": 0.0, "d_model": 16,
        "decoder_attention_heads": 2, "decoder_ffn_dim": 32, "decoder_layerdrop": 0.0, "decoder_layers": 2,
        "decoder_start_token_id": BOS, "dropout": 0.1, "encoder_attention_heads": 4, "encoder_ffn_dim": 24,
        "encoder_layerdrop": 0.0, "encoder_layers": 2, "eos_token_id": eos, "forced_eos_token_id": eos,
        "grapheme_chars": GRAPHEMES, "id2label": {"0": "LABEL_0"}, "init_std": 0.02, "is_encoder_decoder": True,
        "label2id": {"LABEL_0": 0}, "max_position_embeddings": 64, "model_type": "bart", "num_hidden_layers": 2,
        "pad_token_id": 0, "phoneme_chars": PHONEMES, "scale_embedding": False, "torch_dtype": "float32",
        "transformers_version": "4.40.0", "use_cache": True, "vocab_size": VOCAB,
    }


def random_weights(cfg, gen, biases):
    d = cfg["d_model"]

    def normal(*shape, std=0.5):
        return torch.randn(*shape, generator=gen) * std

    W = {"model.shared.weight": normal(VOCAB, d, std=1.0),
         "model.encoder.embed_positions.weight": normal(cfg["max_position_embeddings"] + 2, d),
         "model.decoder.embed_positions.weight": normal(cfg["max_position_embeddings"] + 2, d),
         "final_logits_bias": normal(1, VOCAB)}
    for stack in ("encoder", "decoder"):
        W[f"model.{stack}.layernorm_embedding.weight"] = 1 + normal(d, std=0.2)
        W[f"model.{stack}.layernorm_embedding.bias"] = normal(d, std=0.1)
        ffn = cfg[f"{stack}_ffn_dim"]
        for i in range(cfg[f"{stack}_layers"]):
            p = f"model.{stack}.layers.{i}"
            attns = ["self_attn"] + (["encoder_attn"] if stack == "decoder" else [])
            for a in attns:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    W[f"{p}.{a}.{proj}.weight"] = normal(d, d)
                    if biases:
                        W[f"{p}.{a}.{proj}.bias"] = normal(d, std=0.1)
                W[f"{p}.{a}_layer_norm.weight"] = 1 + normal(d, std=0.1)
                W[f"{p}.{a}_layer_norm.bias"] = normal(d, std=0.1)
            W[f"{p}.fc1.weight"] = normal(ffn, d)
            W[f"{p}.fc2.weight"] = normal(d, ffn)
            if biases:
                W[f"{p}.fc1.bias"] = normal(ffn, std=0.1)
                W[f"{p}.fc2.bias"] = normal(d, std=0.1)
            W[f"{p}.final_layer_norm.weight"] = 1 + normal(d, std=0.1)
            W[f"{p}.final_layer_norm.bias"] = normal(d, std=0.1)
    W["model.unused.extra"] = torch.zeros(3)  # arrays that no name reaches are ignored
    return W


# --- the network, from its equations ---------------------------------------------------------

def layer_norm(x, W, name):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * W[name + ".weight"] + W[name + ".bias"]


def linear(x, W, name):
    y = x @ W[name + ".weight"].T
    return y + W[name + ".bias"] if name + ".bias" in W else y


def attention(W, prefix, x, kv, heads, mask):
    b, l, d = x.shape
    hd = d // heads
    q = linear(x, W, prefix + ".q_proj").view(b, l, heads, hd).transpose(1, 2)
    k = linear(kv, W, prefix + ".k_proj").view(b, -1, heads, hd).transpose(1, 2)
    v = linear(kv, W, prefix + ".v_proj").view(b, -1, heads, hd).transpose(1, 2)
    scores = (q @ k.transpose(-1, -2)) * torch.tensor(1.0 / (hd ** 0.5), dtype=torch.float32)
    if mask is not None:
        scores = scores + mask
    out = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(b, l, d)
    return linear(out, W, prefix + ".out_proj")


def ffn(W, p, h):
    return linear(torch.nn.functional.gelu(linear(h, W, p + ".fc1")), W, p + ".fc2")


def encode(W, cfg, tokens):
    x = torch.tensor([tokens])
    h = W["model.shared.weight"][x] + W["model.encoder.embed_positions.weight"][torch.arange(len(tokens)) + 2]
    h = layer_norm(h, W, "model.encoder.layernorm_embedding")
    for i in range(cfg["encoder_layers"]):
        p = f"model.encoder.layers.{i}"
        h = layer_norm(h + attention(W, p + ".self_attn", h, h, cfg["encoder_attention_heads"], None), W, p + ".self_attn_layer_norm")
        h = layer_norm(h + ffn(W, p, h), W, p + ".final_layer_norm")
    return h


def decode(W, cfg, tokens, memory):
    m = len(tokens)
    y = torch.tensor([tokens])
    h = W["model.shared.weight"][y] + W["model.decoder.embed_positions.weight"][torch.arange(m) + 2]
    h = layer_norm(h, W, "model.decoder.layernorm_embedding")
    mask = torch.triu(torch.full((m, m), -1e9), diagonal=1)
    heads = cfg["decoder_attention_heads"]
    for i in range(cfg["decoder_layers"]):
        p = f"model.decoder.layers.{i}"
        h = layer_norm(h + attention(W, p + ".self_attn", h, h, heads, mask), W, p + ".self_attn_layer_norm")
        h = layer_norm(h + attention(W, p + ".encoder_attn", h, memory, heads, None), W, p + ".encoder_attn_layer_norm")
        h = layer_norm(h + ffn(W, p, h), W, p + ".final_layer_norm")
    return h @ W["model.shared.weight"].T + W["final_logits_bias"]


def grapheme_tokens(word):
    table = {}
    for i, c in enumerate(GRAPHEMES):
        table[c] = i
    folded = unicodedata.normalize("NFC", "".join(c for c in unicodedata.normalize("NFD", word)
                                                   if unicodedata.category(c) != "Mn"))
    return [BOS] + [table.get(c, 3) for c in folded] + [cfg_eos[0]]


def generate(W, cfg, tokens, limit):
    memory = encode(W, cfg, tokens)
    dec, out, margins = [BOS], [], []
    for _ in range(limit - 1):
        logits = decode(W, cfg, dec, memory)[0, -1]
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t == cfg["eos_token_id"]:
            return out, min(margins), False
        out.append(t)
        dec.append(t)
    return out + [cfg["eos_token_id"]], min(margins), True


def phonemes(tokens):
    return "".join(PHONEMES[t] for t in tokens if t > 3 and t < len(PHONEMES))


cfg_eos = [EOS]


def make(out, name, seed, biases, endless, first_attempt=0):
    cfg = config(EOS)
    for attempt in range(first_attempt, 200):
        gen = torch.Generator().manual_seed(seed * 1000 + attempt)
        W = random_weights(cfg, gen, biases)
        # Lean the end token's bias so that words stop (or, for the endless network, never do).
        W["final_logits_bias"][0, EOS] += -4.0 if endless else 1.0
        results, ok = [], True
        with torch.no_grad():
            for w in WORDS:
                tokens = grapheme_tokens(w)
                o, margin, limited = generate(W, cfg, tokens, LIMIT)
                if margin <= 1e-3 or (endless and not limited):
                    ok = False
                    break
                mem = encode(W, cfg, tokens)
                results.append((tokens, mem, decode(W, cfg, [BOS], mem)[0, -1], o, limited))
        if ok and (endless or any(not r[4] and len(r[3]) >= 2 for r in results)):
            break
    else:
        raise RuntimeError("no stable draw for " + name)
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "us_bart_config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False)
    save_safetensors(os.path.join(folder, "us_bart.safetensors"), W)
    ref = {}
    for i, (_, mem, logits, _, _) in enumerate(results):
        ref[f"encoder.{i}"] = mem
        ref[f"logits.{i}"] = logits
    save_safetensors(os.path.join(folder, "reference.safetensors"), ref)
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"words": WORDS, "tokens": [r[0] for r in results], "generated": [r[3] for r in results],
                   "phonemes": [phonemes(r[3]) for r in results]}, f, ensure_ascii=False)
    return folder, cfg, W


if __name__ == "__main__":
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    # The first attempts that pass the checks, found once, so that the script runs quickly.
    folder, cfg, W = make(out, "bart", 1, True, False, first_attempt=40)
    make(out, "bart_nobias", 2, False, False, first_attempt=34)
    make(out, "bart_endless", 3, True, True)

    def broken(name, cfg_change=None, weights_change=None, weights=True):
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        c = dict(cfg)
        if cfg_change:
            cfg_change(c)
        with open(os.path.join(d, "us_bart_config.json"), "w") as f:
            json.dump(c, f, ensure_ascii=False)
        if weights:
            w = dict(W)
            if weights_change:
                weights_change(w)
            save_safetensors(os.path.join(d, "us_bart.safetensors"), w)

    broken("bart_missing_key", cfg_change=lambda c: c.pop("label2id"))
    broken("bart_wrong_type", cfg_change=lambda c: c.update({"d_model": "sixteen"}))
    broken("bart_no_weights", weights=False)
    broken("bart_missing_array", weights_change=lambda w: w.pop("model.decoder.layers.1.fc1.weight"))
    broken("bart_missing_bias", weights_change=lambda w: w.pop("final_logits_bias"))
    broken("bart_odd_heads", cfg_change=lambda c: c.update({"decoder_attention_heads": 3}))
    broken("bart_short_positions",
           weights_change=lambda w: w.update({"model.decoder.embed_positions.weight": torch.zeros(20, 16)}))
