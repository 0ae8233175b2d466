#!/usr/bin/python3
"""Writes small random-weight folders of the audio-language-model recognisers and the outputs a
plain-torch reference computes for them.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 audio_lm_recogniser_fixtures.py <out> [funasr] [glmasr]
With no family named, every family is written. Each family writes <out>/<family>/ with its model
folders, expected.json and expected.safetensors. The folders are too large to check in (the Qwen3
decoders have the real 151,936-entry vocabulary), so the tests run this once per build tree.

The references are written from the models' equations, in float64:
  funasr: the Kaldi-style filterbank (numpy), the low-frame-rate stacking, the SANM encoder, the
          adaptor (frame merging, ReLU projection, pre-norm blocks with a width/4 feed-forward), the
          chat prompt with its Chinese instruction and placeholders, and greedy decoding with the
          Qwen3 decoder whose logits come from the token table.
  glmasr: the HTK log-mel, the Whisper-style encoder with rotary positions on the first half of
          each head (or learned positions), frame merging and the GELU projector, the Llama
          decoder with its own output head, and greedy decoding, single and chunked.
Weights are re-drawn until every greedy choice wins by more than 1e-3.
"""

import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import regex  # noqa: E402  (python3-regex)
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer, recordings, quantizer)
import make_qwen3asr_fixtures as q3  # noqa: E402  (Qwen3 decoder, tokenizer, chunker, log-mel)
import make_sensevoice_fixtures as sv  # noqa: E402  (SANM encoder)
import make_bpe_tokenizer as bpe  # noqa: E402
import lm_reference as lm  # noqa: E402  (rms, rope, attend, causal, heads)

SR = 16000
MARGIN = 1e-3
MAX_TOKENS = 8
# White space on which Python and ICU disagree; texts holding it are re-drawn.
AMBIGUOUS = set("\x0b\x1c\x1d\x1e\x1f\x85")
WHITE = regex.compile(r"\p{White_Space}+")


def f64(t):
    return t.to(torch.float32).to(torch.float64)


def draw(shape, g, scale):
    return f64((torch.rand(shape, generator=g, dtype=torch.float64) * 2 - 1) * scale)


def ws_trim(text):
    return regex.sub(r"^\p{White_Space}+|\p{White_Space}+$", "", text)


def unambiguous(text):
    return not (set(text) & AMBIGUOUS)


def margin_of(logits):
    top = torch.topk(logits, 2).values
    return float(top[0] - top[1])


def f32(t):
    return t.to(torch.float32)


# ================================================================ Fun-ASR-Nano

FUN_D, FUN_HEADS, FUN_UNITS, FUN_BLOCKS, FUN_TP, FUN_KERNEL, FUN_SHIFT = 16, 2, 32, 3, 1, 5, 0
FUN_MELS, FUN_LFR_M, FUN_LFR_N = 8, 7, 6
FUN_INPUT = FUN_MELS * FUN_LFR_M
FUN_DOWN, FUN_FFN, FUN_ADAPTOR_LAYERS, FUN_ADAPTOR_HEADS = 2, 24, 2, 4
FUN_TOKENIZER = "Qwen3-0.6B"
HEAD = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
TAIL = "<|im_end|>\n<|im_start|>assistant\n"
CONTEXT_HEADER = ("请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n"
                  "**上下文信息：**\n\n\n")


def fun_window(name, n):
    a = np.arange(n) * (np.float32(6.2831855) / (n - 1))
    name = name.lower()
    if name == "hamming":
        return 0.54 - 0.46 * np.cos(a)
    if name in ("hanning", "hann"):
        return 0.5 - 0.5 * np.cos(a)
    if name == "povey":
        return (0.5 - 0.5 * np.cos(a)) ** 0.85
    return np.ones(n)


def fun_mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def fbank(samples, fs=SR, n_mels=FUN_MELS, length_ms=25, shift_ms=10, window="hamming"):
    x = np.asarray(samples, np.float32).astype(np.float64) * 32768.0
    win, shift = fs * length_ms // 1000, fs * shift_ms // 1000
    frames = (len(x) - win) // shift + 1
    rows = np.stack([x[i * shift:i * shift + win] for i in range(frames)])
    rows = rows - rows.mean(1, keepdims=True)
    rows = np.concatenate([rows[:, :1], rows[:, 1:] - 0.97 * rows[:, :-1]], 1)
    rows = rows * fun_window(window, win)[None]
    nfft = 2
    while nfft < win:
        nfft *= 2
    rows = np.pad(rows, ((0, 0), (0, nfft - win)))
    power = np.abs(np.fft.rfft(rows, axis=1)) ** 2
    low, high = 1127.0 * np.log(np.float32(1.0285714)), fun_mel(fs / 2)
    delta = (high - low) / (n_mels + 1)
    mels = fun_mel(np.arange(nfft // 2) * fs / nfft)
    w = np.zeros((n_mels, nfft // 2 + 1))
    for m in range(n_mels):
        left, centre, right = low + m * delta, low + (m + 1) * delta, low + (m + 2) * delta
        w[m, :nfft // 2] = np.maximum(0, np.minimum((mels - left) / (centre - left), (right - mels) / (right - centre)))
    return np.log(np.maximum(power @ w.T, 1e-8))


def fun_set_encoder_shape():
    # The SenseVoice reference reads its sizes from module globals.
    sv.D, sv.HEADS, sv.UNITS, sv.BLOCKS, sv.TP_BLOCKS = FUN_D, FUN_HEADS, FUN_UNITS, FUN_BLOCKS, FUN_TP
    sv.KERNEL, sv.SHIFT, sv.INPUT = FUN_KERNEL, FUN_SHIFT, FUN_INPUT


def fun_encoder_weights(g):
    fun_set_encoder_shape()
    torch_g = torch.Generator().manual_seed(int(torch.randint(0, 2 ** 31, (1,), generator=g)))
    w = {}
    sv.layer_weights(w, torch_g, "encoder.encoders0.0.", FUN_INPUT)
    for i in range(FUN_BLOCKS - 1):
        sv.layer_weights(w, torch_g, "encoder.encoders.%d." % i, FUN_D)
    for i in range(FUN_TP):
        sv.layer_weights(w, torch_g, "encoder.tp_encoders.%d." % i, FUN_D)
    sv.norm_weights(w, torch_g, "encoder.after_norm", FUN_D)
    sv.norm_weights(w, torch_g, "encoder.tp_norm", FUN_D)
    return {k: f64(v) for k, v in w.items()}


def fun_adaptor_weights(g):
    d = q3.D
    w = {"linear1.weight": draw((FUN_FFN, FUN_D * FUN_DOWN), g, 0.3), "linear1.bias": draw((FUN_FFN,), g, 0.1),
         "linear2.weight": draw((d, FUN_FFN), g, 0.3), "linear2.bias": draw((d,), g, 0.1)}
    for i in range(FUN_ADAPTOR_LAYERS):
        p = "blocks.%d." % i
        for k in ("linear_q", "linear_k", "linear_v", "linear_out"):
            w[p + "self_attn." + k + ".weight"] = draw((d, d), g, 0.25)
            w[p + "self_attn." + k + ".bias"] = draw((d,), g, 0.05)
        w[p + "feed_forward.w_1.weight"] = draw((d // 4, d), g, 0.3)
        w[p + "feed_forward.w_1.bias"] = draw((d // 4,), g, 0.05)
        w[p + "feed_forward.w_2.weight"] = draw((d, d // 4), g, 0.3)
        w[p + "feed_forward.w_2.bias"] = draw((d,), g, 0.05)
        for k in ("norm1", "norm2"):
            w[p + k + ".weight"] = 1 + draw((d,), g, 0.1)
            w[p + k + ".bias"] = draw((d,), g, 0.05)
    return w


def fun_encode(features, enc):
    fun_set_encoder_shape()
    return sv.encoder(torch.from_numpy(np.asarray(features, np.float32)).to(torch.float64)[None], enc)


def fun_adapt(x, w):
    B, T, D = x.shape
    padded = -(-T // FUN_DOWN) * FUN_DOWN
    x = torch.cat([x, torch.zeros(B, padded - T, D, dtype=x.dtype)], 1).reshape(B, padded // FUN_DOWN, D * FUN_DOWN)
    x = pk.linear(torch.relu(pk.linear(x, w["linear1.weight"], w["linear1.bias"])), w["linear2.weight"], w["linear2.bias"])
    d, h = x.shape[-1], FUN_ADAPTOR_HEADS
    for i in range(FUN_ADAPTOR_LAYERS):
        p = "blocks.%d." % i
        y = pk.layer_norm(x, w[p + "norm1.weight"], w[p + "norm1.bias"])
        a = p + "self_attn."
        q, k, v = (lm.split_heads(pk.linear(y, w[a + n + ".weight"], w[a + n + ".bias"]), h, d // h)
                   for n in ("linear_q", "linear_k", "linear_v"))
        o = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d // h), -1) @ v
        x = x + pk.linear(lm.merge_heads(o), w[a + "linear_out.weight"], w[a + "linear_out.bias"])
        z = pk.layer_norm(x, w[p + "norm2.weight"], w[p + "norm2.bias"])
        f = p + "feed_forward."
        x = x + pk.linear(torch.relu(pk.linear(z, w[f + "w_1.weight"], w[f + "w_1.bias"])),
                          w[f + "w_2.weight"], w[f + "w_2.bias"])
    return x


def fun_instruction(items, language_name=None, itn=True):
    text = ""
    if items:
        text += CONTEXT_HEADER + "热词列表：[" + ", ".join(items) + "]\n"
    text += ("语音转写成" + language_name) if language_name else "语音转写"
    if not itn:
        text += "，不进行文本规整"
    return text + "："


def fun_clean(text):
    return ws_trim(WHITE.sub(" ", text.replace("/sil", " ")))


def fun_stream_pieces(ref, tokens):
    pieces, streamed = [], ""
    for k in range(1, len(tokens) + 1):
        decoded = q3.reference_decode(ref, tokens[:k])
        if decoded.startswith(streamed) and not decoded.endswith("\ufffd"):
            if len(decoded) > len(streamed):
                pieces.append(decoded[len(streamed):])
            streamed = decoded
    return pieces


def fun_transcribe(enc, ada, dec, ref, samples, items=(), budget=MAX_TOKENS):
    bank = fbank(samples)
    stacked = sv.lfr(bank, FUN_LFR_M, FUN_LFR_N)
    encoded = fun_encode(stacked, enc)
    adapted = fun_adapt(encoded, ada)
    T, J = stacked.shape[0], adapted.shape[1]
    n = (T - 1) // 8 + 1
    prefix = ref.encode(HEAD + fun_instruction(list(items)))
    suffix = ref.encode(TAIL)
    ids = prefix + [0] * n + suffix
    table = dec["embed_tokens.weight"]
    emb = table[torch.tensor(ids)]
    m = min(J, n)
    emb = torch.cat([emb[:len(prefix)], adapted[0, :m], emb[len(prefix) + m:]])[None]
    out, margins, cache = [], [1.0], []
    h = q3.decode_step(dec, emb, cache)
    for _ in range(max(budget, 0)):
        logits = h[0, -1] @ table.T
        margins.append(margin_of(logits))
        t = int(torch.argmax(logits))
        if t in q3.END_IDS:
            break
        out.append(t)
        if len(out) == budget:
            break
        h = q3.decode_step(dec, table[t][None, None], cache)
    decoded = q3.reference_decode(ref, out)
    result = {"prompt": ids, "placeholders": n, "prefix": len(prefix), "tokens": out,
              "text": fun_clean(decoded), "pieces": fun_stream_pieces(ref, out)}
    arrays = {"bank": bank, "stacked": stacked, "encoded": encoded[0], "adapted": adapted[0], "embeddings": emb[0]}
    ok = unambiguous(decoded)
    return result, arrays, min(margins) if ok else 0.0


def fun_config():
    text = q3.text_config()
    return {"model_type": "fun_asr_nano", "input_size": FUN_INPUT, "qwen_tokenizer_path": FUN_TOKENIZER,
            "frontend_conf": {"fs": SR, "window": "hamming", "n_mels": FUN_MELS, "frame_length": 25,
                              "frame_shift": 10, "lfr_m": FUN_LFR_M, "lfr_n": FUN_LFR_N},
            "audio_encoder_conf": {"output_size": FUN_D, "attention_heads": FUN_HEADS, "linear_units": FUN_UNITS,
                                   "num_blocks": FUN_BLOCKS, "tp_blocks": FUN_TP, "kernel_size": FUN_KERNEL,
                                   "sanm_shfit": FUN_SHIFT, "normalize_before": True},
            "audio_adaptor_conf": {"downsample_rate": FUN_DOWN, "ffn_dim": FUN_FFN, "llm_dim": q3.D,
                                   "encoder_dim": FUN_D, "n_layer": FUN_ADAPTOR_LAYERS,
                                   "attention_heads": FUN_ADAPTOR_HEADS},
            "llm_config": text, "default_max_tokens": MAX_TOKENS}


def fun_quantized(dec):
    stored, packed, effective = {}, [], dict(dec)
    for k, v in dec.items():
        if k.startswith("layers.") and k.endswith("_proj.weight"):
            q, scales, biases, deq = pk.quantize_affine(f32(v))
            base = k[:-len(".weight")]
            stored[base + ".weight"], stored[base + ".scales"], stored[base + ".biases"] = q, scales, biases
            packed.append(base + ".weight")
            effective[k] = deq.to(torch.float64)
        else:
            stored[k] = f32(v)
    return effective, stored, packed


def fun_write(folder, config, weights, tok, packed=()):
    os.makedirs(os.path.join(folder, FUN_TOKENIZER), exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, FUN_TOKENIZER, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights, packed)


HOT_WORDS = ["matrix", "  ", "tensor"]
CONTEXT = "  weekly budget review "
STREAM_CHUNK = 2.0
CHUNKED_MAX_TOKENS = 3 * MAX_TOKENS
END_SCALE = 0.6


def funasr(out):
    tok = q3.tokenizer_files()
    ref = q3.Reference(tok[0])
    short = pk.recording(3.0, 11).astype(np.float32)
    for seed in range(500, 700):
        g = torch.Generator().manual_seed(seed)
        enc = fun_encoder_weights(g)
        ada = fun_adaptor_weights(g)
        dec = {k: f64(v) for k, v in q3.real_vocab_decoder(g, ref).items()}
        # Stops within reach, so that a chunk can end before the shared budget does.
        for i in q3.END_IDS:
            dec["embed_tokens.weight"][i] = draw((q3.D,), g, END_SCALE)
        results, margin = {}, 1.0
        plain, arrays, m = fun_transcribe(enc, ada, dec, ref, short)
        margin = min(margin, m)
        results["plain"] = plain
        hot, _, m = fun_transcribe(enc, ada, dec, ref, short, ["matrix", "tensor"])
        margin = min(margin, m)
        results["hot_words"] = hot
        ctx, _, m = fun_transcribe(enc, ada, dec, ref, short, [CONTEXT.strip()])
        margin = min(margin, m)
        results["context"] = ctx
        chunks, generated = [], 0
        for piece, start in q3.split_chunks(short, STREAM_CHUNK, 1.0):
            r, _, m = fun_transcribe(enc, ada, dec, ref, piece, (), CHUNKED_MAX_TOKENS - generated)
            generated += len(r["tokens"])
            margin = min(margin, m)
            r.update({"start": start, "end": float(np.float32(start) + np.float32(len(piece)) / np.float32(SR))})
            chunks.append(r)
        results["chunked"] = chunks
        effective, stored, packed = fun_quantized(dec)
        q4, _, m = fun_transcribe(enc, ada, effective, ref, short)
        margin = min(margin, m)
        results["q4"] = q4
        if (margin > MARGIN and len(chunks) == 2 and all(c["tokens"] for c in chunks) and
                len(plain["tokens"]) >= 3 and len(hot["tokens"]) >= 2 and len(ctx["tokens"]) >= 2 and
                generated < CHUNKED_MAX_TOKENS):
            break
    results["seed"] = seed
    results["chunked_max_tokens"] = CHUNKED_MAX_TOKENS
    folder = os.path.join(out, "model")
    weights = {"module.audio_encoder." + k[len("encoder."):]: f32(v) for k, v in enc.items()}
    weights.update({"module.audio_adaptor." + k: f32(v) for k, v in ada.items()})
    weights.update({"module.llm.model." + k: f32(v) for k, v in dec.items()})
    weights["module.llm.lm_head.weight"] = f32(dec["embed_tokens.weight"])
    os.makedirs(os.path.join(folder, FUN_TOKENIZER), exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(fun_config(), f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, FUN_TOKENIZER, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    # Two files: the later one's copy of a key wins.
    stale = {"module.audio_adaptor.linear2.bias": torch.zeros(q3.D)}
    pk.save_safetensors(os.path.join(folder, "model-00001.safetensors"), stale)
    pk.save_safetensors(os.path.join(folder, "model-00002.safetensors"), weights)

    # Affine 4-bit group-32 decoder layers; the reference ran on the dequantized weights.
    q4 = {"audio_encoder." + k[len("encoder."):]: f32(v) for k, v in enc.items()}
    q4.update({"audio_adaptor." + k: f32(v) for k, v in ada.items()})
    q4.update({"llm.model." + k: v for k, v in stored.items()})
    q4_config = dict(fun_config(), quantization={"group_size": 32, "bits": 4})
    fun_write(os.path.join(out, "q4"), q4_config, q4, tok, ["llm.model." + k for k in packed])
    # The adaptor is never quantized: its scales are keys the strict update refuses.
    q4["audio_adaptor.linear2.scales"] = torch.ones(q3.D, FUN_FFN // 8)
    fun_write(os.path.join(out, "q4_adaptor"), q4_config, q4, tok, ["llm.model." + k for k in packed])
    expected = {"audio.short": torch.from_numpy(short)}
    for name, v in arrays.items():
        expected["short." + name] = f32(torch.from_numpy(np.asarray(v)) if isinstance(v, np.ndarray) else v)
    rec = pk.recording(1.0, 12).astype(np.float32)
    expected["audio.second"] = torch.from_numpy(rec)
    for window in ("hamming", "HANNING", "povey", "blackman"):
        expected["fbank.second." + window] = f32(torch.from_numpy(fbank(rec, window=window)))
    expected["fbank.400"] = f32(torch.from_numpy(fbank(rec[:400])))
    expected["fbank.silence"] = f32(torch.from_numpy(fbank(np.zeros(800, np.float32))))
    expected["stacked.second"] = f32(torch.from_numpy(sv.lfr(fbank(rec), FUN_LFR_M, FUN_LFR_N)))
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(results, f, ensure_ascii=False, indent=1)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), expected)


# ================================================================ GLM-ASR

GLM_D, GLM_LAYERS, GLM_HEADS, GLM_FFN, GLM_MELS, GLM_MAX_LEN, GLM_MERGE = 32, 2, 4, 64, 16, 250, 4
GLM_SOURCE_POSITIONS = 256
LM_D, LM_LAYERS, LM_HEADS, LM_KV, LM_I, LM_THETA, LM_EPS = 32, 2, 4, 2, 64, 10000.0, 1e-5
LM_HD = LM_D // LM_HEADS
GLM_MARKERS = ["<|endoftext|>", "<|user|>", "<|assistant|>", "<|observation|>", "<|begin_of_audio|>",
               "<|end_of_audio|>"]
GLM_PREFIX = "<|user|>\n<|begin_of_audio|>"
GLM_SUFFIX = "<|end_of_audio|>\nPlease transcribe this audio into text<|assistant|>\n"


def glm_tokenizer():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    first = len(vocab)
    markers = [(c, first + i) for i, c in enumerate(GLM_MARKERS)]
    added = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
              "normalized": False, "single_word": False} for c, i in markers]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": "<|endoftext|>"}
    ids = dict(markers)
    return (data, config), first + len(markers), [ids["<|endoftext|>"], ids["<|user|>"], ids["<|observation|>"]]


def rope_part(x, dims, traditional, base, offset=0):
    """The first `dims` channels of each head turn; traditional pairs adjacent channels."""
    T = x.shape[-2]
    pos = torch.arange(T, dtype=torch.float64) + offset
    inv = base ** (-2.0 * torch.arange(dims // 2, dtype=torch.float64) / dims)
    ang = pos[:, None] * inv[None]
    cos, sin = ang.cos(), ang.sin()
    rot, rest = x[..., :dims], x[..., dims:]
    if traditional:
        a, b = rot[..., 0::2], rot[..., 1::2]
        rot = torch.stack([a * cos - b * sin, a * sin + b * cos], -1).reshape(rot.shape)
    else:
        a, b = rot[..., :dims // 2], rot[..., dims // 2:]
        rot = torch.cat([a * cos - b * sin, a * sin + b * cos], -1)
    return torch.cat([rot, rest], -1)


def glm_encoder_weights(g):
    d = GLM_D
    w = {"whisper.conv1.weight": draw((d, GLM_MELS, 3), g, 0.3), "whisper.conv1.bias": draw((d,), g, 0.1),
         "whisper.conv2.weight": draw((d, d, 3), g, 0.15), "whisper.conv2.bias": draw((d,), g, 0.1),
         "whisper.embed_positions.weight": draw((GLM_SOURCE_POSITIONS, d), g, 0.5),
         "layer_norm.weight": 1 + draw((d,), g, 0.1), "layer_norm.bias": draw((d,), g, 0.05),
         "proj.weight": draw((LM_D, d), g, 0.2), "proj.bias": draw((LM_D,), g, 0.05),
         "adapting.0.weight": draw((2 * LM_D, d * GLM_MERGE), g, 0.15), "adapting.0.bias": draw((2 * LM_D,), g, 0.05),
         "adapting.2.weight": draw((LM_D, 2 * LM_D), g, 0.3), "adapting.2.bias": draw((LM_D,), g, 0.05),
         "audio_bos_eos_token.weight": draw((2, LM_D), g, 1.0)}
    for i in range(GLM_LAYERS):
        p = "whisper.layers.%d." % i
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn." + k + ".weight"] = draw((d, d), g, 0.25)
            if k != "k_proj":
                w[p + "self_attn." + k + ".bias"] = draw((d,), g, 0.05)
        for k in ("self_attn_layer_norm", "final_layer_norm"):
            w[p + k + ".weight"] = 1 + draw((d,), g, 0.1)
            w[p + k + ".bias"] = draw((d,), g, 0.05)
        w[p + "fc1.weight"] = draw((GLM_FFN, d), g, 0.2)
        w[p + "fc1.bias"] = draw((GLM_FFN,), g, 0.05)
        w[p + "fc2.weight"] = draw((d, GLM_FFN), g, 0.15)
        w[p + "fc2.bias"] = draw((d,), g, 0.05)
    return w


def glm_whisper(features, w, use_rope):
    """features [1, F, mels] -> [1, T, d]."""
    x = features.transpose(1, 2)
    x = F.gelu(F.conv1d(x, w["whisper.conv1.weight"], w["whisper.conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["whisper.conv2.weight"], w["whisper.conv2.bias"], stride=2, padding=1))
    x = x.transpose(1, 2)
    T = x.shape[1]
    if not use_rope:
        x = x + w["whisper.embed_positions.weight"][:T]
    hd = GLM_D // GLM_HEADS
    for i in range(GLM_LAYERS):
        p = "whisper.layers.%d." % i
        y = pk.layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
        a = p + "self_attn."
        q = lm.split_heads(pk.linear(y, w[a + "q_proj.weight"], w[a + "q_proj.bias"]), GLM_HEADS, hd)
        k = lm.split_heads(pk.linear(y, w[a + "k_proj.weight"]), GLM_HEADS, hd)
        v = lm.split_heads(pk.linear(y, w[a + "v_proj.weight"], w[a + "v_proj.bias"]), GLM_HEADS, hd)
        if use_rope:
            q, k = rope_part(q, hd // 2, True, 10000.0), rope_part(k, hd // 2, True, 10000.0)
        o = torch.softmax(q @ k.transpose(-1, -2) * hd ** -0.5, -1) @ v
        x = x + pk.linear(lm.merge_heads(o), w[a + "out_proj.weight"], w[a + "out_proj.bias"])
        z = pk.layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
        x = x + pk.linear(F.gelu(pk.linear(z, w[p + "fc1.weight"], w[p + "fc1.bias"])), w[p + "fc2.weight"], w[p + "fc2.bias"])
    return x


def glm_tower(features, w, use_rope):
    h = pk.layer_norm(glm_whisper(features, w, use_rope), w["layer_norm.weight"], w["layer_norm.bias"])
    T, m = h.shape[1], GLM_MERGE
    n = min(GLM_MAX_LEN // m, (T - m) // m + 1)
    merged = h[:, :n * m].reshape(1, n, m * GLM_D)
    x = F.gelu(pk.linear(merged, w["adapting.0.weight"], w["adapting.0.bias"]))
    return h, pk.linear(x, w["adapting.2.weight"], w["adapting.2.bias"])


def glm_lm_weights(g, vocab, eos):
    w = {"model.embed_tokens.weight": draw((vocab, LM_D), g, 1.0), "model.norm.weight": 1 + draw((LM_D,), g, 0.1),
         "lm_head.weight": draw((vocab, LM_D), g, 0.5)}
    for i in range(LM_LAYERS):
        p = "model.layers.%d." % i
        w[p + "self_attn.q_proj.weight"] = draw((LM_HEADS * LM_HD, LM_D), g, 0.3)
        w[p + "self_attn.k_proj.weight"] = draw((LM_KV * LM_HD, LM_D), g, 0.3)
        w[p + "self_attn.v_proj.weight"] = draw((LM_KV * LM_HD, LM_D), g, 0.3)
        w[p + "self_attn.o_proj.weight"] = draw((LM_D, LM_HEADS * LM_HD), g, 0.3)
        w[p + "mlp.gate_proj.weight"] = draw((LM_I, LM_D), g, 0.3)
        w[p + "mlp.up_proj.weight"] = draw((LM_I, LM_D), g, 0.3)
        w[p + "mlp.down_proj.weight"] = draw((LM_D, LM_I), g, 0.2)
        w[p + "input_layernorm.weight"] = 1 + draw((LM_D,), g, 0.1)
        w[p + "post_attention_layernorm.weight"] = 1 + draw((LM_D,), g, 0.1)
    # The stop ids stay unlikely, so that decoding runs its budget.
    for i in eos:
        w["lm_head.weight"][i] *= 0.05
    return w


def glm_lm_step(w, h, cache):
    n, past = h.shape[1], (cache[0][0].shape[2] if cache else 0)
    allowed = torch.arange(past + n)[None, :] <= (torch.arange(n)[:, None] + past)
    for i in range(LM_LAYERS):
        p = "model.layers.%d." % i
        x = lm.rms(h, w[p + "input_layernorm.weight"], LM_EPS)
        q = lm.split_heads(x @ w[p + "self_attn.q_proj.weight"].T, LM_HEADS, LM_HD)
        k = lm.split_heads(x @ w[p + "self_attn.k_proj.weight"].T, LM_KV, LM_HD)
        v = lm.split_heads(x @ w[p + "self_attn.v_proj.weight"].T, LM_KV, LM_HD)
        q, k = rope_part(q, LM_HD, False, LM_THETA, past), rope_part(k, LM_HD, False, LM_THETA, past)
        if len(cache) <= i:
            cache.append((k, v))
        else:
            cache[i] = (torch.cat([cache[i][0], k], 2), torch.cat([cache[i][1], v], 2))
        k, v = cache[i]
        h = h + lm.merge_heads(lm.attend(q, k, v, LM_HD ** -0.5, allowed)) @ w[p + "self_attn.o_proj.weight"].T
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], LM_EPS)
        h = h + (F.silu(x @ w[p + "mlp.gate_proj.weight"].T) * (x @ w[p + "mlp.up_proj.weight"].T)) @ w[p + "mlp.down_proj.weight"].T
    return lm.rms(h, w["model.norm.weight"], LM_EPS) @ w["lm_head.weight"].T


def glm_features(samples):
    samples = np.asarray(samples, np.float32)
    if len(samples) < 1120:
        samples = np.pad(samples, (0, 1120 - len(samples)))
    assert q3.M == GLM_MELS
    return torch.from_numpy(q3.log_mel(samples, aligner=True))[None]


def glm_transcribe(enc, dec, ref, eos, samples, use_rope=True):
    feats = glm_features(samples)
    hidden, audio = glm_tower(feats, enc, use_rope)
    n = audio.shape[1]
    prefix, suffix = ref.encode(GLM_PREFIX), ref.encode(GLM_SUFFIX)
    ids = prefix + [0] * n + suffix
    emb = dec["model.embed_tokens.weight"][torch.tensor(ids)]
    emb = torch.cat([emb[:len(prefix)], audio[0], emb[len(prefix) + n:]])[None]
    cache, out, margins = [], [], []
    logits = glm_lm_step(dec, emb, cache)
    for _ in range(MAX_TOKENS):
        row = logits[0, -1]
        margins.append(margin_of(row))
        t = int(torch.argmax(row))
        if t in eos:
            break
        out.append(t)
        logits = glm_lm_step(dec, dec["model.embed_tokens.weight"][t][None, None], cache)
    decoded = ref.decode(out, False)
    result = {"prompt": ids, "prefix": len(prefix), "placeholders": n, "tokens": out, "text": ws_trim(decoded),
              "pieces": [ref.decode([t], False) for t in out]}
    arrays = {"features": feats[0], "hidden": hidden[0], "audio": audio[0], "embeddings": emb[0]}
    return result, arrays, (min(margins) if unambiguous(decoded) else 0.0)


def glm_config(vocab, eos, use_rope, quantization=None):
    c = {"model_type": "glmasr",
         "whisper_config": {"model_type": "glmasr_encoder", "hidden_size": GLM_D, "d_model": 999,
                            "encoder_attention_heads": GLM_HEADS, "intermediate_size": GLM_FFN,
                            "encoder_layers": GLM_LAYERS, "num_mel_bins": GLM_MELS,
                            "max_position_embeddings": GLM_SOURCE_POSITIONS, "rope_traditional": None},
         "lm_config": {"vocab_size": vocab, "hidden_size": LM_D, "intermediate_size": LM_I,
                       "num_hidden_layers": LM_LAYERS, "num_attention_heads": LM_HEADS,
                       "num_key_value_heads": LM_KV, "rms_norm_eps": LM_EPS, "rope_theta": LM_THETA,
                       "eos_token_id": eos, "rope_scaling": {"type": "linear", "factor": 2.5},
                       "sliding_window": 7, "rope_dim": 3},
         "merge_factor": GLM_MERGE, "use_rope": use_rope, "max_whisper_length": GLM_MAX_LEN}
    if quantization:
        c["quantization"] = quantization
    return c


def glm_checkpoint(enc, dec):
    # Convolutions stay [out, in, k], as published.
    w = {"audio_encoder." + k: f32(v) for k, v in enc.items()}
    w.update({k: f32(v) for k, v in dec.items()})
    return w


def glm_write(folder, config, weights, tok, packed=()):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights, packed)


GLM_CHUNK = (GLM_MAX_LEN * 320 / SR) - 2.0


def glmasr(out):
    tok, vocab, eos = glm_tokenizer()
    ref = q3.Reference(tok[0])
    four = pk.recording(4.0, 21).astype(np.float32)
    twelve = pk.recording(12.0, 22).astype(np.float32)
    for seed in range(700, 900):
        g = torch.Generator().manual_seed(seed)
        enc = glm_encoder_weights(g)
        dec = glm_lm_weights(g, vocab, eos)
        results, margin = {}, 1.0
        rope, rope_arrays, m = glm_transcribe(enc, dec, ref, eos, four, True)
        margin = min(margin, m)
        norope, norope_arrays, m = glm_transcribe(enc, dec, ref, eos, four, False)
        margin = min(margin, m)
        chunks = []
        total = len(twelve) / SR
        for piece, start in q3.split_chunks(twelve, GLM_CHUNK, 1.0, 2.0, 100.0):
            r, _, m = glm_transcribe(enc, dec, ref, eos, piece, True)
            margin = min(margin, m)
            r.update({"start": start, "end": min(start + len(piece) / SR, total)})
            chunks.append(r)
        tiny, _, m = glm_transcribe(enc, dec, ref, eos, four[:300], True)
        margin = min(margin, m)
        if margin > MARGIN and rope["tokens"] and len(chunks) >= 3:
            break
    results = {"seed": seed, "eos": eos, "vocab": vocab, "rope": rope, "norope": norope, "chunked": chunks,
               "tiny": tiny}
    weights = glm_checkpoint(enc, dec)
    glm_write(os.path.join(out, "rope"), glm_config(vocab, eos, True), weights, tok)
    glm_write(os.path.join(out, "norope"), glm_config(vocab, eos, False), weights, tok)
    # Affine 4-bit group-32 decoder layers, the first layer's gate at 8 bits through its own
    # entry; the reference runs on the dequantized weights.
    stored, packed, effective = dict(weights), [], dict(dec)
    special = "model.layers.0.mlp.gate_proj"
    for k, v in dec.items():
        if k.startswith("model.layers.") and k.endswith("_proj.weight"):
            base = k[:-len(".weight")]
            bits = 8 if base == special else 4
            q, scales, biases, deq = pk.quantize_affine(f32(v), 32, bits)
            del stored[k]
            stored[base + ".weight"], stored[base + ".scales"], stored[base + ".biases"] = q, scales, biases
            packed.append(base + ".weight")
            effective[k] = deq.to(torch.float64)
    quantization = {"group_size": 32, "bits": 4, special: {"group_size": 32, "bits": 8}}
    glm_write(os.path.join(out, "q4"), glm_config(vocab, eos, True, quantization), stored, tok, packed)
    q4, _, _ = glm_transcribe(enc, effective, ref, eos, four, True)
    results["q4"] = q4
    expected = {"audio.four": torch.from_numpy(four), "audio.twelve": torch.from_numpy(twelve)}
    for name, v in rope_arrays.items():
        expected["rope." + name] = f32(v)
    for name, v in norope_arrays.items():
        expected["norope." + name] = f32(v)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(results, f, ensure_ascii=False, indent=1)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), expected)


FAMILIES = {"funasr": funasr, "glmasr": glmasr}


def main(argv):
    if not argv:
        sys.exit("usage: audio_lm_recogniser_fixtures.py <out> [" + "] [".join(FAMILIES) + "]")
    out, names = argv[0], argv[1:] or list(FAMILIES)
    for name in names:
        if name not in FAMILIES:
            sys.exit("unknown family: " + name)
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        FAMILIES[name](folder)


if __name__ == "__main__":
    main(sys.argv[1:])
