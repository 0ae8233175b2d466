#!/usr/bin/python3
"""Writes random-weight Higgs Audio 3 and Mega-ASR folders with the expected outputs of a plain
torch reference written from the models' equations.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 audio_lm_recogniser_fixtures_higgs_mega.py models <folder>

The folders are too large to check in (their decoders have the real 151,936-entry vocabulary at
width 32), so the tests run this once per build tree. The byte-level BPE tokenizer, the Qwen3
decoder, the Qwen3-ASR audio encoder and the Qwen3-ASR transcription are those of
make_qwen3asr_fixtures.py; this file adds:

Higgs Audio 3 (Whisper-style encoder over 4 s chunks, pair pooling, projector, own output head):
  higgs/       speech-output heads beside the text head, top-level decoder keys, [out, in, 3]
               convolutions, a [d, 1, 3] temporal convolution; split over two files, the second
               replacing a key of the first;
  higgs_ds1/   the same without temporal down-sampling;
  higgs_bf16/  higgs/ in bfloat16.
Mega-ASR (a Qwen3-ASR folder with an audio-quality router and prepared LoRA factors):
  mega/        the Qwen3-ASR flat layout, "extras/router.safetensors" in the training names and
               "extras/lora.safetensors" (rank 4: a decoder projection, an audio-tower layer and
               two names that resolve to one path);
  mega_untied/ the same extras over a decoder that writes a language line, for the stream.
expected.json and expected.safetensors hold the reference's outputs.
"""

import json
import os
import re
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_qwen3asr_fixtures as q3  # noqa: E402

torch.set_num_threads(1)
pk = q3.pk
SR = 16000
REAL_V = q3.REAL_V
END_IDS = (151643, 151645)
MAX_TOKENS = 8

# Higgs Audio 3
H_MELS, H_D, H_LAYERS, H_HEADS, H_FFN, H_POS = 16, 32, 2, 4, 64, 200
PROJ = 2048
AUDIO_IN = 151672
HIGGS_MARKERS = [("<|audio_bos|>", 151673), ("<|audio_eos|>", 151674)]
PROMPT = "Transcribe the speech. Output only the spoken words in lowercase with no punctuation."

# Mega-ASR router
R_D, R_LAYERS, R_F, R_C, R_H, R_P, R_HEADS = 16, 2, 32, 8, 8, 64, 4
RANK = 4


def f32(t):
    return t.to(torch.float32)


def draw(shape, g, scale):
    return q3.draw(shape, g, scale)


def tokenizer():
    data, config = q3.tokenizer_files()
    for content, i in HIGGS_MARKERS:
        data["added_tokens"].append({"id": i, "content": content, "special": True, "lstrip": False,
                                     "rstrip": False, "normalized": False, "single_word": False})
    return (data, config), q3.Reference(data)


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


# ---------------------------------------------------------------- Higgs Audio 3

def higgs_encoder_weights(g):
    w = {"conv1.weight": draw((H_D, H_MELS, 3), g, 0.4), "conv1.bias": draw((H_D,), g, 0.1),
         "conv2.weight": draw((H_D, H_D, 3), g, 0.2), "conv2.bias": draw((H_D,), g, 0.1),
         "embed_positions.weight": draw((H_POS, H_D), g, 0.2),
         "layer_norm.weight": 1 + draw((H_D,), g, 0.1), "layer_norm.bias": draw((H_D,), g, 0.05)}
    for i in range(H_LAYERS):
        p = "layers.%d." % i
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn." + k + ".weight"] = draw((H_D, H_D), g, 0.25)
            if k != "k_proj":
                w[p + "self_attn." + k + ".bias"] = draw((H_D,), g, 0.05)
        for k in ("self_attn_layer_norm", "final_layer_norm"):
            w[p + k + ".weight"] = 1 + draw((H_D,), g, 0.1)
            w[p + k + ".bias"] = draw((H_D,), g, 0.05)
        w[p + "fc1.weight"] = draw((H_FFN, H_D), g, 0.2)
        w[p + "fc1.bias"] = draw((H_FFN,), g, 0.05)
        w[p + "fc2.weight"] = draw((H_D, H_FFN), g, 0.15)
        w[p + "fc2.bias"] = draw((H_D,), g, 0.05)
    return w


def higgs_projector_weights(g, temporal):
    w = {"linear1.weight": draw((PROJ, H_D), g, 0.2), "linear1.bias": draw((PROJ,), g, 0.05),
         "linear2.weight": draw((q3.D, PROJ), g, 0.03), "linear2.bias": draw((q3.D,), g, 0.05)}
    if temporal:
        w["temporal.weight"] = draw((H_D, 1, 3), g, 0.5)
        w["temporal.bias"] = draw((H_D,), g, 0.05)
    return w


def higgs_mel(samples):
    # Symmetric Hann window, reflect padding, the last frame dropped, slaney filters, log10
    # floored eight decades below the maximum, then (x + 4) / 4.
    x = np.asarray(samples, dtype=np.float64)
    if len(x) < 640:
        x = np.pad(x, (0, 640 - len(x)))
    n_fft, hop = 400, 160
    x = np.pad(x, (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))
    frames = 1 + (len(x) - n_fft) // hop
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    spec = np.fft.rfft(x[idx] * window, axis=1)[:-1]
    mel = (np.abs(spec) ** 2) @ q3.mel_filters_slaney(n_fft, H_MELS)
    mel = np.log10(np.maximum(mel, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return torch.from_numpy(((mel + 4.0) / 4.0).T.copy())[None]  # [1, mels, F]


def higgs_encode(feats, w):
    x = F.gelu(F.conv1d(feats, w["conv1.weight"], w["conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["conv2.weight"], w["conv2.bias"], stride=2, padding=1))
    x = x.transpose(1, 2)
    T1 = x.shape[1]
    x = x + w["embed_positions.weight"][:T1]
    hd = H_D // H_HEADS
    for i in range(H_LAYERS):
        p = "layers.%d." % i
        a = layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
        q = (a @ w[p + "self_attn.q_proj.weight"].T + w[p + "self_attn.q_proj.bias"]) * hd ** -0.5
        k = a @ w[p + "self_attn.k_proj.weight"].T
        v = a @ w[p + "self_attn.v_proj.weight"].T + w[p + "self_attn.v_proj.bias"]
        split = lambda t: t.view(1, T1, H_HEADS, hd).transpose(1, 2)  # noqa: E731
        att = torch.softmax(split(q) @ split(k).transpose(-1, -2), -1) @ split(v)
        att = att.transpose(1, 2).reshape(1, T1, H_D)
        x = x + att @ w[p + "self_attn.out_proj.weight"].T + w[p + "self_attn.out_proj.bias"]
        m = layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
        m = F.gelu(m @ w[p + "fc1.weight"].T + w[p + "fc1.bias"])
        x = x + m @ w[p + "fc2.weight"].T + w[p + "fc2.bias"]
    T2 = T1 // 2
    x = x[:, :2 * T2].reshape(1, T2, 2, H_D).mean(2)
    return layer_norm(x, w["layer_norm.weight"], w["layer_norm.bias"])


def higgs_project(x, w):
    if "temporal.weight" in w:
        x = F.conv1d(x.transpose(1, 2), w["temporal.weight"], w["temporal.bias"], stride=2,
                     padding=1, groups=H_D).transpose(1, 2)
    return F.relu(x @ w["linear1.weight"].T + w["linear1.bias"]) @ w["linear2.weight"].T + w["linear2.bias"]


def higgs_chunks(samples, seconds):
    c = max(1, int(seconds * SR))
    pieces = [samples[i:i + c] for i in range(0, len(samples), c)]
    target = max(640, max(len(p) for p in pieces))
    return [np.pad(p, (0, target - len(p))) for p in pieces]


def parse_output(s):
    s = re.sub(r"<think>.*?</think>", "", s, flags=re.S)
    if "<think>" in s:
        s = s[s.index("<think>") + len("<think>"):]
    s = re.sub(r"<\|.*?\|>", "", s)
    return s.strip()


def higgs_transcribe(enc, proj, dec, head, ref, samples):
    chunks = higgs_chunks(samples, 4.0)
    feats = [higgs_mel(p) for p in chunks]
    pooled = [higgs_encode(f, enc) for f in feats]
    audio = [higgs_project(x, proj) for x in pooled]
    enc_ids = lambda t: ref.encode(t)  # noqa: E731
    prefix = enc_ids("<|im_start|>user\n") + enc_ids(PROMPT) + enc_ids("<|audio_bos|>")
    suffix = enc_ids("<|audio_eos|>") + enc_ids("<|im_end|>\n") + enc_ids("<|im_start|>assistant\n")
    ids = prefix + [AUDIO_IN] * len(chunks) + suffix
    table = dec["embed_tokens.weight"]
    emb = torch.cat([table[torch.tensor(prefix)]] + [a[0] for a in audio] +
                    [table[torch.tensor(suffix)]])[None]
    tokens, margins, first, cache = [], [], None, []
    x = emb
    for _ in range(MAX_TOKENS):
        h = q3.decode_step(dec, x, cache)
        logits = h[0, -1] @ head.T
        if first is None:
            first = logits
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t in END_IDS:
            break
        tokens.append(t)
        x = table[t][None, None]
    text = q3.reference_decode(ref, tokens)
    result = {"prompt": ids, "tokens": tokens, "text": parse_output(text), "raw": text,
              "prompt_tokens": emb.shape[1]}
    arrays = {"features.0": feats[0][0], "features.last": feats[-1][0], "pooled.0": pooled[0][0],
              "projected": torch.cat([a[0] for a in audio]), "first_logits": first}
    return result, arrays, min(margins)


def higgs_config(temporal):
    return {"model_type": "higgs_audio_3",
            "audio_encoder_config": {"num_mel_bins": H_MELS, "encoder_layers": H_LAYERS,
                                     "encoder_attention_heads": H_HEADS, "encoder_ffn_dim": H_FFN,
                                     "d_model": H_D, "max_source_positions": H_POS},
            "text_config": q3.text_config(), "projector_temporal_downsample": 2 if temporal else 1,
            "audio_in_token_idx": AUDIO_IN, "chunk_size_seconds": 4.0, "sample_rate": SR}


def higgs_checkpoint(enc, proj, dec, head, g, cast=f32):
    # The published layout: torch convolutions, top-level decoder keys, speech-output heads.
    out = {"audio_tower." + k: cast(v) for k, v in enc.items()}
    out.update({"audio_encoder_proj." + k: cast(v) for k, v in proj.items()})
    out.update({k: cast(v) for k, v in dec.items()})
    out["audio_decoder_proj.text_lm_head.weight"] = cast(head)
    out["audio_codebook_embeddings.0.weight"] = cast(draw((16, q3.D), g, 1.0))
    out["audio_decoder_proj.audio_lm_head.weight"] = cast(draw((16, q3.D), g, 1.0))
    return out


def write_folder(folder, config, files, tok):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    for name, weights in files.items():
        pk.save_safetensors(os.path.join(folder, name), weights)


def higgs(out, tok, ref, results, arrays):
    samples = pk.recording(10.0, 3).astype(np.float32)
    for seed in range(500, 600):
        g = torch.Generator().manual_seed(seed)
        enc = {k: f32(v).double() for k, v in higgs_encoder_weights(g).items()}
        proj2 = {k: f32(v).double() for k, v in higgs_projector_weights(g, True).items()}
        proj1 = {k: v for k, v in proj2.items() if not k.startswith("temporal")}
        dec = {k: f32(v).double() for k, v in q3.real_vocab_decoder(g, ref).items()}
        # A head of its own: the table's rows with a little noise, so a tied head would differ.
        head = f32(dec["embed_tokens.weight"] + draw((REAL_V, q3.D), g, 0.01)).double()
        r2, a2, m2 = higgs_transcribe(enc, proj2, dec, head, ref, samples)
        r1, a1, m1 = higgs_transcribe(enc, proj1, dec, head, ref, samples)
        if min(m1, m2) > 1e-3 and r2["tokens"]:
            break
    results["higgs"] = {"seed": seed, "ds2": r2, "ds1": r1}
    arrays["higgs.audio"] = torch.from_numpy(samples)
    for k, v in a2.items():
        arrays["higgs.ds2." + k] = f32(v)
    for k, v in a1.items():
        arrays["higgs.ds1." + k] = f32(v)
    full = higgs_checkpoint(enc, proj2, dec, head, g)
    # Two files: the second holds the decoder and replaces a key the first holds stale.
    first = {k: v for k, v in full.items() if k.startswith("audio_")}
    second = {k: v for k, v in full.items() if not k.startswith("audio_")}
    first["norm.weight"] = torch.zeros(q3.D)
    write_folder(os.path.join(out, "higgs"), higgs_config(True),
                 {"model-00001-of-00002.safetensors": first,
                  "model-00002-of-00002.safetensors": second}, tok)
    write_folder(os.path.join(out, "higgs_ds1"), higgs_config(False),
                 {"model.safetensors": {k: v for k, v in full.items()
                                        if not k.startswith("audio_encoder_proj.temporal")}}, tok)
    # bfloat16: the reference runs on the rounded weights.
    rounded = lambda w: {k: v.to(torch.bfloat16).double() for k, v in w.items()}  # noqa: E731
    _, a16, _ = higgs_transcribe(rounded(enc), rounded(proj2), rounded(dec),
                                 head.to(torch.bfloat16).double(), ref, samples)
    arrays["higgs.bf16.projected"] = f32(a16["projected"])
    arrays["higgs.bf16.first_logits"] = f32(a16["first_logits"])
    config = higgs_config(True)
    config["torch_dtype"] = "bfloat16"
    write_folder(os.path.join(out, "higgs_bf16"), config,
                 {"model.safetensors": higgs_checkpoint(enc, proj2, dec, head, g,
                                                        lambda v: v.to(torch.bfloat16))}, tok)


# ---------------------------------------------------------------- Mega-ASR router

def router_sidecar(g):
    # The training framework's names: sequential indices, a fused QKV projection, counters.
    w = {"frontend.conv.0.weight": draw((R_C, 3, 80), g, 0.3), "frontend.conv.0.bias": draw((R_C,), g, 0.1),
         "frontend.conv.4.weight": draw((R_D, 3, R_C), g, 0.3), "frontend.conv.4.bias": draw((R_D,), g, 0.1),
         "pos_encoder.pe": draw((1, R_P, R_D), g, 0.1),
         "transformer.norm.weight": 1 + draw((R_D,), g, 0.1), "transformer.norm.bias": draw((R_D,), g, 0.05),
         "pooling.query.weight": draw((1, R_D), g, 0.5), "pooling.query.bias": draw((1,), g, 0.1),
         "classifier.0.weight": draw((R_H, R_D), g, 0.5), "classifier.0.bias": draw((R_H,), g, 0.1),
         "classifier.3.weight": draw((2, R_H), g, 0.5), "classifier.3.bias": draw((2,), g, 0.1)}
    for i, n in (("1", R_C), ("5", R_D)):
        p = "frontend.conv.%s." % i
        w[p + "weight"] = 1 + draw((n,), g, 0.2)
        w[p + "bias"] = draw((n,), g, 0.1)
        w[p + "running_mean"] = draw((n,), g, 0.3)
        w[p + "running_var"] = 1 + draw((n,), g, 0.5) * 0.5
        w[p + "num_batches_tracked"] = torch.tensor(1000, dtype=torch.int64)
    for i in range(R_LAYERS):
        p = "transformer.layers.%d." % i
        w[p + "self_attn.in_proj_weight"] = draw((3 * R_D, R_D), g, 0.3)
        w[p + "self_attn.in_proj_bias"] = draw((3 * R_D,), g, 0.05)
        w[p + "self_attn.out_proj.weight"] = draw((R_D, R_D), g, 0.3)
        w[p + "self_attn.out_proj.bias"] = draw((R_D,), g, 0.05)
        for k in ("norm1", "norm2"):
            w[p + k + ".weight"] = 1 + draw((R_D,), g, 0.1)
            w[p + k + ".bias"] = draw((R_D,), g, 0.05)
        w[p + "linear1.weight"] = draw((R_F, R_D), g, 0.3)
        w[p + "linear1.bias"] = draw((R_F,), g, 0.05)
        w[p + "linear2.weight"] = draw((R_D, R_F), g, 0.2)
        w[p + "linear2.bias"] = draw((R_D,), g, 0.05)
    return w


def router_features(samples):
    # Periodic Hann window, every frame kept, no clamp against the maximum.
    n_fft, hop = 400, 160
    x = np.pad(np.asarray(samples, dtype=np.float64), (n_fft // 2, n_fft // 2), mode="reflect")
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n_fft) / n_fft))
    frames = 1 + (len(x) - n_fft) // hop
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    mel = (np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2) @ q3.mel_filters_slaney(n_fft, 80)
    return torch.from_numpy((np.log10(np.maximum(mel, 1e-10)) + 4.0) / 4.0)  # [frames, 80]


def batch_norm(x, w, p):
    return (x - w[p + "running_mean"]) / torch.sqrt(w[p + "running_var"] + 1e-5) * w[p + "weight"] + w[p + "bias"]


def router_logits(w, samples):
    x = router_features(samples)[None]  # [1, frames, 80]
    for conv, bn in (("0", "1"), ("4", "5")):
        cw = w["frontend.conv.%s.weight" % conv].permute(0, 2, 1)  # [out, in, 3]
        x = F.conv1d(x.transpose(1, 2), cw, w["frontend.conv.%s.bias" % conv], stride=2, padding=1).transpose(1, 2)
        x = F.gelu(batch_norm(x, w, "frontend.conv.%s." % bn))
    T = x.shape[1]
    assert T <= R_P
    h = x + w["pos_encoder.pe"][:, :T]
    d = R_D // R_HEADS
    for i in range(R_LAYERS):
        p = "transformer.layers.%d." % i
        a = layer_norm(h, w[p + "norm1.weight"], w[p + "norm1.bias"])
        qkv = a @ w[p + "self_attn.in_proj_weight"].T + w[p + "self_attn.in_proj_bias"]
        q, k, v = [t.view(1, T, R_HEADS, d).transpose(1, 2) for t in qkv.split(R_D, -1)]
        att = torch.softmax((q * d ** -0.5) @ k.transpose(-1, -2), -1) @ v
        att = att.transpose(1, 2).reshape(1, T, R_D)
        h = h + att @ w[p + "self_attn.out_proj.weight"].T + w[p + "self_attn.out_proj.bias"]
        m = layer_norm(h, w[p + "norm2.weight"], w[p + "norm2.bias"])
        h = h + F.gelu(m @ w[p + "linear1.weight"].T + w[p + "linear1.bias"]) @ w[p + "linear2.weight"].T + w[p + "linear2.bias"]
    h = layer_norm(h, w["transformer.norm.weight"], w["transformer.norm.bias"])
    s = (h @ w["pooling.query.weight"].T + w["pooling.query.bias"])[..., 0]
    pooled = (torch.softmax(s, -1)[..., None] * h).sum(1)
    z = F.gelu(pooled @ w["classifier.0.weight"].T + w["classifier.0.bias"])
    return (z @ w["classifier.3.weight"].T + w["classifier.3.bias"])[0]


def leading_window(samples):
    # The longest prefix whose positions fit the table: T <= P exactly when N < 640 P.
    return samples[:min(len(samples), 640 * R_P - 1)]


# ---------------------------------------------------------------- Mega-ASR adapters

LORA_TARGETS = {"layers.0.self_attn.q_proj": (q3.H * q3.HD, q3.D),
                "audio_tower.layers.0.fc1": (q3.ENC_FFN, q3.ENC_D),
                "layers.1.mlp.up_proj": (q3.I, q3.D),
                "model.layers.1.mlp.up_proj": (q3.I, q3.D)}


def lora_sidecar(g):
    w = {}
    for name, (out_dim, in_dim) in LORA_TARGETS.items():
        w[name + ".lora_A"] = f32(draw((RANK, in_dim), g, 0.5))
        w[name + ".lora_B"] = f32(draw((out_dim, RANK), g, 0.5))
    return w


def module_path(name):
    return "model." + name if name.startswith("layers.") else name


def adapted_weights(flat, lora):
    """Base + B A per target in ascending name order, the product in float32."""
    out = {}
    for name in sorted(LORA_TARGETS):
        key = module_path(name) + ".weight"
        base = out.get(key, flat[key])
        out[key] = base + (lora[name + ".lora_B"].float() @ lora[name + ".lora_A"].float()).to(base.dtype)
    return out


def split_weights(flat):
    enc = {k[len("audio_tower."):]: v for k, v in flat.items() if k.startswith("audio_tower.")}
    dec = {k[len("model."):]: v for k, v in flat.items() if k.startswith("model.")}
    # The reference encoder reads torch convolutions.
    for k in list(enc):
        if k.startswith("conv2d") and enc[k].dim() == 4:
            enc[k] = enc[k].permute(0, 3, 1, 2)
    return ({k: v.double() for k, v in enc.items()}, {k: v.double() for k, v in dec.items()})


def mega_parse(text):
    name, rest = q3.split_language_prefix(text)
    t = text.strip()
    if name:
        return name, rest
    return ("English", t) if t else (None, "")


def mega_transcribe(flat, ref, samples, head=None):
    enc, dec = split_weights(flat)
    head = None if head is None else head.double()
    r, first, margin = q3.transcribe(enc, dec, ref, samples, None, head)
    language, text = mega_parse(r["text"])
    return {"tokens": r["tokens"], "text": text, "language": language, "raw": r["text"]}, first, margin


def mega_flat(enc, dec):
    flat = {"audio_tower." + k: f32(v.permute(0, 2, 3, 1) if k.startswith("conv2d") and v.dim() == 4 else v)
            for k, v in enc.items()}
    flat.update({"model." + k: f32(v) for k, v in dec.items()})
    return flat


def mega_config(text_config=None):
    return {"model_type": "mega_asr", "support_languages": ["English", "Chinese"],
            "audio_config": q3.audio_config(), "text_config": text_config or q3.text_config()}


def write_mega(folder, config, flat, tok, router, lora):
    write_folder(folder, config, {"model.safetensors": flat}, tok)
    os.makedirs(os.path.join(folder, "extras"))
    pk.save_safetensors(os.path.join(folder, "extras", "router.safetensors"), router)
    pk.save_safetensors(os.path.join(folder, "extras", "lora.safetensors"), lora)


def mega(out, tok, ref, results, arrays):
    short = pk.recording(3.0, 1).astype(np.float32)
    one = short[:SR]
    for seed in range(700, 800):
        g = torch.Generator().manual_seed(seed)
        enc = {k: f32(v).double() for k, v in q3.encoder_weights(g).items()}
        dec = {k: f32(v).double() for k, v in q3.real_vocab_decoder(g, ref).items()}
        flat = mega_flat(enc, dec)
        lora = lora_sidecar(g)
        router = {k: (v if v.dtype == torch.int64 else f32(v)) for k, v in router_sidecar(g).items()}
        rw = {k: v.double() for k, v in router.items() if v.dtype != torch.int64}
        logits = {"one": router_logits(rw, one), "short": router_logits(rw, leading_window(short))}
        prob = {k: float(torch.softmax(v, -1)[1]) for k, v in logits.items()}
        adapted = adapted_weights(flat, lora)
        robust_flat = dict(flat)
        robust_flat.update(adapted)
        base, _, m1 = mega_transcribe(flat, ref, short)
        robust, _, m2 = mega_transcribe(robust_flat, ref, short)
        if min(m1, m2) > 1e-3 and base["tokens"] != robust["tokens"] and \
                abs(prob["short"] - 0.5) > 0.02:
            break
    results["mega"] = {"seed": seed, "base": base, "robust": robust, "probability": prob,
                       "automatic": robust if prob["short"] >= 0.5 else base,
                       "adapted": sorted(adapted)}
    arrays["mega.audio"] = torch.from_numpy(short)
    for k, v in logits.items():
        arrays["mega.router." + k] = f32(v)
    for k, v in adapted.items():
        arrays["mega.adapted." + k] = v
    write_mega(os.path.join(out, "mega"), mega_config(), flat, tok, router, lora)

    # A decoder that writes "language English<asr_text>the speech": the stream's held-back header
    # and the space between chunks. Its own head; no adapters in the request (mode base).
    g = torch.Generator().manual_seed(seed + 1000)
    dec_u, head = q3.untied_weights(g, dec, ref)
    flat_u = mega_flat(enc, dec_u)
    flat_u["lm_head.weight"] = f32(head)
    chunks = []
    for piece, start in q3.split_chunks(short, q3.UNTIED_CHUNK, 1.0):
        enc_d, dec_d = split_weights(flat_u)
        r, _, m = q3.transcribe(enc_d, dec_d, ref, piece, None, head.double())
        assert m > 1e-3, m
        language, text = mega_parse(r["text"])
        start = float(np.float32(start))  # the chunker reports its start times in float32
        chunks.append({"text": text, "language": language, "start": start,
                       "end": len(piece) / SR + start, "tokens": r["tokens"]})
    assert len(chunks) >= 2
    results["mega_untied"] = {"chunk": q3.UNTIED_CHUNK, "chunks": chunks,
                              "pieces": [ref.decode([t], False) for t in chunks[0]["tokens"]]}
    untied_text = dict(q3.text_config())
    untied_text["tie_word_embeddings"] = False
    write_mega(os.path.join(out, "mega_untied"), mega_config(untied_text), flat_u, tok, router, lora)


def models(out):
    tok, ref = tokenizer()
    results, arrays = {}, {}
    higgs(out, tok, ref, results, arrays)
    mega(out, tok, ref, results, arrays)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(results, f, ensure_ascii=False, indent=1)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), arrays)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "models":
        if os.path.exists(sys.argv[2]):
            shutil.rmtree(sys.argv[2])
        os.makedirs(sys.argv[2])
        models(sys.argv[2])
    else:
        sys.exit("usage: audio_lm_recogniser_fixtures_higgs_mega.py models <folder>")
