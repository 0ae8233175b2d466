#!/usr/bin/env python3
"""Tiny MOSS-TTS checkpoints with random weights, and their expected outputs.

Plain torch (float64), written from the voice's equations: the Qwen3 backbone (query and key RMS
norms per head, rotate-half rotation, grouped key/value heads, causal attention over a growing
cache), the local transformer (the same blocks without positions or cache), the gated MLPs, the
channel heads with the pad column at minus infinity, the conversation processors, the delay
pattern and its inverse, both greedy generation loops as Python loops, and the decoding of the
generated rows through the reduced MOSS audio tokenizer of the audio-tokenizer fixtures.

Folders: delay (two shards repeating one key, a generation_config.json), delay_nogen (no
generation_config.json, only "added_tokens.json" for the special-token texts), delay_collision
(a key present with and without "model."), local (the four local sizes), and tokenizer_hub (the
audio tokenizer alone, for the fake hub). Expected arrays in expected.safetensors.

usage: moss_tts_reference.py OUT_DIR
"""
import json
import os
import shutil
import struct
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCodecs/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))

import moss_nemotron_fixtures as mf  # noqa: E402
from make_bpe_tokenizer import BYTES  # noqa: E402

torch.set_num_threads(1)
f64 = torch.float64

VOCAB, WIDTH, LAYERS, HEADS, KV, HD, FFN, EPS, THETA = 300, 64, 2, 4, 2, 16, 96, 1e-6, 250000.0
NVQ, AV, PAD = 4, 16, 16
LOCAL_H, LOCAL_LAYERS, LOCAL_FFN, ADD_MLP = 32, 1, 64, 48
IM_START, IM_END, TEXT_PAD, A_START, A_END, USER_SLOT, GEN_SLOT, DELAY_SLOT, ASSISTANT = range(256, 265)
ADDED = [("<|im_start|>", IM_START, True), ("<|im_end|>", IM_END, True), ("<|endoftext|>", TEXT_PAD, True),
         ("<|audio_start|>", A_START, True), ("<|audio_end|>", A_END, True),
         ("<|audio_user_slot|>", USER_SLOT, True), ("<|audio_assistant_gen_slot|>", GEN_SLOT, True),
         ("<|audio_assistant_delay_slot|>", DELAY_SLOT, True), ("assistant", ASSISTANT, False)]
TEXT_OF = {i: s for s, i, _ in ADDED}
TEXT = "Hi"
REF_TEXT = "Yo "
MARGIN = 1e-3

LANGUAGE = {"hidden_size": WIDTH, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
            "num_attention_heads": HEADS, "num_key_value_heads": KV, "head_dim": HD, "rms_norm_eps": EPS,
            "vocab_size": VOCAB, "rope_parameters": {"rope_theta": "250000"}}
CONFIG = {"model_type": "moss_tts_delay", "language_config": LANGUAGE, "n_vq": NVQ, "audio_vocab_size": AV,
          "audio_pad_code": PAD, "audio_user_slot_token_id": USER_SLOT,
          "audio_assistant_gen_slot_token_id": GEN_SLOT, "audio_assistant_delay_slot_token_id": DELAY_SLOT,
          "audio_start_token_id": A_START, "audio_end_token_id": A_END, "pad_token_id": TEXT_PAD,
          "im_start_token_id": IM_START, "im_end_token_id": IM_END, "sampling_rate": 16}
LOCAL_CONFIG = dict(CONFIG, model_type="moss_tts_delay", local_hidden_size=LOCAL_H, local_num_layers=LOCAL_LAYERS,
                    local_ffn_hidden_size=LOCAL_FFN, additional_mlp_ffn_hidden_size=ADD_MLP)
GENERATION = {"max_new_tokens": 16, "temperature": 0.0, "top_p": 0.9, "top_k": 5, "repetition_penalty": 1.3}

# ---- text ---------------------------------------------------------------------------------


def encode(text):
    """Added tokens split out, every other byte its own token (the vocabulary has no merges)."""
    ids, i = [], 0
    while i < len(text):
        for s, t, _ in ADDED:
            if text.startswith(s, i):
                ids.append(t)
                i += len(s)
                break
        else:
            ids.extend(text[i].encode("utf-8"))
            i += 1
    return ids


def tokenizer_files(folder, decoder_in_config):
    vocab = {BYTES[b]: b for b in range(256)}
    tokens = [{"id": i, "content": c, "special": sp, "lstrip": False, "rstrip": False, "normalized": False,
               "single_word": False} for c, i, sp in ADDED]
    data = {"version": "1.0", "added_tokens": tokens, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": []}}
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    config = {"tokenizer_class": "Qwen2Tokenizer"}
    if decoder_in_config:
        config["added_tokens_decoder"] = {str(i): {"content": c, "special": sp} for c, i, sp in ADDED}
    else:
        with open(os.path.join(folder, "added_tokens.json"), "w") as f:
            json.dump({c: i for c, i, _ in ADDED}, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(config, f)


# ---- processors ---------------------------------------------------------------------------


def user_content(text, has_reference):
    entries = [("Reference(s)", "[S1]:\n<|audio|>" if has_reference else "None"), ("Instruction", "None"),
               ("Tokens", "None"), ("Quality", "None"), ("Sound Event", "None"), ("Ambient Sound", "None"),
               ("Language", "None"), ("Text", text)]
    return "<user_inst>\n" + "\n".join("- %s:\n%s" % e for e in entries) + "\n</user_inst>"


def template(role, content, generation_prompt):
    s = "<|im_start|>" + role + "\n" + content + "<|im_end|>\n"
    return s + ("<|im_start|>assistant\n" if generation_prompt else "")


def apply_delay(codes):
    t, n = codes.shape
    out = torch.full((t + n - 1, n), PAD, dtype=torch.int64)
    for k in range(n):
        out[k:k + t, k] = codes[:, k]
    return out


def de_delay(rows):
    t, n = rows.shape
    r = t - n + 1
    if r < 1:
        return torch.zeros((0, n), dtype=torch.int64)
    return torch.stack([rows[k:k + r, k] for k in range(n)], 1)


def unified(role, content, grids, truncation, delay):
    user = role == "user"
    gen = TEXT_OF[USER_SLOT] if user else TEXT_OF[GEN_SLOT]
    dslot = TEXT_OF[USER_SLOT] if user else TEXT_OF[DELAY_SLOT]
    if user:
        truncation = False
    for g in grids:
        f = g.shape[0]
        rep = TEXT_OF[A_START] + (gen * f + (dslot * (NVQ - 1) if delay else "") if f > 0 else "") + TEXT_OF[A_END]
        content = content.replace("<|audio|>", rep, 1)
    ids = encode(content)
    n = len(ids)
    starts = [i for i, t in enumerate(ids) if t == A_START]
    ends = [i for i, t in enumerate(ids) if t == A_END]
    pad = lambda r: torch.full((max(r, 0), NVQ), PAD, dtype=torch.int64)
    if not grids:
        blocks = [pad(n)]
    else:
        blocks, prefix = [], 0
        for g, s, e in zip(grids, starts, ends):
            blocks += [pad(s - prefix + 1), apply_delay(g) if delay else g]
            prefix = e
        if truncation:
            if delay and NVQ != 1:
                blocks[-1] = blocks[-1][:max(blocks[-1].shape[0] - (NVQ - 1), 0)]
        else:
            blocks.append(pad(n - prefix))
    audio = torch.cat(blocks, 0)
    rows = min(audio.shape[0], n)
    return torch.cat([torch.tensor(ids[:rows], dtype=torch.int64)[:, None], audio[:rows]], 1)


def prompt(kind, codes, delay):
    """The request prompt of `generate`: "generation", "clone" (reference codes in the user turn) or
    "continuation" (transcript prepended, codes in the assistant turn)."""
    if kind == "continuation":
        rows = [unified("user", template("user", user_content(REF_TEXT + TEXT, False), False), [], True, delay),
                unified("assistant", template("assistant", "<|audio|>", False), [codes], True, delay)]
    else:
        grids = [codes] if kind == "clone" else []
        rows = [unified("user", template("user", user_content(TEXT, kind == "clone"), True), grids, False, delay)]
        if not delay:
            rows.append(torch.tensor([[A_START] + [PAD] * NVQ]))
    return torch.cat(rows, 0)


# ---- networks -----------------------------------------------------------------------------


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rotate(x, offset):
    half = HD // 2
    inv = THETA ** (-torch.arange(0, half, dtype=f64) * 2 / HD)
    ang = torch.arange(offset, offset + x.shape[2], dtype=f64)[:, None] * inv[None]
    c, s = ang.cos(), ang.sin()
    a, b = x[..., :half], x[..., half:]
    return torch.cat([a * c - b * s, a * s + b * c], -1)


def attention(W, p, x, cache, positions):
    b, l, _ = x.shape
    q = rms((x @ W[p + "q_proj.weight"].T).view(b, l, HEADS, HD), W[p + "q_norm.weight"], EPS).transpose(1, 2)
    k = rms((x @ W[p + "k_proj.weight"].T).view(b, l, KV, HD), W[p + "k_norm.weight"], EPS).transpose(1, 2)
    v = (x @ W[p + "v_proj.weight"].T).view(b, l, KV, HD).transpose(1, 2)
    offset = 0
    if cache is not None:
        offset = cache[0].shape[2] if cache else 0
    if positions:
        q, k = rotate(q, offset), rotate(k, offset)
    if cache is not None:
        if cache:
            k, v = torch.cat([cache[0], k], 2), torch.cat([cache[1], v], 2)
        cache[:] = [k, v]
    k = k.repeat_interleave(HEADS // KV, 1)
    v = v.repeat_interleave(HEADS // KV, 1)
    scores = q @ k.transpose(-1, -2) / np.sqrt(HD)
    total = k.shape[2]
    allowed = torch.arange(total)[None, :] <= (offset + torch.arange(l))[:, None]
    scores = scores.masked_fill(~allowed, float("-inf"))
    o = torch.softmax(scores, -1) @ v
    return o.transpose(1, 2).reshape(b, l, HEADS * HD) @ W[p + "o_proj.weight"].T


def mlp(W, p, x):
    g = x @ W[p + "gate_proj.weight"].T
    return (torch.nn.functional.silu(g) * (x @ W[p + "up_proj.weight"].T)) @ W[p + "down_proj.weight"].T


def block(W, p, x, cache, positions):
    h = x + attention(W, p + "self_attn.", rms(x, W[p + "input_layernorm.weight"], EPS), cache, positions)
    return h + mlp(W, p + "mlp.", rms(h, W[p + "post_attention_layernorm.weight"], EPS))


def backbone(W, p, x, caches):
    for i in range(LAYERS):
        x = block(W, "%slayers.%d." % (p, i), x, caches[i] if caches is not None else None, True)
    return rms(x, W[p + "norm.weight"], EPS)


def local_transformer(W, x):
    for i in range(LOCAL_LAYERS):
        x = block(W, "local_transformer.layers.%d." % i, x, None, False)
    return rms(x, W["local_transformer.norm.weight"], EPS)


def delay_embed(W, ids):
    x = W["model.language_model.embed_tokens.weight"][ids[:, 0]]
    for j in range(1, NVQ + 1):
        x = x + W["model.emb_ext.%d.weight" % (j - 1)][ids[:, j]]
    return x[None]


def local_embed(W, ids, count=None):
    used = min((NVQ if count is None else count) + 1, ids.shape[1])
    x = torch.zeros(ids.shape[0], WIDTH, dtype=f64)
    for i in range(used):
        x = x + W["model.embedding_list.%d.weight" % i][ids[:, i]]
    return x[None]


def head(W, h, j):
    logits = h @ W["lm_heads.%d.weight" % j].T
    if j > 0:
        logits = logits.clone()
        logits[..., AV] = float("-inf")
    return logits


# ---- loops --------------------------------------------------------------------------------


class Greedy:
    """Arg-max decisions with the gap to the runner-up recorded, so float32 agrees exactly."""

    def __init__(self):
        self.margin = float("inf")

    def __call__(self, logits):
        finite = logits[torch.isfinite(logits)]
        top = torch.topk(finite, 2).values if finite.numel() > 1 else None
        if top is not None:
            self.margin = min(self.margin, float(top[0] - top[1]))
        return int(torch.argmax(logits))


def penalise(logits, history, penalty):
    if penalty == 1.0 or not history:
        return logits
    out = logits.clone()
    for i in set(history):
        if 0 <= i < logits.shape[-1]:
            out[i] = out[i] / penalty if out[i] > 0 else out[i] * penalty
    return out


def delay_loop(W, ids, max_new, penalty, pick):
    t = ids.shape[0]
    text = ids[:, 0].tolist()
    last_start = max([i for i, v in enumerate(text) if v == A_START], default=-1)
    audio = last_start >= 0 and text[-1] in (A_START, GEN_SLOT)
    length = t - last_start if audio else 0
    countdown, step, rows = None, 0, ids.clone()
    caches = [[] for _ in range(LAYERS)]
    current = ids
    for _ in range(max_new):
        h = backbone(W, "model.language_model.", delay_embed(W, current), caches)[0, -1]
        logits = [head(W, h, j) for j in range(NVQ + 1)]
        if countdown is not None and countdown < NVQ:
            tid = DELAY_SLOT
        elif countdown == NVQ:
            tid, audio = A_END, False
        else:
            l = logits[0].clone()
            if audio:
                keep = torch.full_like(l, float("-inf"))
                keep[[GEN_SLOT, DELAY_SLOT]] = l[[GEN_SLOT, DELAY_SLOT]]
                l = keep
            else:
                l[[TEXT_PAD, GEN_SLOT, DELAY_SLOT, A_END]] = float("-inf")
            if step == 0:
                l[DELAY_SLOT] = float("-inf")
            if step <= NVQ:
                l[IM_END] = float("-inf")
            tid = pick(l)
        if tid == A_START:
            audio = True
        stop = tid == IM_END
        row = [tid] + [PAD] * NVQ
        for k in range(NVQ):
            if k < length and (countdown is None or k >= countdown):
                l = logits[k + 1].clone()
                l[PAD] = float("-inf")
                row[k + 1] = pick(penalise(l, rows[:, k + 1].tolist(), penalty))
        if tid in (A_START, GEN_SLOT, DELAY_SLOT):
            length += 1
        elif tid == A_END:
            length = 0
        if countdown is not None:
            countdown += 1
            if countdown > NVQ:
                countdown = None
        elif tid == DELAY_SLOT:
            countdown = 1
        current = torch.tensor([row])
        rows = torch.cat([rows, current], 0)
        if stop:
            break
        step += 1
    starts = [i for i, v in enumerate(rows[:, 0].tolist()) if v == IM_START]
    start = starts[-1] + 3 if starts else t
    return t - start, rows[max(start, 0):]


def local_loop(W, ids, max_new, text_penalty, audio_penalty, nvq, pick):
    t = ids.shape[0]
    m = max(1, min(NVQ if nvq is None else nvq, NVQ))
    caches = [[] for _ in range(LAYERS)]
    rows, current = ids.clone(), ids
    for _ in range(max_new):
        h = backbone(W, "model.language_model.", local_embed(W, current, m), caches)[0, -1]
        x = mlp(W, "speech_embedding_to_local_mlp.", h)
        seq, row = [], [0] * (NVQ + 1)
        for j in range(m + 1):
            seq.append(x)
            out = local_transformer(W, torch.stack(seq)[None])[0, -1]
            y = rms(mlp(W, "local_to_speech_embedding_mlps.%d." % j, out), W["layer_norm_before_lm_heads.%d.weight" % j], 1e-5)
            l = y @ W["lm_heads.%d.weight" % j].T
            if j >= 1:
                l[PAD] = float("-inf")
            l = penalise(l, rows[:, j].tolist(), text_penalty if j == 0 else audio_penalty)
            row[j] = pick(l)
            x = mlp(W, "speech_embedding_to_local_mlp.", W["model.embedding_list.%d.weight" % j][row[j]])
        current = torch.tensor([row])
        rows = torch.cat([rows, current], 0)
        if row[0] == A_END:
            break
    starts = [i for i, v in enumerate(rows[:, 0].tolist()) if v == A_START]
    if starts:
        return t - starts[-1] - 1, rows[starts[-1]:]
    return 0, rows[t:]


def top_k_filter(l, k):
    if k <= 0 or k >= l.shape[-1]:
        return l
    idx = torch.topk(l, k).indices
    out = torch.full_like(l, float("-inf"))
    out[idx] = l[idx]
    return out


def top_p_filter(l, p):
    v = l.shape[-1]
    if not 0 < p < 1 or v <= 1:
        return l
    logp = l - torch.logsumexp(l, -1)
    order = torch.argsort(logp)
    cum = torch.cumsum(torch.exp(logp[order]), 0)
    rank = torch.empty(v, dtype=torch.int64)
    rank[order] = torch.arange(v)
    return torch.where(cum[rank] > 1 - p, l, torch.full_like(l, float("-inf")))


def sampled_step0(W, E):
    """The filtered logits of the first sampled step, which no draw has influenced yet."""
    p = E["delay_prompt_generation"].long()
    h = backbone(W, "model.language_model.", delay_embed(W, p), None)[0, -1]
    l = head(W, h, 0) / 1.5
    l[[TEXT_PAD, GEN_SLOT, DELAY_SLOT, A_END, IM_END]] = float("-inf")
    E["delay_sampled_text"] = f32(top_p_filter(top_k_filter(l, 50), 0.9))
    c = E["delay_prompt_continuation"].long()
    h = backbone(W, "model.language_model.", delay_embed(W, c), None)[0, -1]
    for k in range(NVQ):
        l = head(W, h, k + 1) / 0.8
        l[PAD] = float("-inf")
        l = penalise(l, c[:, k + 1].tolist(), 1.3)
        E["delay_sampled_audio_%d" % (k + 1)] = f32(top_p_filter(top_k_filter(l, 5), 0.9))


def local_sampled_step0(L, E):
    lp = E["local_prompt_generation"].long()
    h = backbone(L, "model.language_model.", local_embed(L, lp), None)[0, -1]
    x = mlp(L, "speech_embedding_to_local_mlp.", h)
    out = local_transformer(L, x[None, None])[0, -1]
    y = rms(mlp(L, "local_to_speech_embedding_mlps.0.", out), L["layer_norm_before_lm_heads.0.weight"], 1e-5)
    E["local_sampled_text"] = f32(top_p_filter(top_k_filter((y @ L["lm_heads.0.weight"].T) / 1.5, 50), 0.9))


# ---- audio tokenizer ----------------------------------------------------------------------


def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for k, v in header.items():
        if k == "__metadata__":
            continue
        a, b = v["data_offsets"]
        dtype = {"F32": np.float32, "I32": np.int32, "I64": np.int64}[v["dtype"]]
        out[k] = torch.from_numpy(np.frombuffer(data[a:b], dtype=dtype).reshape(v["shape"]).copy())
    return out


def tokenizer_weights(folder):
    w = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".safetensors"):
            w.update(read_safetensors(os.path.join(folder, name)))
    return w


def decode_codes(tw, codes):
    """Codes [frames, q] to the waveform [samples, 1] (mono, no interleave)."""
    frames = codes.shape[0]
    x = mf.rlfq_decode(codes.t()[:, None, :].long(), tw)
    rate = float(mf.TOKENIZER["sampling_rate"]) / mf.TOKENIZER["downsample_rate"]
    y, lengths, _ = mf.run_stages(x, torch.tensor([float(frames)]), mf.TOKENIZER["decoder_kwargs"], "decoder",
                                  rate, tw, False)
    return y[0, :, :int(lengths[0])].t()


def decode_generation(tw, start_length, rows, delay):
    codes = rows[:, 1:]
    if delay:
        codes = de_delay(codes)
    valid = (codes != PAD).any(1).tolist()
    segments, first, r = [], True, 0
    while r < len(valid):
        if not valid[r]:
            r += 1
            continue
        e = r
        while e < len(valid) and valid[e]:
            e += 1
        wave = decode_codes(tw, codes[r:e])
        if first and start_length > 0:
            cut = int(min(max(start_length / (e - r), 0.0), 1.0) * wave.shape[0])
            wave = wave[cut:] if cut < wave.shape[0] else wave[:0]
        first = False
        segments.append(wave)
        r = e
    return torch.cat(segments, 0) if segments else torch.zeros(0, 1)


# ---- weights ------------------------------------------------------------------------------


def qwen_block(r, p, width, ffn):
    w = {p + "self_attn.q_proj.weight": r(HEADS * HD, width), p + "self_attn.k_proj.weight": r(KV * HD, width),
         p + "self_attn.v_proj.weight": r(KV * HD, width), p + "self_attn.o_proj.weight": r(width, HEADS * HD),
         p + "self_attn.q_norm.weight": 1 + 0.1 * r(HD, s=1), p + "self_attn.k_norm.weight": 1 + 0.1 * r(HD, s=1),
         p + "mlp.gate_proj.weight": r(ffn, width), p + "mlp.up_proj.weight": r(ffn, width),
         p + "mlp.down_proj.weight": r(width, ffn), p + "input_layernorm.weight": 1 + 0.1 * r(width, s=1),
         p + "post_attention_layernorm.weight": 1 + 0.1 * r(width, s=1)}
    return w


def draw(seed, local):
    gen = torch.Generator().manual_seed(seed)

    def r(*shape, s=None):
        scale = s if s is not None else 1.0 / np.sqrt(shape[-1])
        return torch.randn(*shape, generator=gen, dtype=f64) * scale

    W = {}
    for i in range(LAYERS):
        W.update(qwen_block(r, "model.language_model.layers.%d." % i, WIDTH, FFN))
    W["model.language_model.norm.weight"] = 1 + 0.1 * r(WIDTH, s=1)
    if local:
        # The backbone keeps its token table, though the local variant embeds through its own list.
        W["model.language_model.embed_tokens.weight"] = r(VOCAB, WIDTH, s=1)
        W["model.embedding_list.0.weight"] = r(VOCAB, WIDTH, s=1)
        for i in range(NVQ):
            W["model.embedding_list.%d.weight" % (i + 1)] = r(AV + 1, WIDTH, s=1)
        for i in range(LOCAL_LAYERS):
            W.update(qwen_block(r, "local_transformer.layers.%d." % i, LOCAL_H, LOCAL_FFN))
        W["local_transformer.norm.weight"] = 1 + 0.1 * r(LOCAL_H, s=1)
        for n, (a, b) in {"gate_proj": (ADD_MLP, WIDTH), "up_proj": (ADD_MLP, WIDTH), "down_proj": (LOCAL_H, ADD_MLP)}.items():
            W["speech_embedding_to_local_mlp.%s.weight" % n] = r(a, b)
        for c in range(NVQ + 1):
            for n, (a, b) in {"gate_proj": (ADD_MLP, LOCAL_H), "up_proj": (ADD_MLP, LOCAL_H), "down_proj": (WIDTH, ADD_MLP)}.items():
                W["local_to_speech_embedding_mlps.%d.%s.weight" % (c, n)] = r(a, b)
            W["layer_norm_before_lm_heads.%d.weight" % c] = 1 + 0.1 * r(WIDTH, s=1)
    else:
        # A shared positive component in every embedding row makes the text head's first column a
        # steady preference: audio start first, im end once it is no longer suppressed.
        W["model.language_model.embed_tokens.weight"] = r(VOCAB, WIDTH, s=1)
        W["model.language_model.embed_tokens.weight"][:, 0] = 3.0
        for i in range(NVQ):
            W["model.emb_ext.%d.weight" % i] = r(AV + 1, WIDTH, s=1)
            W["model.emb_ext.%d.weight" % i][:, 0] = 3.0
    W["lm_heads.0.weight"] = r(VOCAB, WIDTH)
    if not local:
        W["lm_heads.0.weight"][:, 0] = 0.0
        W["lm_heads.0.weight"][IM_END, 0] = 4.0
        W["lm_heads.0.weight"][A_START, 0] = 2.0
    for j in range(1, NVQ + 1):
        W["lm_heads.%d.weight" % j] = r(AV + 1, WIDTH)
    return W


def f32(t):
    return torch.as_tensor(t).detach().to(torch.float32).contiguous()


def i32(t):
    return torch.as_tensor(t).to(torch.int32).contiguous()


def write_folder(folder, W, config, generation, decoder_in_config, audio_src, shards=1, extra=None):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    if generation is not None:
        with open(os.path.join(folder, "generation_config.json"), "w") as f:
            json.dump(generation, f)
    tensors = {k: f32(v) for k, v in W.items()}
    if extra:
        tensors.update(extra)
    keys = sorted(tensors)
    if shards == 2:
        first = {k: tensors[k] for k in keys[: len(keys) // 2]}
        first[keys[-1]] = torch.full_like(tensors[keys[-1]], 7.0)  # stale: the later shard wins
        second = {k: tensors[k] for k in keys[len(keys) // 2:]}
        mf.save(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
        mf.save(os.path.join(folder, "model-00002-of-00002.safetensors"), second)
    else:
        mf.save(os.path.join(folder, "model.safetensors"), tensors)
    tokenizer_files(folder, decoder_in_config)
    if audio_src:
        shutil.copytree(audio_src, os.path.join(folder, "audio_tokenizer"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mf.tokenizer_reference(out, torch.Generator().manual_seed(13), "moss_mono", 1,
                           torch.randn(45, generator=torch.Generator().manual_seed(5)) * 0.5)
    audio_src = os.path.join(out, "moss_mono")
    tw = tokenizer_weights(audio_src)
    ref = read_safetensors(os.path.join(out, "moss_mono_expected.safetensors"))
    ref_audio = ref["audio"]
    ref_codes = ref["codes"].long()
    E = {"ref_audio": f32(ref_audio), "ref_codes": i32(ref_codes)}

    # Delay variant: weights whose greedy run chooses audio start, a few gen slots, the delay slot,
    # the countdown, audio end and then im end, every choice by a clear margin.
    for seed in range(1, 400):
        W = draw(seed, False)
        pick = Greedy()
        p = prompt("generation", ref_codes, True)
        start, rows = delay_loop(W, p, GENERATION["max_new_tokens"], GENERATION["repetition_penalty"], pick)
        text = rows[:, 0].tolist()
        if (pick.margin > MARGIN and text[0] == A_START and text[-1] == IM_END and DELAY_SLOT in text
                and text.index(DELAY_SLOT) >= 3):
            cont = prompt("continuation", ref_codes, True)
            c_start, c_rows = delay_loop(W, cont, 6, 1.0, pick)
            clone = prompt("clone", ref_codes, True)
            k_start, k_rows = delay_loop(W, clone, 3, 1.0, pick)
            if pick.margin > MARGIN:
                break
    else:
        raise SystemExit("no delay weights with clear greedy choices")
    E.update({"delay_prompt_generation": i32(p), "delay_prompt_continuation": i32(cont),
              "delay_prompt_clone": i32(clone), "delay_rows_generation": i32(rows),
              "delay_start_generation": i32([start]), "delay_rows_continuation": i32(c_rows),
              "delay_start_continuation": i32([c_start]), "delay_rows_clone": i32(k_rows),
              "delay_start_clone": i32([k_start])})
    # Hidden states: one call over the prompt and two generated rows, against prompt then rows.
    gen_rows = rows[:2]
    full = torch.cat([p, gen_rows], 0)
    E["delay_hidden_full"] = f32(backbone(W, "model.language_model.", delay_embed(W, full), None)[0])
    E["delay_hidden_input"] = i32(full)
    h = backbone(W, "model.language_model.", delay_embed(W, p), None)[0, -1]
    for j in range(NVQ + 1):
        E["delay_logits_%d" % j] = f32(head(W, h, j))
    E["delay_codes_generation"] = i32(de_delay(rows[:, 1:]))
    E["delay_wave_generation"] = f32(decode_generation(tw, start, rows, True))
    E["delay_wave_continuation"] = f32(decode_generation(tw, c_start, c_rows, True))
    sampled_step0(W, E)
    # The whole request through generate(): greedy audio, the text settings of generation_config.
    write_folder(os.path.join(out, "delay"), W, CONFIG, GENERATION, True, audio_src, shards=2)
    write_folder(os.path.join(out, "delay_nogen"), W, CONFIG, None, False, None)
    write_folder(os.path.join(out, "delay_collision"), W, CONFIG, None, True, None,
                 extra={"model.lm_heads.0.weight": f32(W["lm_heads.0.weight"])})

    # Local variant.
    for seed in range(1, 400):
        L = draw(1000 + seed, True)
        pick = Greedy()
        lp = prompt("generation", ref_codes, False)
        runs = {name: local_loop(L, lp, 4, 1.0, 1.2, nvq, pick)
                for name, nvq in (("all", None), ("0", 0), ("2", 2), ("9", 9))}
        if pick.margin > MARGIN:
            break
    else:
        raise SystemExit("no local weights with clear greedy choices")
    E["local_prompt_generation"] = i32(lp)
    E["local_prompt_continuation"] = i32(prompt("continuation", ref_codes, False))
    for name, (s, r) in runs.items():
        E["local_rows_" + name] = i32(r)
        E["local_start_" + name] = i32([s])
    local_sampled_step0(L, E)
    E["local_wave_all"] = f32(decode_generation(tw, runs["all"][0], runs["all"][1], False))
    x = torch.randn(1, 5, LOCAL_H, generator=torch.Generator().manual_seed(3), dtype=f64)
    E["local_tf_input"] = f32(x)
    E["local_tf_output5"] = f32(local_transformer(L, x))
    E["local_tf_output1"] = f32(local_transformer(L, x[:, :1]))
    hid = backbone(L, "model.language_model.", local_embed(L, lp), None)[0]
    parts = [hid] + [L["model.embedding_list.%d.weight" % i][lp[:, i]] for i in range(NVQ)]
    z = mlp(L, "speech_embedding_to_local_mlp.", torch.stack(parts, 0))  # [K, T, L]
    z = local_transformer(L, z.transpose(0, 1))  # [T, K, L]
    for c in range(NVQ + 1):
        y = rms(mlp(L, "local_to_speech_embedding_mlps.%d." % c, z[:, c]), L["layer_norm_before_lm_heads.%d.weight" % c], 1e-5)
        E["local_forward_logits_%d" % c] = f32(y @ L["lm_heads.%d.weight" % c].T)
    write_folder(os.path.join(out, "local"), L, LOCAL_CONFIG, None, True, audio_src)
    hub = dict(CONFIG, audio_tokenizer_pretrained_name_or_path="  kestro/moss-audio-tokenizer-tiny\n")
    write_folder(os.path.join(out, "delay_hub"), W, hub, GENERATION, True, None)
    mf.save(os.path.join(out, "expected.safetensors"), E)


if __name__ == "__main__":
    main()
