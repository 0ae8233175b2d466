#!/usr/bin/python3
# A tiny random-weight Nemotron Transcribe folder in the training (source) layout over two shards,
# and what a plain torch forward written from the model's equations makes of two recordings:
# log-mel frames, the speech and speaker branches window by window with the speaker cache and its
# compression, the fused and projected audio embeddings, the prompt with the audio run, the
# Nemotron-H prefill logits and greedy tokens, and CTC log-probabilities of chosen columns.
#
#   make_nemotron_transcribe_fixtures.py        writes nemotron_transcribe/ beside this file
#
# Weights are redrawn until no compared decision (greedy top two, speaker threshold, cache
# selection) lies within 1e-3 of its boundary, so float32 rounding cannot flip one.
import json
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(ROOT, "CorvaneVAD", "tests", "data"))
sys.path.insert(0, os.path.join(ROOT, "Platform", "Foundation", "tests", "data"))
import lm_reference as lm  # noqa: E402  (the Nemotron-H forward)
import make_bpe_tokenizer as bpe  # noqa: E402  (byte-level BPE training and splitting)
import vad_reference as vad  # noqa: E402  (speaker-cache selection, Margins)

torch.set_grad_enabled(False)
torch.set_num_threads(1)
OUT = os.path.join(HERE, "nemotron_transcribe")
SR, FEATURES, NFFT, HOP, WIN, PRE = 16000, 16, 512, 160, 400, 0.97
D, LAYERS, HEADS, K, EXP = 32, 2, 2, 4, 2.0
SD, SHEADS, SPK, TF = 24, 2, 4, 16
WINDOW, LC, RC, FIFO, CACHE, PERIOD = 10, 2, 2, 4, 12, 6
HIDDEN = 64
ALIGN_VOCAB = 450  # unigram_bytes.model of the SentencePiece tests
MODULES = dict(spkcache_len=CACHE, spkcache_sil_frames_per_spk=1, strong_boost_rate=0.75, weak_boost_rate=1.5,
               min_pos_scores_rate=0.5, pred_score_threshold=0.25, scores_boost_latest=0.05, max_index=99999)
ADDED = ["<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|audio|>"] + ["<spk:%d>" % i for i in range(8)] + \
    ["<ev:laugh>"]
INSTRUCTION = ("Produce a verbatim transcript of the audio. Preserve named entities, abbreviations, numbers, dates, "
               "measurements, acronyms, and technical terms as clearly as possible. Keep the same language as spoken "
               "and do not translate.")


def t64(a):
    return torch.as_tensor(np.asarray(a), dtype=torch.float64)


# ---------------------------------------------------------------- files

def save(path, tensors, packed=()):
    codes = {torch.float64: "F64", torch.float32: "F32", torch.bfloat16: "BF16", torch.uint8: "U8", torch.int64: "I64", torch.int32: "I32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        code = "U32" if name in packed else codes[t.dtype]
        if name in packed:
            raw = t.numpy().astype(np.uint32).tobytes()
        else:
            raw = (t.view(torch.int16) if t.dtype == torch.bfloat16 else t).numpy().tobytes()
        header[name] = {"dtype": code, "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":"))
    text += " " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text.encode())
        for b in blobs:
            f.write(b)


def tokenizer():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    first = len(vocab)
    added = [{"id": first + i, "content": c, "special": True, "lstrip": False, "rstrip": False, "normalized": False,
              "single_word": False} for i, c in enumerate(ADDED)]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "eos_token": "<|im_end|>",
              "pad_token": {"content": "<|im_start|>", "special": True},
              "additional_special_tokens": ["<think>", "</think>"],
              "added_tokens_decoder": {str(a["id"]): {"content": a["content"], "special": True} for a in added}}
    ids = {a["content"]: a["id"] for a in added}
    ranks = {(a, b): i for i, (a, b) in enumerate(merges)}
    return data, config, ids, vocab, ranks, first + len(ADDED)


def encode(text, ids, vocab, ranks):
    out, i = [], 0
    while i < len(text):
        hit = next((a for a in ADDED if text.startswith(a, i)), None)
        if hit:
            out.append(ids[hit])
            i += len(hit)
            continue
        j = i
        while j < len(text) and not any(text.startswith(a, j) for a in ADDED):
            j += 1
        for piece in bpe.gpt2_split(text[i:j]):
            out.extend(vocab[s] for s in bpe.bpe(bpe.to_stand_ins(piece), ranks))
        i = j
    return out


def config(vocab_size, eos):
    speech = {"feat_in": FEATURES, "d_model": D, "n_layers": LAYERS, "n_heads": HEADS, "subsampling_factor": K,
              "ff_expansion": EXP, "qk_norm": True, "rotary_fraction": 0.5, "subsampling": "feature_stacking",
              "self_attention_model": "rope", "attn_mode": "full", "feat_out": -1}
    pre = {"sample_rate": SR, "features": FEATURES, "n_fft": NFFT, "window_size": 0.025, "window_stride": 0.01,
           "normalize": "NA", "window": "hann", "log": True, "frame_splicing": 1, "log_zero_guard_type": "add",
           "log_zero_guard_value": 2 ** -24}
    return {
        "model_type": "nemotron_transcribe", "prompt_format": "nemotron3p5", "audio_locator_tag": "<|audio|>",
        "eos_token_id": eos, "pad_token_id": 0,
        "llm_config": {"model_type": "nemotron_h", "hidden_size": HIDDEN, "vocab_size": vocab_size,
                       "intermediate_size": 48, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
                       "mamba_num_heads": 4, "mamba_head_dim": 16, "ssm_state_size": 8, "conv_kernel": 4,
                       "n_groups": 2, "layer_norm_epsilon": 1e-5, "n_routed_experts": 4, "num_experts_per_tok": 2,
                       "moe_intermediate_size": 32, "moe_shared_expert_intermediate_size": 48, "n_group": 1,
                       "topk_group": 1, "n_shared_experts": 1, "norm_topk_prob": True, "routed_scaling_factor": 2.5,
                       "hybrid_override_pattern": ["M", "E", "*", "-"]},
        "perception": {"preprocessor": pre, "output_dim": HIDDEN,
                       "modality_adapter": {"_target_": "nemo.collections.speechlm2.modules.IdentityConnector"}},
        "pe_encoder_config": {
            "asr_encoder_type": "transformer", "speaker_feature_config_version": 1, "asr_normalize_type": "per_feature",
            "online_inference_length": WINDOW, "chunk_left_context": LC, "chunk_right_context": RC,
            "speaker_feature_mode": "thresholded", "speaker_activity_threshold": 0.5, "spk_kernel_scale": 1.0,
            "diar_fifo_len": FIFO, "diar_spkcache_len": CACHE, "diar_spkcache_update_period": PERIOD,
            "asr_encoder_cfg": speech,
            "diarization_model_cfg": {
                "high_resolution": True,
                "encoder": {"feat_in": FEATURES, "d_model": SD, "n_layers": LAYERS, "n_heads": SHEADS,
                            "subsampling_factor": K, "ff_expansion": EXP},
                "preprocessor": pre,
                "sortformer_modules": {"num_spks": SPK, "fc_d_model": SD, "tf_d_model": TF,
                                       "spkcache_sil_frames_per_spk": 1, "use_learnable_sil_emb": True}}},
        "ctc_timestamps": {"decoder_config": {"feat_in": D, "n_layers": 1, "n_heads": HEADS, "ff_expansion": EXP,
                                              "num_classes": ALIGN_VOCAB, "upsampling_factor": 2,
                                              "residual_scale": 0.1}},
    }


# ---------------------------------------------------------------- front end

def slaney_filters():
    def to_mel(f):
        f = np.asarray(f, np.float64)
        return np.where(f < 1000, f / (200.0 / 3), 15 + np.log(np.maximum(f, 1e-10) / 1000) / (np.log(6.4) / 27))

    def to_hz(m):
        return np.where(m < 15, m * 200.0 / 3, 1000 * np.exp((m - 15) * np.log(6.4) / 27))

    bins = np.arange(NFFT // 2 + 1) * SR / NFFT
    pts = to_hz(np.linspace(to_mel(0.0), to_mel(SR / 2), FEATURES + 2))
    fb = np.zeros((FEATURES, bins.size))
    for j in range(FEATURES):
        rise = (bins - pts[j]) / (pts[j + 1] - pts[j])
        fall = (pts[j + 2] - bins) / (pts[j + 2] - pts[j + 1])
        fb[j] = np.maximum(0, np.minimum(rise, fall)) * 2 / (pts[j + 2] - pts[j])
    return fb.astype(np.float32)


def hann():
    i = np.arange(WIN)
    return (0.5 * (1 - np.cos(2 * np.pi * i / (WIN - 1)))).astype(np.float32)


def log_mel(audio, window, fb):
    x = np.asarray(audio, np.float64)
    frames = x.size // HOP
    if frames == 0:
        return np.zeros((1, FEATURES, 0))
    y = x - PRE * np.concatenate([[0.0], x[:-1]])
    padded = np.concatenate([np.zeros(NFFT // 2), y, np.zeros(NFFT // 2)])
    rows = np.stack([padded[i * HOP:i * HOP + NFFT] for i in range(frames)])
    before = (NFFT - WIN) // 2
    w = np.concatenate([np.zeros(before), window.astype(np.float64), np.zeros(NFFT - WIN - before)])
    power = np.abs(np.fft.rfft(rows * w, axis=-1)) ** 2
    return np.log(power @ fb.astype(np.float64).T + 2.0 ** -24).T[None]


def per_feature(x):
    x0 = x[..., :1]
    mean = x0 + (x - x0).mean(-1, keepdims=True)
    c = x - mean
    var = (c ** 2).sum(-1, keepdims=True) / max(x.shape[-1] - 1, 1)
    return c / (np.sqrt(var) + 1e-5)


# ---------------------------------------------------------------- networks (torch, float64)

def layer_norm(x, w, b):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * w + b


def rope_part(x, dims, base=10000.0):
    T = x.shape[-2]
    inv = base ** (-2.0 * torch.arange(dims // 2, dtype=torch.float64) / dims)
    ang = torch.arange(T, dtype=torch.float64)[:, None] * inv[None]
    rot, rest = x[..., :dims], x[..., dims:]
    a, b = rot[..., :dims // 2], rot[..., dims // 2:]
    rot = torch.cat([a * ang.cos() - b * ang.sin(), a * ang.sin() + b * ang.cos()], -1)
    return torch.cat([rot, rest], -1)


def stack_frames(W, p, mel, k):
    x = t64(mel).transpose(1, 2)
    pad = (k - x.shape[1] % k) % k
    x = torch.cat([x, torch.zeros(x.shape[0], pad, x.shape[2], dtype=torch.float64)], 1)
    x = x.reshape(x.shape[0], x.shape[1] // k, k * x.shape[2])
    return x @ W[p + "pre_encode.proj.weight"].T


def encoder(W, p, x, length, heads, rot_fraction, qk_norm):
    B, T, width = x.shape
    hd = width // heads
    dims = int(rot_fraction * hd)
    allowed = torch.arange(T) < length
    if p + "embed_norm.weight" in W:
        x = layer_norm(x, W[p + "embed_norm.weight"], W[p + "embed_norm.bias"])
    for i in range(len([k for k in W if k.startswith(p + "layers.") and k.endswith(".norm1.weight")])):
        q = p + "layers.%d." % i
        h = layer_norm(x, W[q + "norm1.weight"], W[q + "norm1.bias"])
        qkv = (h @ W[q + "attn.w_qkv.weight"].T).reshape(B, T, 3, heads, hd)
        qq, kk, vv = (qkv[:, :, j].transpose(1, 2) for j in range(3))
        if qk_norm:
            qq = layer_norm(qq, W[q + "attn.q_norm.weight"], W[q + "attn.q_norm.bias"])
            kk = layer_norm(kk, W[q + "attn.k_norm.weight"], W[q + "attn.k_norm.bias"])
        qq, kk = rope_part(qq, dims), rope_part(kk, dims)
        s = qq @ kk.transpose(-1, -2) * hd ** -0.5
        s = s.masked_fill(~allowed[None, None, None, :], -math.inf)
        o = (torch.softmax(s, -1) @ vv).transpose(1, 2).reshape(B, T, width)
        x = x + o @ W[q + "attn.out_proj.weight"].T + W[q + "attn.out_proj.bias"]
        h = layer_norm(x, W[q + "norm2.weight"], W[q + "norm2.bias"])
        f = F.gelu(h @ W[q + "ffn.linear1.weight"].T + W[q + "ffn.linear1.bias"])
        x = x + f @ W[q + "ffn.linear2.weight"].T + W[q + "ffn.linear2.bias"]
    return layer_norm(x, W[p + "final_norm.weight"], W[p + "final_norm.bias"])


def speaker_head(W, p, x):
    B, T, _ = x.shape
    h = x @ W[p + "encoder_proj.weight"].T + W[p + "encoder_proj.bias"]
    w = W[p + "subpixel_upsample.weight"].permute(0, 2, 1)  # model [out, 3, in] -> torch [out, in, 3]
    u = F.conv1d(h.transpose(1, 2), w, W[p + "subpixel_upsample.bias"], padding=1).transpose(1, 2)
    r = torch.relu(u.reshape(B, T * K, TF))
    r = torch.relu(r @ W[p + "first_hidden_to_hidden.weight"].T + W[p + "first_hidden_to_hidden.bias"])
    return torch.sigmoid(r @ W[p + "single_hidden_to_spks.weight"].T + W[p + "single_hidden_to_spks.bias"])


def speaker_step(W, mel, st, core, frames, left, margins):
    p = "perception.encoder.diarization_model."
    e = stack_frames(W, p + "encoder.", mel, K)
    n = -(-frames // K)
    c, f = st["cache"].shape[1], st["fifo"].shape[1]
    u = torch.cat([st["cache"], st["fifo"], e], 1)
    h = encoder(W, p + "encoder.", u, c + f + n, SHEADS, 1.0, False)
    probs = speaker_head(W, p + "sortformer_modules.", h)
    L = probs.shape[1]
    probs = probs * (torch.arange(L) < K * (c + f + n)).to(torch.float64)[None, :, None]
    q = probs.reshape(1, L // K, K, SPK).mean(2)
    H = c + f + left // K
    result = probs[0, K * H:K * H + core]
    E = -(-core // K)
    st["fifo"] = torch.cat([st["fifo"], e[:, left // K:left // K + E]], 1)
    st["fifo_p"] = torch.cat([q[:, c:c + f], q[:, H:H + E]], 1)
    nf = st["fifo"].shape[1]
    if nf > FIFO:
        pop = min(max(PERIOD, nf - FIFO), nf)
        st["cache"] = torch.cat([st["cache"], st["fifo"][:, :pop]], 1)
        st["cache_p"] = torch.cat([st["cache_p"] if st["compressed"] else q[:, :c], st["fifo_p"][:, :pop]], 1)
        st["fifo"], st["fifo_p"] = st["fifo"][:, pop:], st["fifo_p"][:, pop:]
        if st["cache"].shape[1] > CACHE:
            silence = W[p + "sortformer_modules.learnable_sil_emb"][None]
            st["cache"], st["cache_p"] = vad.cache_selection(st["cache"], st["cache_p"], silence, MODULES, margins)
            st["compressed"] = True
            st["compressions"] += 1
    return result


def kernel():
    c = np.float32(-9.2103405) / np.float32(D)
    k = np.zeros((SPK, D))
    for s in range(SPK):
        for j in range(D // 2):
            w = math.exp(2 * j * c)
            k[s, 2 * j], k[s, 2 * j + 1] = math.sin(s * w), math.cos(s * w)
    return t64(k)


def perception(W, audio, margins):
    mel = log_mel(audio, W["perception.preprocessor.window"].numpy(), W["perception.preprocessor.fb"][0].numpy())
    T = mel.shape[-1]
    norm = per_feature(mel)
    st = {"cache": torch.zeros(1, 0, SD, dtype=torch.float64), "cache_p": torch.zeros(1, 0, SPK, dtype=torch.float64),
          "fifo": torch.zeros(1, 0, SD, dtype=torch.float64), "fifo_p": torch.zeros(1, 0, SPK, dtype=torch.float64),
          "compressed": False, "compressions": 0}
    win, lc, rc = K * WINDOW, K * LC, K * RC
    outs, speech, speakers = [], [], []
    pe = "perception.encoder."
    for t in range(0, T, win):
        v, w, A = min(T, t + win), max(0, t - lc), min(T, min(T, t + win) + rc)
        s = encoder(W, pe + "asr_encoder.", stack_frames(W, pe + "asr_encoder.", norm[..., w:A], K),
                    -(-(A - w) // K), HEADS, 0.5, True)
        n = -(-v // K) - t // K
        p = speaker_step(W, mel[..., w:A], st, n * K, A - w, t - w, margins)
        ps = p.reshape(1, n, K, SPK).mean(2)
        core = s[:, (t - w) // K:(t - w) // K + n]
        margins.add(ps - 0.5)
        a = (ps > 0.5).to(torch.float64)
        a = layer_norm(a, W[pe + "diar_norm.weight"], W[pe + "diar_norm.bias"])
        y = layer_norm(core, W[pe + "asr_norm.weight"], W[pe + "asr_norm.bias"]) + a @ kernel()
        outs.append(y)
        speech.append(core)
        speakers.append(p[None])
    y = torch.cat(outs, 1) @ W["perception.proj.weight"].T + W["perception.proj.bias"]
    return dict(mel=mel, normalized=norm, embeddings=y, speech=torch.cat(speech, 1), speaker=torch.cat(speakers, 1),
                compressions=st["compressions"])


def ctc_logp(W, states, columns):
    p = "ctc_timestamp.decoder."
    frames = states.shape[1]
    out = []
    for start in range(0, frames, WINDOW):
        end, lo = min(start + WINDOW, frames), max(start - LC, 0)
        hi = min(end + RC, frames)
        x = states[:, lo:hi]
        w = W[p + "upsample.weight"].permute(2, 0, 1)  # model [out, K, in] -> torch [in, out, K]
        x = F.conv_transpose1d(x.transpose(1, 2), w, W[p + "upsample.bias"], stride=2).transpose(1, 2)
        t = encoder(W, p + "transformer.", x, x.shape[1], HEADS, 1.0, False)
        y = x + W[p + "residual_scale"] * t
        logits = y @ W[p + "decoder_layers.0.weight"].T + W[p + "decoder_layers.0.bias"]
        logits = logits[0, (start - lo) * 2:(end - lo) * 2]
        out.append((logits - torch.logsumexp(logits, -1, keepdim=True))[:, columns])
    return torch.cat(out, 0)


LM_CFG = dict(eps=1e-5, pattern="ME*-", mamba_heads=4, mamba_head_dim=16, groups=2, state=8, conv=4, tmin=0.0,
              tmax=math.inf, heads=4, kv_heads=2, head_dim=16, experts=4, expert_groups=1, selected_groups=1, k=2,
              normalize=True, routed_scale=2.5)


def lm_logits(W, embeddings):
    # The reference reads token rows of its embedding table: give it the input embeddings as the table.
    Wl = {k[len("llm."):]: v.numpy() for k, v in W.items() if k.startswith("llm.")}
    Wl["backbone.embeddings.weight"] = embeddings[0].numpy()
    return lm.nemotron_h(Wl, LM_CFG, [list(range(embeddings.shape[1]))])[0]


def generate(W, prompt_ids, audio_embeddings, audio_id, eos, max_tokens, margins):
    m = prompt_ids.index(audio_id)
    table = W["llm.backbone.embeddings.weight"]
    T = audio_embeddings.shape[1]
    ids = prompt_ids[:m] + [0] * T + prompt_ids[m + 1:]
    emb = torch.cat([table[ids[:m]], audio_embeddings[0], table[ids[m + T:]]], 0)[None]
    tokens, first = [], None
    for _ in range(max_tokens):
        logits = lm_logits(W, emb)[-1]
        if first is None:
            first = logits
        top = np.sort(logits)[::-1]
        margins.add([top[0] - top[1]])
        token = int(np.argmax(logits))
        if token == eos:
            break
        tokens.append(token)
        emb = torch.cat([emb, table[[token]][None]], 1)
    return ids, first, tokens



# ---------------------------------------------------------------- word aligner (numpy)

ALIGN_MODEL = os.path.join(ROOT, "CorvaneCore", "tests", "data", "sentencepiece", "unigram_bytes.model")
TRANSCRIPT = "<spk:1> hello world <spk:0> the speech"


def spm_ids(text):
    out = subprocess.run(["/usr/bin/spm_encode", "--model=" + ALIGN_MODEL, "--output_format=id"],
                         input=(text + "\n").encode(), capture_output=True, check=True).stdout.decode()
    return [int(x) for x in out.split()]


def transcript_streams():
    """Speaker 1's two words, then speaker 0's, each word the ids of a space and the word."""
    return [(1, [(w, spm_ids(" " + w)) for w in ("hello", "world")]),
            (0, [(w, spm_ids(" " + w)) for w in ("the", "speech")])]


def align_reference(logp, activity_rows, streams, duration, margins):
    T, C = logp.shape
    rows, Z = activity_rows.shape
    R = rows // K
    B = activity_rows.reshape(R, K, Z).mean(1)
    act = np.zeros((T, Z))
    for i in range(T):
        p = 0.0 if T == 1 else i * (R - 1) / (T - 1)
        v = int(p)
        w, f = min(R - 1, v + 1), p - int(p)
        act[i] = (1 - f) * B[v] + f * B[w]
    # Channels: greedy CTC with repeats collapsed, counted on the active channels.
    hs = np.zeros((len(streams), C))
    for s, (_, words) in enumerate(streams):
        for _, ids in words:
            for c in ids:
                hs[s, c] += 1
    hc, prev = np.zeros((Z, C)), None
    for t in range(T):
        order = np.sort(logp[t])[::-1]
        margins.add([order[0] - order[1]])
        best = int(np.argmax(logp[t]))
        if best != 0 and best != prev:
            margins.add(act[t] - 0.5)
            hc[act[t] >= 0.5, best] += 1
        prev = best
    idf = np.log(1 + Z / ((hc > 0).sum(0) + 1))
    score = np.zeros((len(streams), Z))
    for s in range(len(streams)):
        for z in range(Z):
            a, b = hs[s] * idf, hc[z] * idf
            score[s, z] = a @ b / max(math.sqrt((a @ a) * (b @ b)), 1e-8) - \
                0.1 * abs(math.log((hs[s].sum() + 1) / (hc[z].sum() + 1)))
    # Subsets of channels in ascending mask order; totals within 1e-9 count as ties, which the
    # earlier candidate keeps (equal histograms give equal scores up to rounding).
    table = {0: (0.0, [])}
    for s in range(len(streams)):
        nxt = {}
        for mask in sorted(table):
            total, chosen = table[mask]
            for z in range(Z):
                if mask >> z & 1:
                    continue
                cand = total + score[s, z]
                key = mask | 1 << z
                if key in nxt and nxt[key][0] >= cand - 1e-9:
                    continue
                nxt[key] = (cand, chosen + [z])
        table = nxt
    best = None
    for mask in sorted(table):
        if best is None or table[mask][0] > best[0] + 1e-9:
            best = table[mask]
    channel = best[1]
    others = [t for t, _ in table.values() if abs(t - best[0]) > 1e-9]
    if others:
        margins.add([best[0] - max(others)])
    u = duration / T
    Fsnap = 2 * 12 * min(u, 0.08)
    h = HOP / SR
    q = int(duration / h)
    limit = min(q, rows) if q >= 1 else min(1, rows)
    records = []
    for (speaker, words), ch in zip(streams, channel):
        tokens = [c for _, ids in words for c in ids]
        a = act[:, ch]
        frames = [t for t in range(T) if a[t] >= 0.01]
        margins.add(a - 0.01)
        N, M = len(tokens), len(frames)
        S = 2 * N + 1
        ext = [0] * S
        for k, c in enumerate(tokens):
            ext[2 * k + 1] = c
        prior = [math.log(max(a[t], 1e-6)) for t in frames]
        score_prev = np.full(S, -np.inf)
        score_prev[0] = logp[frames[0], 0]
        score_prev[1] = logp[frames[0], ext[1]] + prior[0]
        back, gaps = np.zeros((M, S), int), np.full((M, S), np.inf)
        for k in range(1, M):
            cur = np.full(S, -np.inf)
            for st in range(S):
                cands = [(score_prev[st], 0)]
                if st >= 1:
                    cands.append((score_prev[st - 1], 1))
                if st > 1 and ext[st] != 0 and ext[st] != ext[st - 2]:
                    cands.append((score_prev[st - 2], 2))
                best, frm = cands[0]
                for v, f in cands[1:]:
                    if v > best:
                        best, frm = v, f
                finite = sorted([v for v, _ in cands if np.isfinite(v)], reverse=True)
                if len(finite) > 1:
                    gaps[k, st] = finite[0] - finite[1]
                back[k, st] = frm
                cur[st] = best + logp[frames[k], ext[st]] + (prior[k] if ext[st] != 0 else 0.0)
            score_prev = cur
        margins.add([score_prev[S - 2] - score_prev[S - 1]])
        state = S - 2 if score_prev[S - 2] > score_prev[S - 1] else S - 1
        states = [0] * M
        states[-1] = state
        for k in range(M - 1, 0, -1):
            margins.add([gaps[k, state]])
            state -= back[k, state]
            states[k - 1] = state
        flat = activity_rows[:, ch]
        segments, j = [], 0
        while j < limit:
            if not flat[j] > 0.5:
                j += 1
                continue
            j0 = j
            while j < limit and flat[j] > 0.5:
                j += 1
            segments.append((h * j0, min(duration, h * j)))
        margins.add(flat[:limit] - 0.5)
        starts, raw_ends, seg, K0 = [], [], [], 0
        for _, ids in words:
            L = K0 + len(ids)
            first = next(j for j in range(M) if states[j] > 2 * K0)
            last = max(j for j in range(M) if states[j] <= 2 * L - 1)
            raw = u * frames[first]
            starts.append(raw)
            raw_ends.append(min(duration, raw + 1.0, u * (frames[last] + 1)))
            seg.append(next((i for i in range(len(segments) - 1, -1, -1)
                             if segments[i][0] <= raw < segments[i][1]), None))
            K0 = L
        n = len(words)
        for i in range(n):
            if seg[i] is not None and (i == 0 or seg[i - 1] != seg[i]):
                s0 = segments[seg[i]][0]
                if s0 < starts[i] and starts[i] - s0 <= Fsnap:
                    starts[i] = s0
        for i in range(n):
            if seg[i] is not None and (i == n - 1 or seg[i + 1] != seg[i]):
                U = segments[seg[i]][1]
            elif i < n - 1:
                U = starts[i + 1]
            else:
                U = raw_ends[i]
            records.append((words[i][0], starts[i], max(starts[i], min(duration, starts[i] + Fsnap, U)), speaker))
    records.sort(key=lambda r: (r[1], r[2]))
    return records

# ---------------------------------------------------------------- weights

def draw(g, vocab_size):
    def r(*shape, scale=0.2):
        return torch.randn(*shape, generator=g, dtype=torch.float64) * scale

    def ln(prefix, n):
        return {prefix + ".weight": 1 + r(n, scale=0.1), prefix + ".bias": r(n, scale=0.1)}

    def enc(prefix, width, heads, layers, qk, stacking, features):
        w = {}
        if stacking:
            w[prefix + "pre_encode.proj.weight"] = r(width, features * K, scale=0.3)
        w.update(ln(prefix + "embed_norm", width))
        hid = int(EXP * width)
        for i in range(layers):
            q = prefix + "layers.%d." % i
            w.update(ln(q + "norm1", width))
            w.update(ln(q + "norm2", width))
            w[q + "attn.w_qkv.weight"] = r(3 * width, width, scale=0.3)
            w[q + "attn.out_proj.weight"], w[q + "attn.out_proj.bias"] = r(width, width), r(width, scale=0.05)
            if qk:
                w.update(ln(q + "attn.q_norm", width // heads))
                w.update(ln(q + "attn.k_norm", width // heads))
            w[q + "ffn.linear1.weight"], w[q + "ffn.linear1.bias"] = r(hid, width), r(hid, scale=0.05)
            w[q + "ffn.linear2.weight"], w[q + "ffn.linear2.bias"] = r(width, hid), r(width, scale=0.05)
        w.update(ln(prefix + "final_norm", width))
        return w

    W = {}
    pe = "perception.encoder."
    W["perception.preprocessor.window"] = t64(hann())
    W["perception.preprocessor.fb"] = t64(slaney_filters())[None]
    W[pe + "diarization_model.preprocessor.window"] = t64(hann())
    W[pe + "diarization_model.preprocessor.fb"] = t64(slaney_filters())[None]
    W.update(enc(pe + "asr_encoder.", D, HEADS, LAYERS, True, True, FEATURES))
    W.update(enc(pe + "diarization_model.encoder.", SD, SHEADS, LAYERS, False, True, FEATURES))
    sm = pe + "diarization_model.sortformer_modules."
    W[sm + "encoder_proj.weight"], W[sm + "encoder_proj.bias"] = r(TF, SD, scale=0.4), r(TF)
    W[sm + "first_hidden_to_hidden.weight"], W[sm + "first_hidden_to_hidden.bias"] = r(TF, TF, scale=0.5), r(TF)
    W[sm + "single_hidden_to_spks.weight"], W[sm + "single_hidden_to_spks.bias"] = r(SPK, TF, scale=1.0), r(SPK)
    W[sm + "hidden_to_spks.weight"], W[sm + "hidden_to_spks.bias"] = r(SPK, 2 * TF), r(SPK)
    W[sm + "subpixel_upsample.weight"], W[sm + "subpixel_upsample.bias"] = r(TF * K, 3, TF, scale=0.3), r(TF * K)
    W[sm + "learnable_sil_emb"] = r(SD)
    W.update(ln(pe + "asr_norm", D))
    W.update(ln(pe + "diar_norm", SPK))
    W["perception.proj.weight"], W["perception.proj.bias"] = r(HIDDEN, D, scale=0.3), r(HIDDEN, scale=0.05)
    # Nemotron-H: Mamba, experts, attention, MLP.
    b = "llm.backbone."
    W[b + "embeddings.weight"] = r(vocab_size, HIDDEN, scale=0.5)
    for i in range(4):
        W[b + "layers.%d.norm.weight" % i] = 1 + r(HIDDEN, scale=0.1)
    m = b + "layers.0.mixer."
    W[m + "in_proj.weight"] = r(164, HIDDEN)
    W[m + "conv1d.weight"], W[m + "conv1d.bias"] = r(96, 4, 1, scale=0.3), r(96, scale=0.1)
    W[m + "A_log"], W[m + "dt_bias"], W[m + "D"] = r(4, scale=0.3), r(4, scale=0.3), 1 + r(4, scale=0.1)
    W[m + "norm.weight"], W[m + "out_proj.weight"] = 1 + r(64, scale=0.1), r(HIDDEN, 64)
    m = b + "layers.1.mixer."
    W[m + "gate.weight"] = r(4, HIDDEN, scale=0.3).to(torch.bfloat16).to(torch.float64)
    W[m + "gate.e_score_correction_bias"] = r(4, scale=0.05)
    W[m + "switch_mlp.fc1.weight"], W[m + "switch_mlp.fc2.weight"] = r(4, 32, HIDDEN), r(4, HIDDEN, 32)
    W[m + "shared_experts.up_proj.weight"], W[m + "shared_experts.down_proj.weight"] = r(48, HIDDEN), r(HIDDEN, 48)
    m = b + "layers.2.mixer."
    for n, rows in (("q_proj", 64), ("k_proj", 32), ("v_proj", 32)):
        W[m + n + ".weight"] = r(rows, HIDDEN)
    W[m + "o_proj.weight"] = r(HIDDEN, 64)
    m = b + "layers.3.mixer."
    W[m + "up_proj.weight"], W[m + "down_proj.weight"] = r(48, HIDDEN), r(HIDDEN, 48)
    W[b + "norm_f.weight"] = 1 + r(HIDDEN, scale=0.1)
    W["llm.lm_head.weight"] = r(vocab_size, HIDDEN, scale=0.5)
    # CTC head.
    c = "ctc_timestamp.decoder."
    W[c + "upsample.weight"], W[c + "upsample.bias"] = r(D, 2, D, scale=0.3), r(D, scale=0.05)
    W.update(enc(c + "transformer.", D, HEADS, 1, False, False, D))
    W[c + "residual_scale"] = torch.tensor(0.1, dtype=torch.float64)
    W[c + "decoder_layers.0.weight"] = r(ALIGN_VOCAB + 1, D, scale=0.5)
    W[c + "decoder_layers.0.bias"] = r(ALIGN_VOCAB + 1, scale=0.1)
    return W


def source_layout(W, model_proto):
    """The training checkpoint's names and kernel layouts, per-expert tensors, data tensors."""
    S = {}
    for k, v in W.items():
        v = v.to(torch.float32)
        name = k
        if k.startswith("llm.backbone.embeddings."):
            name = k.replace("llm.backbone.embeddings.", "llm.model.embed_tokens.")
        elif k.startswith("llm.backbone.norm_f."):
            name = k.replace("llm.backbone.norm_f.", "llm.model.norm.")
        elif k.startswith("llm.backbone.layers."):
            name = k.replace("llm.backbone.layers.", "llm.model.layers.")
        name = name.replace(".ffn.linear1.", ".ffn.net.0.").replace(".ffn.linear2.", ".ffn.net.3.")
        name = name.replace(".preprocessor.window", ".preprocessor.featurizer.window")
        name = name.replace(".preprocessor.fb", ".preprocessor.featurizer.fb")
        if name.endswith(".conv1d.weight") or name.endswith(".subpixel_upsample.weight"):
            v = v.permute(0, 2, 1)
        if name == "ctc_timestamp.decoder.upsample.weight":
            v = v.permute(2, 0, 1)
        if name == "ctc_timestamp.decoder.decoder_layers.0.weight":
            v = v[..., None]
        if name.endswith("switch_mlp.fc1.weight") or name.endswith("switch_mlp.fc2.weight"):
            proj = "up_proj" if "fc1" in name else "down_proj"
            base = name[:name.index("switch_mlp")]
            for e in range(v.shape[0]):
                S[base + "experts.%d.%s.weight" % (e, proj)] = v[e].clone()
            continue
        if name.endswith(".gate.weight"):
            v = v.to(torch.bfloat16)
        S[name] = v
    S["llm.model.layers.0.mixer._extra_state"] = torch.zeros(4, dtype=torch.uint8)
    S["llm.mtp.layers.0.weight"] = torch.zeros(2, 2)
    S["ctc_timestamp.tokenizer.model_proto"] = torch.tensor(list(model_proto), dtype=torch.uint8)
    S["ctc_timestamp.decoder.upsample_factor"] = torch.tensor([2], dtype=torch.int64)
    return S


def quantize_affine(w, group=32, bits=4):
    """Affine 4-bit groups along each row: eight values to a 32-bit word, lowest bits first."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // group, group)
    lo, hi = g.min(-1, keepdim=True).values, g.max(-1, keepdim=True).values
    scale = torch.clamp((hi - lo) / (2 ** bits - 1), min=1e-8)
    q = torch.clamp(torch.round((g - lo) / scale), 0, 2 ** bits - 1).to(torch.int64).reshape(rows, cols)
    deq = (q.reshape(rows, cols // group, group) * scale + lo).reshape(rows, cols)
    packed = torch.zeros(rows, cols // 8, dtype=torch.int64)
    for k in range(8):
        packed |= q[:, k::8] << (4 * k)
    return packed, scale.reshape(rows, -1), lo.reshape(rows, -1), deq


def quantized(W):
    """The language model's linear layers whose rows split into groups of 32, stored affine 4-bit;
    the weights the reference then runs with."""
    stored, effective, packed = {}, dict(W), set()
    for k, v in W.items():
        linear = k.startswith("llm.") and k.endswith(".weight") and v.dim() == 2 and v.shape[1] % 32 == 0 and \
            "embeddings" not in k and not k.endswith("gate.weight") and not k.endswith(".norm.weight")
        if linear:
            q, scale, bias, deq = quantize_affine(v.to(torch.float32))
            base = k[:-len(".weight")]
            stored[k], stored[base + ".scales"], stored[base + ".biases"] = q, scale, bias
            effective[k] = deq.to(torch.float64)
            packed.add(k)
        else:
            stored[k] = v
    return stored, effective, packed


def write_folder(folder, shards, vocab_size, eos, data, tconfig, quantization=None, packed=()):
    os.makedirs(folder)
    names = sorted(shards)
    save(os.path.join(folder, "model-00001-of-00002.safetensors"),
         {k: shards[k] for k in names if not k.startswith("llm.")}, packed)
    save(os.path.join(folder, "model-00002-of-00002.safetensors"),
         {k: shards[k] for k in names if k.startswith("llm.")}, packed)
    c = config(vocab_size, eos)
    if quantization:
        c["quantization"] = quantization
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(c, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(tconfig, f, ensure_ascii=False, indent=1)
    os.makedirs(os.path.join(folder, "alignment_tokenizer"))
    shutil.copy(os.path.join(ROOT, "CorvaneCore", "tests", "data", "sentencepiece", "unigram_bytes.model"),
                os.path.join(folder, "alignment_tokenizer", "tokenizer.model"))


def main():
    data, tconfig, ids, vocab, ranks, vocab_size = tokenizer()
    eos = ids["<|im_end|>"]
    with open(os.path.join(ROOT, "CorvaneCore", "tests", "data", "sentencepiece", "unigram_bytes.model"), "rb") as f:
        model_proto = f.read()
    turns = ["<|im_start|>system\n<|im_end|>\n", "<|im_start|>user\n" + INSTRUCTION + " <|audio|><|im_end|>\n",
             "<|im_start|>assistant\n<think></think>"]
    prompt = sum((encode(t, ids, vocab, ranks) for t in turns), [])
    rng = np.random.default_rng(5)
    t = np.arange(int(6.0 * SR)) / SR
    f = 200 + 900 * (0.5 + 0.5 * np.sin(2 * np.pi * 0.4 * t))
    long = (0.3 * np.sin(2 * np.pi * np.cumsum(f) / SR) * (0.6 + 0.4 * np.sin(2 * np.pi * 1.3 * t)) +
            0.05 * rng.standard_normal(t.size)).astype(np.float32)
    short = long[:int(0.4 * SR)].copy()
    for seed in range(100):
        g = torch.Generator().manual_seed(seed)
        W = draw(g, vocab_size)
        margins = vad.Margins()
        results = {}
        for name, audio in (("short", short), ("long", long)):
            r = perception(W, audio, margins)
            r["ids"], r["prefill"], r["tokens"] = generate(W, prompt, r["embeddings"], ids["<|audio|>"], eos, 5,
                                                           margins)
            results[name] = r
        if margins.low > 1e-3 and results["long"]["compressions"] >= 1:
            break
    else:
        raise SystemExit("no draw clears the decision margins")
    print("seed", seed, "margin", margins.low, "compressions", results["long"]["compressions"])
    columns = [ALIGN_VOCAB, 3, 17, 200, 449]
    expected = {}
    for name, r in results.items():
        for key in ("mel", "normalized", "embeddings", "speech", "speaker"):
            expected[key + "." + name] = t64(r[key]).to(torch.float32)
        expected["ids." + name] = torch.tensor(r["ids"], dtype=torch.int64)
        expected["prefill." + name] = t64(r["prefill"]).to(torch.float32)
        expected["tokens." + name] = torch.tensor(r["tokens"], dtype=torch.int64)
        expected["ctc." + name] = ctc_logp(W, r["speech"], columns).to(torch.float32)
    expected["ctc.columns"] = torch.tensor(columns, dtype=torch.int64)
    expected["audio.short"] = torch.from_numpy(short)
    expected["audio.long"] = torch.from_numpy(long)
    expected["window"] = torch.from_numpy(hann())
    expected["fb"] = torch.from_numpy(slaney_filters())[None]
    expected["kernel"] = kernel().to(torch.float32)

    # Word records of a fixed transcript over the long recording.
    streams = transcript_streams()
    distinct = sorted({c for _, words in streams for _, ids in words for c in ids})
    column_of = {c: i + 1 for i, c in enumerate(distinct)}
    remapped = [(sp, [(w, [column_of[c] for c in ids]) for w, ids in words]) for sp, words in streams]
    logp = ctc_logp(W, results["long"]["speech"], [ALIGN_VOCAB] + distinct).numpy()
    am = vad.Margins()
    records = align_reference(logp, t64(results["long"]["speaker"])[0].numpy(), remapped, 6.0, am)
    print("aligner margin", am.low, records)
    # The column log-probabilities agree to about 1e-5 in float32; a tenth of a millinat is room.
    if am.low <= 1e-4:
        raise SystemExit("the aligner's decisions are too close")
    expected["words.ids"] = torch.tensor([c for _, words in streams for _, ids in words for c in ids + [-1]])
    expected["words.times"] = torch.tensor([[r[1], r[2]] for r in records], dtype=torch.float64)
    expected["words.speakers"] = torch.tensor([r[3] for r in records], dtype=torch.int64)
    words_json = [r[0] for r in records]

    # The 4-bit language model, against the reference on its dequantized weights.
    stored, effective, packed = quantized(W)
    q4 = vad.Margins()
    for name in ("short", "long"):
        r = results[name]
        ids_, prefill, tokens = generate(effective, prompt, r["embeddings"], ids["<|audio|>"], eos, 5, q4)
        expected["q4.prefill." + name] = t64(prefill).to(torch.float32)
        expected["q4.tokens." + name] = torch.tensor(tokens, dtype=torch.int64)
    print("4-bit margin", q4.low)
    if q4.low <= 1e-3:
        raise SystemExit("the 4-bit greedy decisions are too close")

    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    S = source_layout(W, model_proto)
    write_folder(os.path.join(OUT, "source"), S, vocab_size, eos, data, tconfig)
    # The same weights with each expert block's tensors packed ([experts, in, out]).
    P = {k: v for k, v in S.items() if ".experts." not in k}
    m = "llm.model.layers.1.mixer."
    P[m + "experts.gate_and_up_projs"] = W["llm.backbone.layers.1.mixer.switch_mlp.fc1.weight"].permute(0, 2, 1).to(
        torch.float32).contiguous()
    P[m + "experts.down_projs"] = W["llm.backbone.layers.1.mixer.switch_mlp.fc2.weight"].permute(0, 2, 1).to(
        torch.float32).contiguous()
    write_folder(os.path.join(OUT, "packed"), P, vocab_size, eos, data, tconfig)
    # The model's own layout: stacked experts, kernels as the array library holds them.
    M = {k: v.to(torch.float32) for k, v in W.items()}
    write_folder(os.path.join(OUT, "model"), M, vocab_size, eos, data, tconfig)
    Q = source_layout(stored, model_proto)
    for k in packed:
        Q[k.replace("llm.backbone.layers.", "llm.model.layers.").replace("llm.backbone.embeddings.", "")] = stored[k]
    for k, v in stored.items():
        if k.endswith(".scales") or k.endswith(".biases"):
            Q[k.replace("llm.backbone.layers.", "llm.model.layers.")] = v.to(torch.float32)
    qpacked = {k.replace("llm.backbone.layers.", "llm.model.layers.") for k in packed}
    write_folder(os.path.join(OUT, "q4"), Q, vocab_size, eos, data, tconfig, {"group_size": 32, "bits": 4}, qpacked)
    save(os.path.join(OUT, "expected.safetensors"), expected)
    with open(os.path.join(OUT, "words.json"), "w") as f:
        json.dump({"transcript": TRANSCRIPT, "words": words_json}, f)


if __name__ == "__main__":
    main()
