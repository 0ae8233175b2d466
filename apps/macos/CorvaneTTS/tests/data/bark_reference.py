#!/usr/bin/env python3
"""Tiny Bark model folders with random weights, and their expected outputs.

Plain torch (float64) written from the voice's equations: pre-norm GPT blocks with offset-free
layer norms in the two causal networks, exact GELU, the offset causal mask over a growing
key/value cache, the merged text and history context; the fine network's summed codebook
embeddings without a mask; the three stages and their windows as Python loops; a WordPiece
encoder of its own; and the reduced 24 kHz Encodec of the codec tests for the waveform.

Every greedy choice is checked to win by a clear margin, so float32 rounding cannot flip it;
weights are drawn again until that holds.

usage: bark_reference.py OUT_DIR
"""
import json
import math
import os
import sys
import unicodedata

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "CorvaneCodecs/tests/data"))
sys.path.insert(0, HERE)

import encodec_reference as encref  # noqa: E402
from pocket_reference import save_safetensors  # noqa: E402
from kokoro_reference import quantize_affine  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

WIDTH, LAYERS, HEADS, BLOCK = 32, 2, 2, 1024
VOCABS = {"semantic": (129600, 10048), "coarse_acoustics": (12096, 12096),
          "fine_acoustics": (1056, 1056)}
CONFIG_KEYS = {"semantic": "semantic_config", "coarse_acoustics": "coarse_acoustics_config",
               "fine_acoustics": "fine_acoustics_config"}
R = 3.006012024048096
MARGIN = 2e-4
# The fine network scores thousands of rows; its float32 logits stray by about 3e-6 from float64.
FINE_MARGIN = 3e-5

# ---- the WordPiece tokenizer -------------------------------------------------------------------

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["hello", "world", "the", "bark", "speaks", "cafe", "voice", "a", "b", "c", "d", "e",
         "h", "l", "o", "r", "w", "s", "p", "k", "t", "##s", "##ing", "##o", "##l", "##e",
         "##r", "##d", "##k", ".", ",", "!", "?", "'", "中", "文"]
VOCAB = {t: i for i, t in enumerate(SPECIALS + WORDS)}


def tokenizer_files(folder):
    data = {"version": "1.0",
            "added_tokens": [{"id": VOCAB[t], "content": t, "single_word": False, "lstrip": False,
                              "rstrip": False, "normalized": False, "special": True}
                             for t in SPECIALS],
            "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                           "strip_accents": None, "lowercase": True},
            "pre_tokenizer": {"type": "BertPreTokenizer"},
            "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", VOCAB["[SEP]"]],
                               "cls": ["[CLS]", VOCAB["[CLS]"]]},
            "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                      "max_input_chars_per_word": 100, "vocab": VOCAB}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"tokenizer_class": "BertTokenizer", "do_lower_case": True}, f)


def wordpiece(text):
    def punct(ch):
        cp = ord(ch)
        return (33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126
                or unicodedata.category(ch).startswith("P"))

    clean = []
    for ch in text:
        cat = unicodedata.category(ch)
        if ch in "\t\n\r" or cat == "Zs":
            clean.append(" ")
        elif ord(ch) == 0 or ord(ch) == 0xFFFD or cat in ("Cc", "Cf"):
            continue
        elif 0x4E00 <= ord(ch) <= 0x9FFF:
            clean.append(" " + ch + " ")
        else:
            clean.append(ch)
    text = unicodedata.normalize("NFD", "".join(clean))
    text = "".join(ch for ch in text if unicodedata.category(ch) != "Mn").lower()
    words, cur = [], ""
    for ch in text:
        if ch.isspace():
            if cur:
                words.append(cur)
            cur = ""
        elif punct(ch):
            if cur:
                words.append(cur)
            words.append(ch)
            cur = ""
        else:
            cur += ch
    if cur:
        words.append(cur)
    ids = []
    for w in words:
        pieces, start = [], 0
        while start < len(w):
            end = len(w)
            while end > start:
                piece = w[start:end] if start == 0 else "##" + w[start:end]
                if piece in VOCAB:
                    break
                end -= 1
            if end == start:
                pieces = [VOCAB["[UNK]"]]
                break
            pieces.append(VOCAB[piece])
            start = end
        ids += pieces
    return ids


# ---- the networks --------------------------------------------------------------------------------


def layer_norm(x, w, b=None):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    y = (x - mu) / torch.sqrt(var + 1e-5) * w
    return y if b is None else y + b


def gelu(x):
    return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))


def linear(p, key, x):
    y = x @ p[key + ".weight"].T
    return y + p[key + ".bias"] if key + ".bias" in p else y


def attention(p, key, x, causal, cache):
    B, L, C = x.shape
    D = C // HEADS
    q, k, v = linear(p, key + ".att_proj", x).split(C, -1)
    q, k, v = (a.reshape(B, L, HEADS, D).transpose(1, 2) for a in (q, k, v))
    if cache is not None:
        if "k" in cache:
            k = torch.cat([cache["k"], k], 2)
            v = torch.cat([cache["v"], v], 2)
        cache["k"], cache["v"] = k, v
    S = k.shape[2]
    s = q @ k.transpose(-1, -2) / math.sqrt(D)
    if causal and L > 1:
        allowed = torch.arange(S)[None, :] <= torch.arange(S - L, S)[:, None]
        s = s.masked_fill(~allowed, float("-inf"))
    o = torch.softmax(s, -1) @ v
    return linear(p, key + ".out_proj", o.transpose(1, 2).reshape(B, L, C))


def block(p, key, x, causal, cache):
    off = lambda n: None if causal else p[f"{key}.{n}.bias"]  # noqa: E731
    h = x + attention(p, key + ".attn", layer_norm(x, p[key + ".layernorm_1.weight"], off("layernorm_1")),
                      causal, cache)
    y = layer_norm(h, p[key + ".layernorm_2.weight"], off("layernorm_2"))
    return h + linear(p, key + ".mlp.out_proj", gelu(linear(p, key + ".mlp.in_proj", y)))


def gpt(p, stage, ids, merge, caches):
    """Logits of the last position; `caches` is a list of per-block dicts (or None)."""
    offset = caches[0]["k"].shape[2] if caches and "k" in caches[0] else 0
    E = p[stage + ".input_embeds_layer.weight"]
    ids = torch.tensor(ids)
    if merge and offset == 0:
        h = torch.cat([E[ids[:256]] + E[ids[256:512]], E[ids[512:]]], 0)
    else:
        h = E[ids]
    T = h.shape[0]
    h = (h + p[stage + ".position_embeds_layer.weight"][offset:offset + T])[None]
    for n in range(LAYERS):
        h = block(p, f"{stage}.layers.{n}", h, True, caches[n] if caches else None)
    h = layer_norm(h, p[stage + ".layernorm_final.weight"])
    LAST_STATE[0] = h[0, -1]
    return linear(p, stage + ".lm_head", h[:, -1:])[0, 0]


LAST_STATE = [None]


def fine_gpt(p, codes, k):
    """codes [T, 8] (long) -> logits [T, V] for codebook k."""
    s = "fine_acoustics"
    h = sum(p[f"{s}.input_embeds_layers.{j}.weight"][codes[:, j]] for j in range(k + 1))
    h = (h + p[s + ".position_embeds_layer.weight"][:codes.shape[0]])[None]
    for n in range(LAYERS):
        h = block(p, f"{s}.layers.{n}", h, False, None)
    h = layer_norm(h, p[s + ".layernorm_final.weight"], p[s + ".layernorm_final.bias"])
    return linear(p, f"{s}.lm_heads.{k - 1}", h)[0]


class Margin(Exception):
    pass


def greedy(logits, margin=None):
    """Arg-max of a vector, or of each row of a matrix, refusing near ties: by MARGIN of the
    largest magnitude, or by an absolute margin."""
    top = torch.topk(logits, 2, dim=-1).values
    need = MARGIN * (1.0 + logits.abs().max()) if margin is None else margin
    if ((top[..., 0] - top[..., 1]) < need).any():
        raise Margin()
    return logits.argmax(-1)


# ---- the stages ----------------------------------------------------------------------------------


def semantic_prompt(text_ids, hist):
    text = [t + 10048 for t in text_ids[:256]]
    text += [129595] * (256 - len(text))
    h = list(hist["semantic"][-256:]) if hist else []
    h += [10000] * (256 - len(h))
    return text + h + [129599]


def run_semantic(p, text_ids, hist, max_tokens, early_stop, hidden=None):
    caches = [dict() for _ in range(LAYERS)]
    limit = min(BLOCK - 256, max_tokens)
    out, ids = [], semantic_prompt(text_ids, hist)
    for _ in range(limit):
        logits = gpt(p, "semantic", ids, True, caches)
        token = int(greedy(logits[:10001] if early_stop else logits[:10000]))
        if token == 10000:
            break
        out.append(token)
        ids = [token]
    return out


def run_coarse(p, sem, hist, max_hist, window):
    max_sem_hist = math.floor(max_hist / R)
    sem_all, coarse_all = [], []
    if hist:
        hs, hc = list(hist["semantic"]), hist["coarse"]
        Th = hc.shape[1]
        n = min(max_sem_hist, len(hs) - len(hs) % 2, math.floor(2 * Th / R))
        sem_all = hs[len(hs) - n:]
        inter = []
        for t in range(Th):
            inter += [int(hc[0, t]) + 10000, int(hc[1, t]) + 11024]
        keep = int(np.round(n * R))
        coarse_all = inter[len(inter) - keep:] if keep > 0 else []
        coarse_all = coarse_all[:-2] if len(coarse_all) >= 2 else []
    base, context = len(sem_all), len(coarse_all)
    sem_all = sem_all + list(sem)
    steps = 2 * math.floor(len(sem) * 75 / 49.9)
    k = 0
    while k < steps:
        i = base + int(np.round(k / R))
        ws = sem_all[max(0, i - max_sem_hist):][:256]
        ws += [12048] * (256 - len(ws))
        ids = ws + [12050] + coarse_all[max(0, len(coarse_all) - max_hist):]
        caches = [dict() for _ in range(LAYERS)]
        for _ in range(min(steps - k, window)):
            logits = gpt(p, "coarse_acoustics", ids, False, caches)
            start = 10000 if k % 2 == 0 else 11024
            token = int(greedy(logits[start:start + 1024])) + start
            coarse_all.append(token)
            ids = [token]
            k += 1
    g = coarse_all[context:]
    F = len(g) // 2
    return np.array([[g[2 * f] - 10000 for f in range(F)], [g[2 * f + 1] - 11024 for f in range(F)]],
                    dtype=np.int64)


def run_fine(p, coarse, hist, use_history):
    T = coarse.shape[1]
    h = min(hist["fine"].shape[1], 512) if (use_history and hist) else 0
    total = T + h
    rows = max(total, 1024)
    buf = torch.full((rows, 8), 1024, dtype=torch.long)
    if h > 0:
        buf[:h] = torch.from_numpy(hist["fine"][:, -h:].T.copy())
    buf[h:total, :2] = torch.from_numpy(coarse.T.copy())
    loops = max(0, math.ceil((T + h - 1024) / 512)) + 1
    for n in range(loops):
        start = min(512 * n, rows - 1024)
        fill = min(h + 512 * n, rows - 512)
        rel = fill - start
        win = buf[start:start + 1024].clone()
        for k in range(2, 8):
            logits = fine_gpt(p, win, k)
            win[rel:, k] = greedy(logits[rel:, :1024], FINE_MARGIN)
        buf[fill:start + 1024, 2:] = win[rel:, 2:]
    return buf[h:total].T.numpy().copy()


# ---- weights and checkpoints ---------------------------------------------------------------------


def make_params(gen, bias):
    p = {}

    def rnd(shape, scale):
        return torch.randn(shape, generator=gen) * scale

    for stage, (vin, vout) in VOCABS.items():
        fine = stage == "fine_acoustics"
        C = WIDTH
        if fine:
            for j in range(8):
                p[f"{stage}.input_embeds_layers.{j}.weight"] = rnd((vin, C), 0.7)
            for j in range(7):
                p[f"{stage}.lm_heads.{j}.weight"] = rnd((vout, C), 2.0 / math.sqrt(C))
        else:
            p[f"{stage}.input_embeds_layer.weight"] = rnd((vin, C), 0.7)
            p[f"{stage}.lm_head.weight"] = rnd((vout, C), 2.0 / math.sqrt(C))
        p[f"{stage}.position_embeds_layer.weight"] = rnd((BLOCK, C), 0.3)
        for n in range(LAYERS):
            key = f"{stage}.layers.{n}"
            for norm in ("layernorm_1", "layernorm_2"):
                p[f"{key}.{norm}.weight"] = 1.0 + rnd((C,), 0.1)
                if fine:
                    p[f"{key}.{norm}.bias"] = rnd((C,), 0.1)
            p[f"{key}.attn.att_proj.weight"] = rnd((3 * C, C), 1.0 / math.sqrt(C))
            p[f"{key}.attn.out_proj.weight"] = rnd((C, C), 1.0 / math.sqrt(C))
            if bias and not fine:
                p[f"{key}.attn.att_proj.bias"] = rnd((3 * C,), 0.1)
                p[f"{key}.attn.out_proj.bias"] = rnd((C,), 0.1)
            p[f"{key}.mlp.in_proj.weight"] = rnd((4 * C, C), 1.0 / math.sqrt(C))
            p[f"{key}.mlp.out_proj.weight"] = rnd((C, 4 * C), 0.5 / math.sqrt(4 * C))
        p[f"{stage}.layernorm_final.weight"] = 1.0 + rnd((C,), 0.1)
        if fine:
            p[f"{stage}.layernorm_final.bias"] = rnd((C,), 0.1)
    return {k: torch.from_numpy(v.numpy().astype(np.float32).astype(np.float64)) for k, v in p.items()}


def quantized(p):
    """Quantizes the attention inputs of the semantic network, the coarse head, the fine heads
    and the semantic embedding; returns the stored tensors and the dequantized parameters."""
    chosen = [k for k in p if (k.startswith("semantic.layers.") and k.endswith("att_proj.weight"))
              or k in ("coarse_acoustics.lm_head.weight", "semantic.input_embeds_layer.weight")
              or k.startswith("fine_acoustics.lm_heads.")]
    stored, deq = {}, dict(p)
    for k in chosen:
        packed, scales, biases, d = quantize_affine(p[k].numpy().astype(np.float32), 32, 4)
        base = k[:-len(".weight")]
        stored[base + ".weight"] = packed
        stored[base + ".scales"] = scales
        stored[base + ".biases"] = biases
        deq[k] = torch.from_numpy(d.astype(np.float64))
    return stored, deq


def training_key(key):
    """Our module key in the training checkpoint's naming."""
    stage, rest = key.split(".", 1)
    rest = rest.replace("layers.", "h.", 1) if rest.startswith("layers.") else rest
    if stage == "fine_acoustics":
        return f"{stage}.{rest}"
    if rest.startswith("lm_head."):
        return f"{stage}._orig_mod.{rest}"
    return f"{stage}._orig_mod.transformer.{rest}"


def write_weights(folder, tensors, gen):
    named = {training_key(k): (v.numpy().astype(np.float32) if isinstance(v, torch.Tensor) else v)
             for k, v in tensors.items()}
    # Buffers and codec tensors that the loader drops.
    named["semantic._orig_mod.transformer.h.0.attn.bias"] = np.tril(np.ones((1, 1, 8, 8), np.float32))
    named["coarse_acoustics._orig_mod.transformer.h.1.attn.bias"] = np.ones((1, 1, 4, 4), np.float32)
    named["codec.decoder.layers.0.conv.weight"] = np.ones((2, 3), np.float32)
    first = {k: v for k, v in named.items() if not k.startswith(("fine_acoustics", "codec"))}
    second = {k: v for k, v in named.items() if k.startswith(("fine_acoustics", "codec"))}
    save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
    save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second)


def stage_json(stage, alternate, bias):
    vin, vout = VOCABS[stage]
    j = {"input_vocab_size": vin, "output_vocab_size": vout, "block_size": BLOCK}
    if alternate:
        j.update({"num_layers": LAYERS, "num_heads": HEADS, "hidden_size": WIDTH, "n_layer": None})
    else:
        j.update({"n_layer": LAYERS, "n_head": HEADS, "n_embd": WIDTH})
    if stage == "fine_acoustics":
        j.update({"n_codes_total": 8, "n_codes_given": 1})
    elif bias:
        j["bias"] = True
    return j


# ---- the codec -----------------------------------------------------------------------------------

ENCODEC = {"num_filters": 4, "upsampling_ratios": [8, 5, 4, 2], "hidden_size": 16,
           "codebook_dim": 16, "codebook_size": 1024, "num_lstm_layers": 1,
           "sampling_rate": 24000, "target_bandwidths": [6.0]}


def write_encodec(folder, gen):
    c = encref.full(ENCODEC)
    assert encref.num_quantizers(c) == 8
    p = encref.rounded(encref.make_params(c, gen))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(ENCODEC, f)
    save_safetensors(os.path.join(folder, "model.safetensors"), {k: v.numpy() for k, v in p.items()})
    return p, c


def waveform(codec, fine_codes):
    p, c = codec
    codes = torch.from_numpy(fine_codes).long()[None, None]
    return encref.decode(codes, [None], p, c).reshape(-1)


# ---- presets -------------------------------------------------------------------------------------


def make_history(rng, n_sem, frames):
    fine = rng.integers(0, 1024, (8, frames)).astype(np.int64)
    return {"semantic": rng.integers(0, 10000, n_sem).astype(np.int64), "coarse": fine[:2].copy(),
            "fine": fine}


def save_history(folder, stem, hist):
    os.makedirs(os.path.dirname(os.path.join(folder, stem)), exist_ok=True)
    for key, arr in (("semantic_prompt", hist["semantic"]), ("coarse_prompt", hist["coarse"]),
                     ("fine_prompt", hist["fine"])):
        np.save(os.path.join(folder, f"{stem}_{key}.npy"), arr)


# ---- the folders ---------------------------------------------------------------------------------

TEXT = "H\u00e9llo world, the bark speaks."


def script_stop(p, text_ids, max_tokens):
    """Points the stop token's head row at the state of a step j so that greedy decoding with
    early stop ends there; returns j."""
    caches = [dict() for _ in range(LAYERS)]
    ids, states, tops = semantic_prompt(text_ids, None), [], []
    stage = "semantic"
    for _ in range(max_tokens):
        logits = gpt(p, stage, ids, True, caches)
        states.append(LAST_STATE[0])
        tops.append(float(logits[:10000].max()))
        token = int(greedy(logits[:10000]))
        ids = [token]
    # The row is the state of step j with its part along the earlier states removed, so the
    # stop token scores 0 before step j and wins at step j.
    j = max_tokens // 2
    earlier = torch.stack(states[:j], 1)
    q, _ = torch.linalg.qr(earlier)
    u = states[j] - q @ (q.T @ states[j])
    if min(tops[:j]) < 1.0 or float(u @ u) < 1e-3:
        raise Margin()
    p["semantic.lm_head.weight"][10000] = torch.from_numpy(
        ((tops[j] + 2.0) / float(u @ u) * u).numpy().astype(np.float32).astype(np.float64))
    return j
    raise Margin()


def build(out, name, seed, alternate, bias, quant, codec):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    text_ids = wordpiece(TEXT)
    rng = np.random.default_rng(seed)
    hist = make_history(rng, 30, 45)
    for attempt in range(100):
        gen = torch.Generator().manual_seed(seed * 100 + attempt)
        p = make_params(gen, bias)
        stored = p
        if quant:
            qstored, p = quantized(p)
            stored = {k: v for k, v in stored.items() if k[:-len(".weight")] + ".scales" not in qstored}
            stored.update(qstored)
        exp = {}
        try:
            if name == "bark":
                exp["stop_step"] = np.array([script_stop(p, text_ids, 12)])
            # Network logits.
            caches = [dict() for _ in range(LAYERS)]
            prompt = semantic_prompt(text_ids, None)
            exp["semantic_prompt"] = np.array(prompt)
            exp["semantic_logits_0"] = gpt(p, "semantic", prompt, True, caches)
            exp["semantic_logits_1"] = gpt(p, "semantic", [77], True, caches)
            cin = list(rng.integers(10000, 12096, 40)) + [12050, 10003, 11030]
            exp["coarse_input"] = np.array(cin)
            exp["coarse_logits"] = gpt(p, "coarse_acoustics", cin, False, None)
            fine_codes = torch.from_numpy(rng.integers(0, 1025, (50, 8))).long()
            exp["fine_codes"] = fine_codes.numpy()
            for k in (2, 7):
                exp[f"fine_logits_{k}"] = fine_gpt(p, fine_codes, k)
            # Run A: no history, default options.
            exp["text_ids"] = np.array(text_ids)
            exp["semantic_a"] = np.array(run_semantic(p, text_ids, None, 12, False))
            if name == "bark":
                exp["semantic_a_stop"] = np.array(run_semantic(p, text_ids, None, 12, True))
                assert len(exp["semantic_a_stop"]) == int(exp["stop_step"][0])
            exp["coarse_a"] = run_coarse(p, exp["semantic_a"], None, 60, 60)
            exp["fine_a"] = run_fine(p, exp["coarse_a"], None, False)
            if name != "bark_quant":
                # Run B: the preset's history, several coarse windows, fine history.
                exp["semantic_b"] = np.array(run_semantic(p, text_ids, hist, 10, False))
                exp["coarse_b"] = run_coarse(p, exp["semantic_b"], hist, 60, 12)
                exp["fine_b"] = run_fine(p, exp["coarse_b"], hist, True)
            if name == "bark":
                long_coarse = rng.integers(0, 1024, (2, 1100)).astype(np.int64)
                exp["long_coarse"] = long_coarse
                exp["long_fine"] = run_fine(p, long_coarse, None, False)
            break
        except Margin:
            continue
    else:
        raise SystemExit(f"{name}: no weights with clear greedy choices")
    exp["waveform_a"] = waveform(codec, exp["fine_a"])
    cfg = {"semantic_config": stage_json("semantic", alternate, bias),
           "coarse_acoustics_config": stage_json("coarse_acoustics", alternate, bias),
           "fine_acoustics_config": stage_json("fine_acoustics", alternate, False),
           "model_type": "bark"}
    if not alternate:
        cfg.update({"codec_path": "encodec", "sample_rate": 24000})
    if quant:
        cfg["quantization"] = {"group_size": 32, "bits": 4}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_weights(folder, stored, gen)
    tokenizer_files(folder)
    save_history(folder, "speaker_embeddings/de/speaker_3", hist)
    save_history(os.path.join(out, name + "_remote"), "speaker_embeddings/remote", hist)
    save_history(folder, "presets/mapped", hist)
    with open(os.path.join(folder, "speaker_embeddings_path.json"), "w") as f:
        json.dump({"repo_or_path": "acme/bark-presets",
                   "mapped": {k: f"presets/mapped_{k}.npy"
                              for k in ("semantic_prompt", "coarse_prompt", "fine_prompt")},
                   "remote": {k: f"speaker_embeddings/remote_{k}.npy"
                              for k in ("semantic_prompt", "coarse_prompt", "fine_prompt")},
                   "absolute": {"semantic_prompt": "/etc/passwd"},
                   "backslash": {"semantic_prompt": "presets\\mapped_semantic_prompt.npy"},
                   "broken": {"semantic_prompt": 3}}, f)
    exp["history_semantic"] = hist["semantic"]
    exp["history_coarse"] = hist["coarse"]
    exp["history_fine"] = hist["fine"]
    save_safetensors(os.path.join(out, name + "_expected.safetensors"),
                     {k: (v.numpy() if isinstance(v, torch.Tensor) else v) for k, v in exp.items()})
    return folder


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    codec = write_encodec(os.path.join(out, "encodec"), torch.Generator().manual_seed(24000))
    bark = build(out, "bark", 3, False, False, False, codec)
    write_encodec(os.path.join(bark, "encodec"), torch.Generator().manual_seed(24000))
    build(out, "bark_alt", 5, True, True, False, codec)
    build(out, "bark_quant", 7, False, False, True, codec)
    q = os.path.join(out, "bark_quant")
    write_encodec(os.path.join(q, "encodec"), torch.Generator().manual_seed(24000))


if __name__ == "__main__":
    main()
