#!/usr/bin/env python3
"""Random-weight Ming recogniser folders, and what a plain-torch reference gives for them.

The backbone and Whisper encoder reference is the one of make_ming_fixtures.py (run here with the
delta rule and the experts vectorised). On top of it, written from the recogniser's equations:
the Whisper log-mel front end in numpy float64, the audio projector (strided convolution, GELU,
linear, unit rows), the prompt with its audio placeholders, the splice of audio rows into the
token embeddings, and greedy decoding with the repeated-n-gram ban, recomputing the whole
sequence at every step (what a cache computes incrementally).

Usage: make_ming_asr_fixtures.py OUT. Writes into OUT:
  plain/       checkpoint names and layouts, two shards named by an index, an extra shard the index
               does not name, and tensors the loader drops (vision tower, other projector, a layer
               beyond the configured count, rotary tables)
  q4/          one shard, backbone projections and experts quantized to 4 bits
  tokenizer_pad/   tokenizer files whose "<|audio_pad|>" is the audio token
  tokenizer_none/  tokenizer files where no placeholder is the audio token
  expected.safetensors, expected.json
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import make_bpe_tokenizer as bpe  # noqa: E402
import make_ming_fixtures as mb  # noqa: E402  (backbone, Whisper encoder reference and weights)
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer, affine quantization)
import make_qwen3asr_fixtures as q3  # noqa: E402  (byte-level BPE reference)

D, A_D, MELS, E = mb.D, mb.A_D, mb.MELS, mb.E
SR, CHUNK, MAX_TOKENS = 16000, 200, 12
INSTRUCTION = ("Please recognize the language of this speech and transcribe it, placing a `\t` between the "
               "identified language and the transcribe.")
BASE, V, AUDIO_ID, CONFIG_EOS = 296, 320, 300, 310
MARKERS = {"<audio>": 296, "</audio>": 297, "<|audio_start|>": 298, "<|audio_end|>": 299, "<audioPatch>": 300,
           "<|audio_pad|>": 301, "<|role_end|>": 302, "<|endoftext|>": 303}
STOP = {CONFIG_EOS, MARKERS["<|endoftext|>"], MARKERS["<|role_end|>"]}


# ---------------------------------------------------------------- vectorised pieces

def gated_delta(q, k, v, g, beta, S):
    B, T, Hh, Dd = q.shape
    S = S.clone()
    ys = []
    for t in range(T):
        S = S * g[:, t][:, :, None, :]
        m = (S @ k[:, t][..., None])[..., 0]
        d = (v[:, t] - m) * beta[:, t][..., None]
        S = S + d[..., :, None] * k[:, t][..., None, :]
        ys.append((S @ q[:, t][..., None])[..., 0])
    return torch.stack(ys, 1), S


def switch_mlp(w, p, x, idx, limit):
    up = w[p + "switch_mlp.up_proj.weight"][idx]        # [B, T, k, MOE, D]
    gate = w[p + "switch_mlp.gate_proj.weight"][idx]
    down = w[p + "switch_mlp.down_proj.weight"][idx]    # [B, T, k, D, MOE]
    xe = x[:, :, None, :, None]
    a = mb.swiglu((up @ xe)[..., 0], (gate @ xe)[..., 0], limit)
    return (down @ a[..., None])[..., 0]


mb.gated_delta = gated_delta
mb.switch_mlp = switch_mlp


# ---------------------------------------------------------------- tokenizer

def tokenizer_files(ids=MARKERS):
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    assert len(vocab) == BASE
    added = [{"id": i, "content": m, "special": True, "lstrip": False, "rstrip": False, "normalized": False,
              "single_word": False} for m, i in sorted(ids.items(), key=lambda kv: kv[1])]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": [a + " " + b for a, b in merges]}}
    return data, {"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": "<|endoftext|>"}


# ---------------------------------------------------------------- front end (numpy float64)

def log_mel(samples):
    n_fft, hop = 400, 160
    x = np.asarray(samples, dtype=np.float64)
    x = np.pad(x, (200, 200), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    frames = 1 + (len(x) - n_fft) // hop
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2
    power = power[:-1]
    q3.SR = SR
    mel = power @ q3.mel_filters_slaney(n_fft, MELS)
    mel = np.log10(np.maximum(mel, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0  # [frames, MELS]


def recording(seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    x = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1250 * t + 0.4) * np.sin(2 * np.pi * 3 * t)
    return (x + 0.05 * rng.standard_normal(len(t))).astype(np.float32)


# ---------------------------------------------------------------- weights

def weights(g):
    w = mb.backbone_weights(g, mb.Q_RANK, "head_wise")
    w["proj.conv.weight"] = mb.draw(g, D, 3, A_D, scale=(3 * A_D) ** -0.5)  # [out, K, in]
    w["proj.conv.bias"] = mb.draw(g, D, scale=0.1)
    w["proj.linear.weight"] = mb.draw(g, D, D)
    w["proj.linear.bias"] = mb.draw(g, D, scale=0.1)
    head = mb.draw(g, V, D, scale=1.0)
    plain = {bpe.UNBYTES[c] for c in bpe.BYTES.values() if 0x20 <= bpe.UNBYTES[c] < 0x7F}
    keep = plain | set(range(256, BASE))
    for i in range(V):
        if i not in keep:
            head[i] *= 0.05
    w["lm_head.weight"] = head
    return {k: v.to(torch.float32).to(torch.float64) for k, v in w.items()}


CHECKPOINT_RENAMES = [("audio.embed_positions.weight", "audio.positional_embedding"), ("audio.layers.", "audio.blocks."),
                      ("audio.layer_norm.", "audio.ln_post."), (".self_attn.q_proj.", ".attn.query."),
                      (".self_attn.k_proj.", ".attn.key."), (".self_attn.v_proj.", ".attn.value."),
                      (".self_attn.out_proj.", ".attn.out."), (".self_attn_layer_norm.", ".attn_ln."),
                      (".final_layer_norm.", ".mlp_ln."), (".fc1.", ".mlp.0."), (".fc2.", ".mlp.2.")]


def checkpoint(w):
    """Module-layout weights -> the names and layouts of a published checkpoint."""
    out = {}
    for k, v in w.items():
        if k.startswith("proj."):
            n = {"proj.conv.weight": "linear_proj_audio.0.weight", "proj.conv.bias": "linear_proj_audio.0.bias",
                 "proj.linear.weight": "linear_proj_audio.1.weight", "proj.linear.bias": "linear_proj_audio.1.bias"}[k]
            out[n] = v.permute(0, 2, 1).contiguous() if v.dim() == 3 else v
            continue
        if k == "lm_head.weight":
            out[k] = v
            continue
        n = "model." + k
        if k.startswith("audio."):
            for a, b in CHECKPOINT_RENAMES:
                n = n.replace(a, b)
            if ".conv" in k and k.endswith(".weight"):
                v = v.permute(0, 2, 1).contiguous()  # [out, in, K]
        if "_conv1d." in k:
            v = v.permute(0, 2, 1).contiguous()  # [C, 1, K]
        if ".switch_mlp." in k:
            proj = k.split(".switch_mlp.")[1]
            for m in range(E):
                out[n.replace("switch_mlp.", f"experts.{m}.")] = v[m].contiguous()
            continue
        out[n] = v
    return out


def quantized(ckpt):
    """Backbone projections and experts to 4 bits: what is stored and what it stands for."""
    stored, effective = {}, dict(ckpt)
    for n, v in ckpt.items():
        if n.startswith("model.layers.") and n.endswith("_proj.weight") and v.dim() == 2 and v.shape[1] % 32 == 0:
            base = n[:-len(".weight")]
            packed, scales, biases, deq = pk.quantize_affine(v.to(torch.float32), 32, 4)
            stored[n], stored[base + ".scales"], stored[base + ".biases"] = packed, scales, biases
            effective[n] = deq.to(torch.float64)
        else:
            stored[n] = v
    return stored, effective


def module_layout(ckpt):
    """Checkpoint weights (possibly dequantized) back to the reference's names."""
    w = {}
    inverse = [(b, a) for a, b in CHECKPOINT_RENAMES]
    for n, v in ckpt.items():
        if n.startswith("linear_proj_audio."):
            k = {"0.weight": "proj.conv.weight", "0.bias": "proj.conv.bias", "1.weight": "proj.linear.weight",
                 "1.bias": "proj.linear.bias"}[n[len("linear_proj_audio."):]]
            w[k] = v.permute(0, 2, 1) if v.dim() == 3 else v
            continue
        if n == "lm_head.weight":
            w[n] = v
            continue
        k = n[len("model."):]
        if k.startswith("audio."):
            for a, b in inverse:
                k = k.replace(a, b)
            if ".conv" in k and k.endswith(".weight"):
                v = v.permute(0, 2, 1)
        if "_conv1d." in k:
            v = v.permute(0, 2, 1)
        w[k] = v
    for key in [k for k in w if ".experts.0." in k]:
        w[key.replace("experts.0.", "switch_mlp.")] = torch.stack(
            [w.pop(key.replace("experts.0.", f"experts.{m}.")) for m in range(E)], 0)
    return w


# ---------------------------------------------------------------- reference

def encode_audio(w, feats, chunk=CHUNK):
    rows = []
    for s in range(0, feats.shape[0], chunk):
        x = mb.whisper(w, "audio.", feats[None, s:s + chunk])
        x = F.gelu(F.conv1d(x.transpose(1, 2), w["proj.conv.weight"].permute(0, 2, 1), w["proj.conv.bias"],
                            stride=2, padding=1).transpose(1, 2))
        x = x @ w["proj.linear.weight"].T + w["proj.linear.bias"]
        rows.append(x / torch.clamp(x.norm(dim=-1, keepdim=True), min=1e-12))
    return torch.cat(rows, 1)


def prompt_ids(ref, n, language=None, hotwords=(), start="<audio>", end="</audio>"):
    p = INSTRUCTION
    if hotwords:
        p += " Hotwords: " + ", ".join(hotwords) + "."
    ids = ref.encode(p + start) + [AUDIO_ID] * n + ref.encode(end)
    if language:
        ids += ref.encode({"en": "English", "zh": "Chinese"}[language] + "\t")
    return ids


def embed(w, ids, audio):
    e = w["word_embeddings.weight"][torch.tensor(ids)][None].clone()
    pos = [i for i, t in enumerate(ids) if t == AUDIO_ID]
    assert len(pos) == audio.shape[1]
    e[0, pos] = audio[0]
    return e


def banned(tokens, n):
    if n <= 0 or len(tokens) < n:
        return set()
    prefix = tokens[len(tokens) - n + 1:] if n > 1 else []
    return {tokens[i + n - 1] for i in range(len(tokens) - n + 1) if tokens[i:i + n - 1] == prefix}


MARGIN = 0.03


def greedy(w, x, ngram, max_tokens=MAX_TOKENS):
    """Greedy ids, or None as soon as a choice (an expert or a token) is too close to call."""
    out = []
    for _ in range(max_tokens):
        h, m = mb.backbone(w, x, mb.Q_RANK, "head_wise")
        logits = (h[0, -1] @ w["lm_head.weight"].T).clone()
        for t in banned(out, ngram):
            logits[t] = float("-inf")
        top = torch.topk(logits, 2)
        # The router's margins matter at a smaller scale than the logits'.
        if m * 100 <= MARGIN or float(top.values[0] - top.values[1]) <= MARGIN:
            return None
        tok = int(top.indices[0])
        if tok in STOP:
            break
        out.append(tok)
        x = torch.cat([x, w["word_embeddings.weight"][tok][None, None]], 1)
    return out


def f32(t):
    return t.to(torch.float32).contiguous()


def config(quantization=None):
    tc = mb.text_config()
    tc["eos_token_id"] = [CONFIG_EOS]
    cfg = {"model_type": "ming_v3_asr", "text_config": tc, "audio_config": mb.audio_config(),
           "audio_token_id": AUDIO_ID}
    if quantization:
        cfg["quantization"] = quantization
    return cfg


def write_tokenizer(folder, tok):
    os.makedirs(folder, exist_ok=True)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)


def main():
    torch.set_num_threads(1)  # tiny operations: threads only add overhead
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tok = tokenizer_files()
    ref = q3.Reference(tok[0])
    audio = recording(2.5, 52)
    mel = log_mel(audio)
    feats = torch.from_numpy(mel).to(torch.bfloat16).to(torch.float64)
    hot = ["Kestro", "Corvane", "Ming", "Whisper", "Parakeet", "Qwen", "MiMo", "Voxtral", "Sonark", "Nemotron",
           "Higgs", "Moss", "Granite", "Canary", "Kugel"]
    for seed in range(200):
        g = torch.Generator().manual_seed(5220 + seed)
        w = weights(g)
        ckpt = checkpoint(w)
        stored_q4, effective_q4 = quantized(ckpt)
        wq = module_layout(effective_q4)
        rows = encode_audio(w, feats)
        rows_q4 = encode_audio(wq, feats)
        n = rows.shape[1]
        cases = {"en": (prompt_ids(ref, n, "en"), 10, w, rows),
                 "en_ngram1": (prompt_ids(ref, n, "en"), 1, w, rows),
                 "none_hot": (prompt_ids(ref, n, None, hot), 10, w, rows),
                 "q4_en": (prompt_ids(ref, n, "en"), 10, wq, rows_q4)}
        results = {}
        for name, (ids, ngram, ww, r) in cases.items():
            results[name] = greedy(ww, embed(ww, ids, r), ngram)
            if results[name] is None or len(results[name]) < 3:
                break
        else:
            break
    else:
        raise SystemExit("no weights with clear greedy choices")
    assert len(cases["none_hot"][0]) > 256, len(cases["none_hot"][0])

    expected = {"audio": torch.from_numpy(audio), "log_mel": torch.from_numpy(mel).to(torch.float32),
                "features": f32(feats), "audio_rows": f32(rows), "q4_audio_rows": f32(rows_q4)}
    # Audio rows of an odd chunk: 200 frames, then one frame alone.
    expected["features201"] = f32(feats[:201])
    expected["audio_rows201"] = f32(encode_audio(w, feats[:201]))
    info = {"max_tokens": MAX_TOKENS, "hotwords": hot, "chunk": CHUNK, "audio_token_id": AUDIO_ID,
            "markers": MARKERS, "cases": {}}
    for name, (ids, ngram, ww, r) in cases.items():
        expected[f"{name}.prompt"] = torch.tensor(ids, dtype=torch.int32)
        expected[f"{name}.ids"] = torch.tensor(results[name], dtype=torch.int32)
        info["cases"][name] = {"ngram": ngram, "raw": ref.decode(results[name], True)}
    x = embed(w, cases["en"][0], rows)
    expected["en.embeddings"] = f32(x)
    h, _ = mb.backbone(w, x, mb.Q_RANK, "head_wise")
    expected["en.last_logits"] = f32(h[0, -1] @ w["lm_head.weight"].T)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), expected)
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(info, f, ensure_ascii=False, indent=1)

    # plain/: two indexed shards, one more the index leaves out, and tensors the loader drops.
    plain = os.path.join(out, "plain")
    write_tokenizer(plain, tok)
    with open(os.path.join(plain, "config.json"), "w") as f:
        json.dump(config(), f, indent=1)
    stored = {k: f32(v) for k, v in ckpt.items()}
    stored["model.visual.patch.weight"] = torch.zeros(4, 4)
    stored["linear_proj.weight"] = torch.zeros(4, 4)
    stored["model.layers.4.input_layernorm.weight"] = torch.zeros(D)
    stored["model.layers.0.attention.rotary_emb.inv_freq"] = torch.zeros(8)
    keys = sorted(stored)
    half = len(keys) // 2
    shards = {"model-00001-of-00002.safetensors": keys[:half], "model-00002-of-00002.safetensors": keys[half:]}
    for name, ks in shards.items():
        pk.save_safetensors(os.path.join(plain, name), {k: stored[k] for k in ks})
    pk.save_safetensors(os.path.join(plain, "extra.safetensors"), {"model.unused.weight": torch.zeros(2)})
    with open(os.path.join(plain, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": {k: name for name, ks in shards.items() for k in ks}}, f, indent=1)

    q4 = os.path.join(out, "q4")
    write_tokenizer(q4, tok)
    with open(os.path.join(q4, "config.json"), "w") as f:
        json.dump(config({"group_size": 32, "bits": 4}), f, indent=1)
    pk.save_safetensors(os.path.join(q4, "model.safetensors"),
                        {k: (v if v.dtype == torch.int64 else f32(v)) for k, v in stored_q4.items()},
                        [k for k, v in stored_q4.items() if v.dtype == torch.int64])

    swapped = dict(MARKERS, **{"<audioPatch>": 301, "<|audio_pad|>": 300})
    write_tokenizer(os.path.join(out, "tokenizer_pad"), tokenizer_files(swapped))
    neither = dict(MARKERS, **{"<audioPatch>": 304, "<|audio_pad|>": 305})
    write_tokenizer(os.path.join(out, "tokenizer_none"), tokenizer_files(neither))


if __name__ == "__main__":
    main()
