# Reference Fish Speech S2 network in plain torch (float64), written from the voice's equations:
# the prompt embedding (codebook sums on semantic columns only, scaled by 1/sqrt(n + 1)), float32
# RMS norms with per-head q/k norms before an interleaved-pair rotation on bfloat16 tables,
# grouped-query causal attention, the SwiGLU feed-forward, logits through the transposed text
# embedding, and the fast codebook transformer. It writes reduced model folders in the
# checkpoint layouts (keys under "model.", or under "text_model.model." and "audio_decoder.",
# split over two shards; two variants with MLX affine-quantized linear layers, one with a
# per-layer table and one under "quantization_config") and the expected outputs.
#
#   fish_speech_reference.py OUTDIR
import json
import math
import os
import sys

import numpy as np

import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import regex  # noqa: E402
import speech_reference_io as sio  # noqa: E402
import fish_s1_reference as fr  # noqa: E402
import make_bpe_tokenizer as bpe  # noqa: E402
import mlx_quant  # noqa: E402

sio.CODES[np.dtype("uint32")] = "U32"

bpe.re = regex  # the synthesized pre-tokenizer pattern uses Unicode classes

OUT = None  # the output folder, set when run as a script
CODES = 4096
NCB = 10
SEM_START = 300
VOCAB = 4400


def section(model_type, vocab, layers, dim, max_seq, qk_norm, tie):
    return {"model_type": model_type, "vocab_size": vocab, "n_layer": layers, "n_head": 4, "dim": dim,
            "intermediate_size": 2 * dim, "n_local_heads": 2, "head_dim": 16, "rope_base": 10000.0,
            "norm_eps": 1e-6, "max_seq_len": max_seq, "dropout": 0.0, "tie_word_embeddings": tie,
            "attention_qkv_bias": False, "attention_o_bias": False, "attention_qk_norm": qk_norm,
            "use_gradient_checkpointing": False, "initializer_range": 0.02}


def config(fast_dim):
    audio = section("fish_qwen3_audio_decoder", CODES, 2, fast_dim, 11, False, False)
    audio.update({"text_dim": 64, "num_codebooks": NCB})
    return {"model_type": "fish_qwen3_omni", "dtype": "float32", "pad_token_id": 4397, "eos_token_id": 4398,
            "audio_pad_token_id": 4399, "semantic_start_token_id": SEM_START,
            "semantic_end_token_id": SEM_START + CODES - 1, "sample_rate": 44100,
            "text_config": section("fish_qwen3", VOCAB, 2, 64, 160, True, True),
            "audio_decoder_config": audio, **CODEC}


# The codec beside the model: the published strides and frame at narrow widths, with the
# voice's ten codebooks of 4096 codes. Its keys share config.json with the voice's.
CODEC = dict(fr.RELEASE_STRIDES, n_codebooks=9, codebook_size=4096, semantic_codebook_size=4096,
             codebook_dim=4)


VARIANTS = {"fish": config(64), "fish_split": config(32),
            "fish_quantized": dict(config(64), quantization={
                "group_size": 32, "bits": 4, "model.layers.1.feed_forward.w2": {"group_size": 64, "bits": 8}}),
            "fish_quantization_config": dict(config(64), quantization_config={"group_size": 64, "bits": 8})}


def quantize_linears(W, cfg):
    """MLX affine quantization of every linear layer (embeddings stay dense): the stored tensors
    and the dequantized copy the expected outputs use."""
    table = cfg.get("quantization") or cfg.get("quantization_config")
    if table is None:
        return W, W
    stored, deq = dict(W), dict(W)
    for k in W:
        name = k[:-len(".weight")]
        if not k.endswith(".weight") or W[k].dim() != 2 or "embeddings" in k:
            continue
        spec = table.get("model." + name, table)
        g, b = spec["group_size"], spec["bits"]
        wq, sc, bi = mlx_quant.quantize(W[k].numpy().astype(np.float32), g, b)
        stored[k] = wq  # packed uint32 words
        stored[name + ".scales"] = torch.from_numpy(sc.astype(np.float32))
        stored[name + ".biases"] = torch.from_numpy(bi.astype(np.float32))
        deq[k] = torch.from_numpy(mlx_quant.dequantize(wq, sc, bi, g, b).astype(np.float64))
    return stored, deq
CHAT = {"<|im_start|>": 296, "<|im_end|>": 297, "<|voice|>": 298, "<|text|>": 299,
        "<|endoftext|>": 4396, "<|pad|>": 4397, "<|interleave|>": 4398, "<|speaker:0|>": 4399}
TEXT = "Hello there, fish."


def tokenizer_parts():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    added = [{"id": i, "content": t, "special": True} for t, i in CHAT.items()]
    added += [{"id": SEM_START + c, "content": "<|semantic:%d|>" % c, "special": True} for c in range(CODES)]
    added.sort(key=lambda t: t["id"])
    return vocab, merges, added


def plain_tokenizer(vocab, merges, added):
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": [a + " " + b for a, b in merges]}}


def synthesized_tokenizer(vocab, merges, added):
    """What the loader writes from vocab.json and merges.txt."""
    data = plain_tokenizer(vocab, merges, added)
    data["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": bpe.UNICODE_SPLIT_PATTERN}, "behavior": "Isolated", "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    return data


def conversation_ids(ref, text):
    """Row 0 of the prompt grid: the plain system message, the user chunk, the open voice turn."""
    enc = ref.encode
    return (enc("<|im_start|>system\n") + enc("convert the provided text to speech") + enc("<|im_end|>\n")
            + enc("<|im_start|>user\n") + enc(text) + enc("<|im_end|>\n")
            + enc("<|im_start|>assistant\n<|voice|>"))


def greedy(W, cfg, ids, max_frames):
    """Frames at temperature 0: the best open token (semantic ids and the end marker), then the
    best code of each further codebook. None when a choice is close or a token repeats (the
    voice then draws its alternative sample)."""
    grid = torch.zeros(1, 1 + NCB, len(ids), dtype=torch.long)
    grid[0, 0] = torch.tensor(ids)
    frames, window = [], []
    for _ in range(max_frames):
        _, logits, hidden = slow(W, cfg, grid)
        last = logits[0, -1].clone()
        keep = torch.zeros_like(last, dtype=torch.bool)
        keep[SEM_START:SEM_START + CODES] = True
        keep[CHAT["<|im_end|>"]] = True
        last = torch.where(keep, last, last - 1e9)
        top = torch.topk(last, 2).values
        if top[0] - top[1] <= 1e-3:
            return None
        t = int(torch.argmax(last))
        if t == CHAT["<|im_end|>"] or t in window:
            return None
        window.append(t)
        codes = [t - SEM_START]
        # The slow hidden state takes the first fast position, then codebook 0's embedding.
        x = torch.cat([hidden[:, -1:], W["fast_embeddings.weight"][codes[0]].reshape(1, 1, -1)], 1)
        for i in range(1, NCB):
            fl = fast(W, cfg, x)[0, -1]
            top = torch.topk(fl, 2).values
            if top[0] - top[1] <= 1e-3:
                return None
            codes.append(int(torch.argmax(fl)))
            x = torch.cat([x, W["fast_embeddings.weight"][codes[-1]].reshape(1, 1, -1)], 1)
        frames.append(codes)
        column = torch.tensor([t] + codes).reshape(1, 1 + NCB, 1)
        grid = torch.cat([grid, column], 2)
    return torch.tensor(frames).T


def load_weights(folder):
    """The float weights of a folder whose keys sit under "model." (the plain layout)."""
    W = {}
    for f in sorted(os.listdir(folder)):
        if f.startswith("model-"):
            for k, v in sio.load_safetensors(os.path.join(folder, f)).items():
                W[k[len("model."):]] = torch.tensor(v, dtype=torch.float64)
    return W


def frames_with_alternatives(W, cfg, ids, chosen, top_k, max_frames):
    """Frames at temperature 0 as the voice makes them: the best open token, unless it is a
    semantic token among the last ten chosen, when the voice's alternative draw (temperature 1,
    top-p 0.9, top-k top_k) takes its place. The draw itself is the voice's: `chosen` holds the
    voice's chosen tokens, and each one it took in place of the best is checked to lie in the
    set that draw keeps. Returns the frames, the number of replaced steps and whether every
    replacement was allowed."""
    grid = torch.zeros(1, 1 + NCB, len(ids), dtype=torch.long)
    grid[0, 0] = torch.tensor(ids)
    frames, window, replaced, allowed = [], [], 0, True
    for step in range(max_frames):
        _, logits, hidden = slow(W, cfg, grid)
        last = logits[0, -1].clone()
        keep = torch.zeros_like(last, dtype=torch.bool)
        keep[SEM_START:SEM_START + CODES] = True
        keep[CHAT["<|im_end|>"]] = True
        last = torch.where(keep, last, last - 1e9)
        t = int(torch.argmax(last))
        if SEM_START <= t < SEM_START + CODES and t in window:
            if step >= len(chosen):
                break
            t, replaced = chosen[step], replaced + 1
            order = torch.argsort(-last)
            running = torch.cumsum(torch.softmax(last[order], -1), -1)
            rank = torch.arange(len(last))
            kept = order[~(((running > 0.9) | (rank >= top_k)) & (rank > 0))]
            allowed = allowed and t in kept.tolist()
        if t == CHAT["<|im_end|>"]:
            break
        window = (window + [t])[-10:]
        codes = [min(max(t - SEM_START, 0), CODES - 1)]
        x = torch.cat([hidden[:, -1:], W["fast_embeddings.weight"][codes[0]].reshape(1, 1, -1)], 1)
        for i in range(1, NCB):
            codes.append(int(torch.argmax(fast(W, cfg, x)[0, -1])))
            x = torch.cat([x, W["fast_embeddings.weight"][codes[-1]].reshape(1, 1, -1)], 1)
        frames.append(codes)
        grid = torch.cat([grid, torch.tensor([t] + codes).reshape(1, 1 + NCB, 1)], 2)
    return torch.tensor(frames, dtype=torch.int32).T, replaced, allowed


def plain_ids():
    """The conversation ids of the plain folder's tokenizer for TEXT."""
    vocab, merges, added = tokenizer_parts()
    return conversation_ids(bpe.Reference(plain_tokenizer(vocab, merges, added)), TEXT)


def bf16(a):
    return a.to(torch.float32).to(torch.bfloat16).to(torch.float64)


def rms(x, w, eps):
    f = x.to(torch.float32).to(torch.float64)
    return f / torch.sqrt((f * f).mean(-1, keepdim=True) + eps) * w


def tables(length, d, base):
    exponent = torch.arange(0, d, 2, dtype=torch.float32) / d
    inv = 1.0 / torch.pow(torch.tensor(base, dtype=torch.float32), exponent)
    ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
    return bf16(torch.cos(ang)), bf16(torch.sin(ang))


def rotate(x, cos, sin):
    # x [B, H, L, D]: pairs (x[2j], x[2j + 1]) turned by the rows 0 ... L − 1
    L, D = x.shape[2], x.shape[3]
    c, s = cos[:L].reshape(1, 1, L, D // 2), sin[:L].reshape(1, 1, L, D // 2)
    a, b = x[..., 0::2], x[..., 1::2]
    return torch.stack([a * c - b * s, b * c + a * s], -1).reshape(x.shape)


def block(W, p, x, sec, table_len):
    B, L, _ = x.shape
    H, KV, hd, eps = sec["n_head"], sec["n_local_heads"] or sec["n_head"], sec["head_dim"], sec["norm_eps"]
    n = rms(x, W[p + ".attention_norm.weight"], eps)
    y = n @ W[p + ".attention.wqkv.weight"].T
    q = y[..., :H * hd].reshape(B, L, H, hd).transpose(1, 2)
    k = y[..., H * hd:(H + KV) * hd].reshape(B, L, KV, hd).transpose(1, 2)
    v = y[..., (H + KV) * hd:].reshape(B, L, KV, hd).transpose(1, 2)
    if sec["attention_qk_norm"]:
        q = rms(q, W[p + ".attention.q_norm.weight"], eps)
        k = rms(k, W[p + ".attention.k_norm.weight"], eps)
    cos, sin = tables(table_len, hd, sec["rope_base"])
    q, k = rotate(q, cos, sin), rotate(k, cos, sin)
    k, v = k.repeat_interleave(H // KV, 1), v.repeat_interleave(H // KV, 1)
    s = q @ k.transpose(-1, -2) * hd ** -0.5
    s = s.masked_fill(torch.triu(torch.ones(L, L, dtype=torch.bool), 1), float("-inf"))
    o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, L, H * hd)
    h = x + o @ W[p + ".attention.wo.weight"].T
    f = rms(h, W[p + ".ffn_norm.weight"], eps)
    g = F.silu(f @ W[p + ".feed_forward.w1.weight"].T) * (f @ W[p + ".feed_forward.w3.weight"].T)
    return h + g @ W[p + ".feed_forward.w2.weight"].T


def embed(W, cfg, grid):
    tokens = grid[:, 0]
    s = torch.zeros(grid.shape[0], grid.shape[2], cfg["text_config"]["dim"])
    for i in range(NCB):
        s = s + W["codebook_embeddings.weight"][grid[:, 1 + i] + i * CODES]
    mask = ((tokens >= cfg["semantic_start_token_id"]) & (tokens <= cfg["semantic_end_token_id"]))[..., None]
    t = W["embeddings.weight"][tokens]
    u = t + torch.where(mask, s, torch.zeros_like(s))
    return torch.where(mask, u / math.sqrt(NCB + 1), t)


def slow(W, cfg, grid):
    text = cfg["text_config"]
    x = embed(W, cfg, grid)
    h = x
    for i in range(text["n_layer"]):
        h = block(W, f"layers.{i}", h, text, text["max_seq_len"])
    n = rms(h, W["norm.weight"], text["norm_eps"])
    hidden = n @ W["fast_project_in.weight"].T if "fast_project_in.weight" in W else n
    return x, n @ W["embeddings.weight"].T, hidden


def fast(W, cfg, x):
    audio = cfg["audio_decoder_config"]
    h = x
    for i in range(audio["n_layer"]):
        h = block(W, f"fast_layers.{i}", h, audio, NCB)
    return rms(h, W["fast_norm.weight"], audio["norm_eps"]) @ W["fast_output.weight"].T


def weights(cfg, g):
    W = {}

    def rnd(*shape, scale):
        return torch.randn(*shape, generator=g) * scale

    def blocks(prefix, sec):
        d, H, KV, hd, ff = sec["dim"], sec["n_head"], sec["n_local_heads"] or sec["n_head"], sec["head_dim"], \
            sec["intermediate_size"]
        for i in range(sec["n_layer"]):
            p = f"{prefix}.{i}"
            W[p + ".attention.wqkv.weight"] = rnd((H + 2 * KV) * hd, d, scale=0.15)
            W[p + ".attention.wo.weight"] = rnd(d, H * hd, scale=0.15)
            if sec["attention_qk_norm"]:
                W[p + ".attention.q_norm.weight"] = 1 + 0.1 * torch.randn(hd, generator=g)
                W[p + ".attention.k_norm.weight"] = 1 + 0.1 * torch.randn(hd, generator=g)
            W[p + ".feed_forward.w1.weight"] = rnd(ff, d, scale=0.15)
            W[p + ".feed_forward.w2.weight"] = rnd(d, ff, scale=0.15)
            W[p + ".feed_forward.w3.weight"] = rnd(ff, d, scale=0.15)
            W[p + ".attention_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=g)
            W[p + ".ffn_norm.weight"] = 1 + 0.1 * torch.randn(d, generator=g)

    text, audio = cfg["text_config"], cfg["audio_decoder_config"]
    W["embeddings.weight"] = rnd(VOCAB, text["dim"], scale=0.5)
    W["codebook_embeddings.weight"] = rnd(CODES * NCB, text["dim"], scale=0.3)
    blocks("layers", text)
    W["norm.weight"] = 1 + 0.1 * torch.randn(text["dim"], generator=g)
    if audio["dim"] != text["dim"]:
        W["fast_project_in.weight"] = rnd(audio["dim"], text["dim"], scale=0.15)
    W["fast_embeddings.weight"] = rnd(CODES, audio["dim"], scale=0.5)
    blocks("fast_layers", audio)
    W["fast_norm.weight"] = 1 + 0.1 * torch.randn(audio["dim"], generator=g)
    W["fast_output.weight"] = rnd(CODES, audio["dim"], scale=0.3)
    return W


def checkpoint_keys(W, split):
    """The tensors under the published prefixes, in two shards."""
    out = {}
    for k, v in W.items():
        if not split:
            out["model." + k] = v
        elif k == "codebook_embeddings.weight":
            out["audio_decoder." + k] = v
        elif k.startswith("fast_"):
            out["audio_decoder." + k[len("fast_"):]] = v
        else:
            out["text_model.model." + k] = v
    names = sorted(out)
    half = len(names) // 2
    return {n: out[n] for n in names[:half]}, {n: out[n] for n in names[half:]}


def write(name, cfg, seed):
    while not write_once(name, cfg, seed):
        seed += 1000


def write_once(name, cfg, seed):
    g = torch.Generator().manual_seed(seed)
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    stored, W = quantize_linears(weights(cfg, g), cfg)
    vocab, merges, added = tokenizer_parts()
    split = name == "fish_split"
    data = (synthesized_tokenizer if split else plain_tokenizer)(vocab, merges, added)
    ids = conversation_ids(bpe.Reference(data), TEXT)
    frames = greedy(W, cfg, ids, 3)
    if frames is None:
        return False
    cg = torch.Generator().manual_seed(seed + 1)
    p = fr.make_params(CODEC, cg)
    fr.write_safetensors(os.path.join(folder, "codec.safetensors"), p)
    latent = (fr.from_codes(frames[None, :1], p, "quantizer.semantic_quantizer")
              + fr.from_codes(frames[None, 1:], p, "quantizer.quantizer"))
    frame = int(np.prod(CODEC["encoder_rates"])) * int(np.prod(CODEC["downsample_factor"]))
    waveform = fr.decoder(fr.upsample(latent, p, CODEC), p, CODEC)[0, 0, :frames.shape[1] * frame]
    if split:
        with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
            json.dump(vocab, f, ensure_ascii=False)
        with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
            f.write("#version: 0.2\n" + "".join(a + " " + b + "\n" for a, b in merges))
        decoder_entries = {str(t["id"]): {"content": t["content"], "special": True, "lstrip": False,
                                         "rstrip": False, "normalized": False, "single_word": False}
                           for t in added}
        with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
            json.dump({"tokenizer_class": "Qwen3Tokenizer", "added_tokens_decoder": decoder_entries}, f)
    else:
        with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(data, f, ensure_ascii=False)
        with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
            json.dump({"tokenizer_class": "Qwen2Tokenizer"}, f)
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump({"text": TEXT, "prompt_ids": ids}, f)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    first, second = checkpoint_keys(stored, name == "fish_split")
    sio.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
    sio.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second)
    T = 9
    grid = torch.randint(0, CODES, (1, 1 + NCB, T), generator=g)
    ids = torch.randint(0, SEM_START, (T,), generator=g)
    ids[[2, 4, 5, 7]] = torch.tensor([SEM_START, SEM_START + CODES - 1, SEM_START + 17, SEM_START + 4000])
    ids[6] = SEM_START + CODES  # one past the range: a text token whatever its code rows hold
    grid[0, 0] = ids
    x, logits, hidden = slow(W, cfg, grid)
    codes = torch.randint(0, CODES, (NCB - 1,), generator=g)
    fast_in = torch.cat([hidden[:, -1:]] + [W["fast_embeddings.weight"][c].reshape(1, 1, -1) for c in codes], 1)
    E = {"grid": grid.to(torch.int32), "embedding": x, "logits": logits, "hidden": hidden,
         "fast_codes": codes.to(torch.int32), "fast_logits": fast(W, cfg, fast_in)[0],
         "frames": frames.to(torch.int32), "waveform": waveform}
    sio.save_safetensors(os.path.join(folder, "expected.safetensors"), E)
    return True


if __name__ == "__main__":
    OUT = sys.argv[1]
    for i, (name, cfg) in enumerate(VARIANTS.items()):
        write(name, cfg, 200 + i)
