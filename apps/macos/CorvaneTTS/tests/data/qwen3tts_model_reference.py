# Reference Qwen3-TTS talker, code predictor and codec sampler in plain torch (float64), written
# from their equations: rotate-half rotary with per-head query and key norms before the
# rotation, grouped key-value heads, the interleaved three-row rotary selection, the SiLU-gated
# feed-forward, the text projection, the code predictor's per-frame loop at temperature 0 and
# the sampler's suppression, penalty and filters before the draw. It writes reduced model
# folders in the checkpoint layout ("talker." keys) and the expected outputs.
#
#   qwen3tts_model_reference.py OUTDIR
import json
import math
import os
import sys

import numpy as np
import torch

torch.set_num_threads(1)
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
import qwen3tts_tokenizer_reference as tok  # noqa: E402
from lm_reference import attend, causal, rms  # noqa: E402

PREDICTOR = {"vocab_size": 64, "hidden_size": 32, "intermediate_size": 64, "num_hidden_layers": 2,
             "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
             "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "num_code_groups": 4,
             "layer_types": ["full_attention", "full_attention"]}
TALKER = {"vocab_size": 1088, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 2,
          "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
          "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "num_code_groups": 4,
          "text_hidden_size": 48, "text_vocab_size": 512, "max_position_embeddings": 32768,
          "rope_scaling": {"mrope_section": [2, 3, 3], "interleaved": True},
          "codec_eos_token_id": 66, "codec_think_id": 70, "codec_nothink_id": 71,
          "codec_think_bos_id": 72, "codec_think_eos_id": 73, "codec_pad_id": 68,
          "codec_bos_id": 69, "codec_language_id": {"english": 80, "chinese": 81, "sichuan_dialect": 82},
          "code_predictor_config": PREDICTOR}
MODEL = {"model_type": "qwen3_tts", "tts_model_type": "base", "tts_model_size": "tiny",
         "im_start_token_id": 500, "im_end_token_id": 501, "tts_pad_token_id": 502,
         "tts_bos_token_id": 503, "tts_eos_token_id": 504, "sample_rate": 24000,
         "speaker_encoder_config": tok.SPEAKER}

RNG = np.random.default_rng(77)


def rnd(shape, scale):
    return tok.bf16_round(RNG.standard_normal(shape) * scale)


def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def lin(out, inp):
    return rnd((out, inp), 1.0 / math.sqrt(inp))


def norm_w(n):
    return tok.bf16_round(1.0 + 0.1 * RNG.standard_normal(n))


def layer_weights(w, p, c):
    H, D, heads, kv, inner = c["hidden_size"], c["head_dim"], c["num_attention_heads"], \
        c["num_key_value_heads"], c["intermediate_size"]
    w[p + "self_attn.q_proj.weight"] = lin(heads * D, H)
    w[p + "self_attn.k_proj.weight"] = lin(kv * D, H)
    w[p + "self_attn.v_proj.weight"] = lin(kv * D, H)
    w[p + "self_attn.o_proj.weight"] = lin(H, heads * D)
    w[p + "self_attn.q_norm.weight"] = norm_w(D)
    w[p + "self_attn.k_norm.weight"] = norm_w(D)
    w[p + "mlp.gate_proj.weight"] = lin(inner, H)
    w[p + "mlp.up_proj.weight"] = lin(inner, H)
    w[p + "mlp.down_proj.weight"] = lin(H, inner)
    w[p + "input_layernorm.weight"] = norm_w(H)
    w[p + "post_attention_layernorm.weight"] = norm_w(H)


def talker_weights(t):
    p, w = t["code_predictor_config"], {}
    H, G = t["hidden_size"], t["num_code_groups"]
    w["talker.model.codec_embedding.weight"] = rnd((t["vocab_size"], H), 1.0)
    w["talker.model.text_embedding.weight"] = rnd((t["text_vocab_size"], t["text_hidden_size"]), 1.0)
    for i in range(t["num_hidden_layers"]):
        layer_weights(w, "talker.model.layers.%d." % i, t)
    w["talker.model.norm.weight"] = norm_w(H)
    th = t["text_hidden_size"]
    w["talker.text_projection.linear_fc1.weight"] = lin(th, th)
    w["talker.text_projection.linear_fc1.bias"] = rnd(th, 0.1)
    w["talker.text_projection.linear_fc2.weight"] = lin(H, th)
    w["talker.text_projection.linear_fc2.bias"] = rnd(H, 0.1)
    w["talker.codec_head.weight"] = lin(t["vocab_size"], H)
    cp = "talker.code_predictor."
    for i in range(p["num_code_groups"] - 1):
        w[cp + "model.codec_embedding.%d.weight" % i] = rnd((p["vocab_size"], H), 1.0)
        w[cp + "lm_head.%d.weight" % i] = lin(p["vocab_size"], p["hidden_size"])
    for i in range(p["num_hidden_layers"]):
        layer_weights(w, cp + "model.layers.%d." % i, p)
    w[cp + "model.norm.weight"] = norm_w(p["hidden_size"])
    if p["hidden_size"] != H:
        w[cp + "small_to_mtp_projection.weight"] = lin(p["hidden_size"], H)
        w[cp + "small_to_mtp_projection.bias"] = rnd(p["hidden_size"], 0.1)
    return w


# ---- the networks ------------------------------------------------------------------------------

def inv_freq(dim, base):
    return 1.0 / base ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim)


def talker_angles(c, positions):
    """positions [3, L] (temporal, height, width): the interleaved angles [L, dim/2]."""
    inv = inv_freq(c["head_dim"], c["rope_theta"])
    rows = positions.to(torch.float64)[:, :, None] * inv[None, None, :]
    s = c["rope_scaling"]["mrope_section"]
    i = torch.arange(inv.shape[0])
    out = rows[0].clone()
    hmask = (i % 3 == 1) & (i < 3 * s[1])
    wmask = (i % 3 == 2) & (i < 3 * s[2])
    out[:, hmask] = rows[1][:, hmask]
    out[:, wmask] = rows[2][:, wmask]
    return out


def rotate(x, ang):
    # Rotate-half: the two halves of each head turn against each other at the angles.
    emb = torch.cat([ang, ang], -1)
    half = x.shape[-1] // 2
    rot = torch.cat([-x[..., half:], x[..., :half]], -1)
    return x * emb.cos() + rot * emb.sin()


def block(W, p, c, x, ang, cache):
    L, D, heads, kv = x.shape[0], c["head_dim"], c["num_attention_heads"], c["num_key_value_heads"]
    eps = c["rms_norm_eps"]
    h = rms(x, W[p + "input_layernorm.weight"], eps)
    q = (h @ W[p + "self_attn.q_proj.weight"].T).reshape(L, heads, D)
    k = (h @ W[p + "self_attn.k_proj.weight"].T).reshape(L, kv, D)
    v = (h @ W[p + "self_attn.v_proj.weight"].T).reshape(L, kv, D)
    q = rms(q, W[p + "self_attn.q_norm.weight"], eps).transpose(0, 1)
    k = rms(k, W[p + "self_attn.k_norm.weight"], eps).transpose(0, 1)
    v = v.transpose(0, 1)
    q, k = rotate(q, ang), rotate(k, ang)
    if cache is not None:
        if cache.get(p) is not None:
            k = torch.cat([cache[p][0], k], 1)
            v = torch.cat([cache[p][1], v], 1)
        cache[p] = (k, v)
    n = k.shape[1]
    allowed = causal(n)[n - L:]
    o = attend(q[None], k[None], v[None], 1.0 / math.sqrt(D), allowed)[0]
    x = x + o.transpose(0, 1).reshape(L, heads * D) @ W[p + "self_attn.o_proj.weight"].T
    h = rms(x, W[p + "post_attention_layernorm.weight"], eps)
    g = torch.nn.functional.silu(h @ W[p + "mlp.gate_proj.weight"].T) * (h @ W[p + "mlp.up_proj.weight"].T)
    return x + g @ W[p + "mlp.down_proj.weight"].T


def talker_forward(W, c, x, offset, cache, positions=None):
    L = x.shape[0]
    if positions is None:
        positions = (torch.arange(L) + offset)[None].repeat(3, 1)
    ang = talker_angles(c, positions)
    for i in range(c["num_hidden_layers"]):
        x = block(W, "talker.model.layers.%d." % i, c, x, ang, cache)
    return rms(x, W["talker.model.norm.weight"], c["rms_norm_eps"])


def predictor_forward(W, c, x, offset, cache):
    L = x.shape[0]
    pos = (torch.arange(L) + offset).to(torch.float64)
    ang = pos[:, None] * inv_freq(c["head_dim"], c["rope_theta"])[None, :]
    for i in range(c["num_hidden_layers"]):
        x = block(W, "talker.code_predictor.model.layers.%d." % i, c, x, ang, cache)
    return rms(x, W["talker.code_predictor.model.norm.weight"], c["rms_norm_eps"])


def predict_frame(W, t, hidden, c0):
    """Codes 1 ... G-1 of a frame at temperature 0 and each group's logits."""
    p, cp = t["code_predictor_config"], "talker.code_predictor."
    proj = cp + "small_to_mtp_projection.weight"
    cache, codes, logits = {}, [c0], []
    e = torch.cat([hidden, W["talker.model.codec_embedding.weight"][c0][None]], 0)
    offset = 0
    for j in range(t["num_code_groups"] - 1):
        x = e @ W[proj].T + W[cp + "small_to_mtp_projection.bias"] if proj in W else e
        h = predictor_forward(W, p, x, offset, cache)
        offset += x.shape[0]
        lg = h[-1] @ W[cp + "lm_head.%d.weight" % j].T
        logits.append(lg)
        code = int(torch.argmax(lg))
        codes.append(code)
        e = W[cp + "model.codec_embedding.%d.weight" % j][code][None]
    return codes, torch.stack(logits)


# ---- the sampler's scores before the draw ----------------------------------------------------

def filtered(s, top_k, history, suppress, eos, top_p, penalty, min_p):
    s = s.clone()
    V = s.shape[0]
    for i in suppress or []:
        s[i] = -math.inf
    if history and penalty != 1.0:
        for i in sorted(set(h for h in history if 0 <= h < V)):
            s[i] = s[i] * penalty if s[i] < 0 else s[i] / penalty
    kept = s[eos].clone() if eos is not None and 0 <= eos < V else None
    if 1 <= top_k < V:
        best = torch.topk(s, top_k).indices
        keep = torch.zeros(V, dtype=torch.bool)
        keep[best] = True
        s[~keep] = -math.inf
    if 0 < top_p < 1:
        prob = torch.softmax(s, 0)
        order = torch.argsort(prob)
        running = torch.cumsum(prob[order], 0)
        back = torch.empty(V)
        back[order] = running
        s[~(back > 1 - top_p)] = -math.inf
    if min_p > 0:
        s[s < s.max() + math.log(min_p)] = -math.inf
    if kept is not None:
        s[eos] = kept
    return s


SAMPLER_CASES = [  # name, top_k, history, suppress, eos, top_p, penalty, min_p
    ("plain", 0, None, None, None, 1.0, 1.0, 0.0),
    ("topk1", 1, None, None, None, 1.0, 1.0, 0.0),
    ("topkV", 16, None, None, None, 1.0, 1.0, 0.0),
    ("topk3", 3, None, None, None, 1.0, 1.0, 0.0),
    ("topp0", 0, None, None, None, 0.0, 1.0, 0.0),
    ("topp05", 0, None, None, None, 0.5, 1.0, 0.0),
    ("minp01", 0, None, None, None, 1.0, 1.0, 0.1),
    ("penalty", 0, [3, 3, 3, 3, 3, 9], None, None, 1.0, 1.2, 0.0),
    ("eos_topk1", 1, None, [0, 15], 7, 1.0, 1.0, 0.0),
    ("all", 5, [1, 2, 2], [4], 7, 0.8, 1.3, 0.05),
]


# ---- the text tokenizer: byte-level pieces, two merges no test text uses, added tokens ------

def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_CHARS = bytes_to_unicode()
VOCAB = {BYTE_CHARS[b]: i for i, b in enumerate(sorted(BYTE_CHARS))}
VOCAB["qz"] = 256
VOCAB["qzx"] = 257
ADDED = [(500, "<|im_start|>"), (501, "<|im_end|>"), (502, "<tts_pad>"), (503, "<tts_bos>"),
         (504, "<tts_eos>")]


def encode(text):
    ids, i = [], 0
    while i < len(text):
        for tid, content in ADDED:
            if text.startswith(content, i):
                ids.append(tid)
                i += len(content)
                break
        else:
            ids.extend(VOCAB[BYTE_CHARS[b]] for b in text[i].encode())
            i += 1
    return ids


def tokenizer_document():
    split = {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},
             "behavior": "Isolated", "invert": False}
    doc = {"version": "1.0", "truncation": None, "padding": None,
           "added_tokens": [{"id": i, "content": c, "single_word": False, "lstrip": False,
                             "rstrip": False, "normalized": False, "special": True} for i, c in ADDED],
           "normalizer": None,
           "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
               split, {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
           "post_processor": None,
           "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
           "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                     "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False,
                     "ignore_merges": False, "vocab": VOCAB, "merges": ["q z", "qz x"]}}
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def write_tokenizer_files(path, with_json):
    config = {"added_tokens_decoder": {str(i): {"content": c, "special": True} for i, c in reversed(ADDED)},
              "model_max_length": 32768}
    with open(os.path.join(path, "tokenizer_config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(path, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(VOCAB, f, ensure_ascii=False)
    with open(os.path.join(path, "merges.txt"), "wb") as f:
        f.write(b"#version: 0.2\r\nq z\r\nqz x\r\n")
    if with_json:
        with open(os.path.join(path, "tokenizer.json"), "w", encoding="utf-8") as f:
            f.write(tokenizer_document())


# ---- prompt assembly and the frame loop at temperature 0 --------------------------------------

def text_embed(W, ids):
    te = W["talker.model.text_embedding.weight"][ids]
    fc1 = te @ W["talker.text_projection.linear_fc1.weight"].T + W["talker.text_projection.linear_fc1.bias"]
    return torch.nn.functional.silu(fc1) @ W["talker.text_projection.linear_fc2.weight"].T + \
        W["talker.text_projection.linear_fc2.bias"]


def codec_embed(W, ids):
    return W["talker.model.codec_embedding.weight"][ids]


def assemble(W, model, text, language, instruct, speaker, speaker_embedding):
    t = model["talker_config"]
    ids = encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n")
    N = len(ids)
    start = min(3, N)
    role = text_embed(W, ids[:start])
    bos, eos, pad = text_embed(W, [model["tts_bos_token_id"], model["tts_eos_token_id"], model["tts_pad_token_id"]])
    lang = language.lower()
    lang_id = t.get("codec_language_id", {}).get(lang) if lang != "auto" else None
    spk = speaker_embedding
    if spk is None and speaker is not None:
        key = speaker.lower()
        if key in t.get("spk_id", {}):
            v = t["spk_id"][key]
            sid = v if isinstance(v, int) else (v[0] if v else 0)
            spk = codec_embed(W, [sid])[0]
        d = t.get("spk_is_dialect", {}).get(key)
        if isinstance(d, str) and d in t.get("codec_language_id", {}):
            lang_id = t["codec_language_id"][d]
    prefix = [t["codec_nothink_id"], t["codec_think_bos_id"], t["codec_think_eos_id"]] if lang_id is None \
        else [t["codec_think_id"], t["codec_think_bos_id"], lang_id, t["codec_think_eos_id"]]
    parts = [codec_embed(W, prefix)]
    if spk is not None:
        parts.append(spk.reshape(1, -1))
    parts.append(codec_embed(W, [t["codec_pad_id"], t["codec_bos_id"]]))
    codec_input = torch.cat(parts, 0)
    P = codec_input.shape[0]
    seq = []
    if instruct:
        seq.append(text_embed(W, encode("<|im_start|>user\n" + instruct + "<|im_end|>\n")))
    seq.append(role)
    seq.append(torch.stack([pad] * (P - 2) + [bos]) + codec_input[:P - 1])
    stop = max(start, N - 5)
    run = [text_embed(W, ids[start:stop])] if stop > start else []
    seq.append(torch.cat(run + [eos[None]], 0) + codec_embed(W, [t["codec_pad_id"]]))
    seq.append((pad + codec_embed(W, [t["codec_bos_id"]]))[None][0])
    return torch.cat(seq, 0), pad


def codec_embed_icl(W, t, codes):
    """The codec BOS, then each reference frame's summed code embeddings; codes [Q, T]."""
    emb = codec_embed(W, codes[0])
    for i in range(min(t["num_code_groups"] - 1, codes.shape[0] - 1)):
        emb = emb + W["talker.code_predictor.model.codec_embedding.%d.weight" % i][codes[i + 1]]
    return torch.cat([codec_embed(W, [t["codec_bos_id"]]), emb], 0)


def transcript_ids(transcript):
    ids = encode("<|im_start|>assistant\n" + transcript + "<|im_end|>\n")
    start = min(3, len(ids))
    return ids[start:max(start, len(ids) - 2)]


def assemble_reference(W, model, text, ref_ids, ref_codes, lang_id, spk):
    """In-context cloning: role, prefix, transcript and text as one run, then the codes."""
    t = model["talker_config"]
    ids = encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n")
    N = len(ids)
    start = min(3, N)
    stop = max(start, N - 5)
    bos, eos, pad = text_embed(W, [model["tts_bos_token_id"], model["tts_eos_token_id"], model["tts_pad_token_id"]])
    prefix = [t["codec_nothink_id"], t["codec_think_bos_id"], t["codec_think_eos_id"]] if lang_id is None \
        else [t["codec_think_id"], t["codec_think_bos_id"], lang_id, t["codec_think_eos_id"]]
    parts = [codec_embed(W, prefix)]
    if spk is not None:
        parts.append(spk.reshape(1, -1))
    parts.append(codec_embed(W, [t["codec_pad_id"], t["codec_bos_id"]]))
    codec_input = torch.cat(parts, 0)
    P = codec_input.shape[0]
    run = list(ref_ids) + ids[start:stop]
    icl_text = torch.cat(([text_embed(W, run)] if run else []) + [eos[None]], 0) + \
        codec_embed(W, [t["codec_pad_id"]])
    icl_codec = codec_embed_icl(W, t, ref_codes) + pad
    seq = [text_embed(W, ids[:start]), torch.stack([pad] * (P - 2) + [bos]) + codec_input[:P - 1],
           icl_text, icl_codec]
    return torch.cat(seq, 0), pad


def voiced_audio(Wd, wd, codes):
    """The decode of codes [1, T, G] up to the last frame whose first code is above 0."""
    wave = tok.decode(Wd, wd, codes.transpose(0, 2, 1))[0]
    voiced = [i + 1 for i in range(codes.shape[1]) if codes[0, i, 0] > 0]
    valid = (voiced[-1] if voiced else 0) * tok.TOKENIZER["decode_upsample_rate"]
    return wave[..., :valid] if 0 < valid < wave.shape[-1] else wave


def generate_frames(W, model, embeds, pad, cap, penalty):
    t = model["talker_config"]
    V, eos_id = t["vocab_size"], t["codec_eos_token_id"]
    suppress = [i for i in range(max(0, V - 1024), V) if i != eos_id]
    cache, history, frames, tokens = {}, [], [], []
    x, offset = embeds, 0
    for step in range(cap):
        h = talker_forward(W, t, x, offset, cache)
        offset += x.shape[0]
        s = (h[-1] @ W["talker.codec_head.weight"].T).clone()
        s[suppress] = -math.inf
        for i in sorted(set(history)):
            s[i] = s[i] * penalty if s[i] < 0 else s[i] / penalty
        c0 = int(torch.argmax(s))
        codes, _ = predict_frame(W, t, h[-1:], c0)
        tokens.append(c0)
        if c0 == eos_id:
            break
        history.append(c0)
        frames.append(codes)
        emb = codec_embed(W, [codes[0]])[0]
        for g in range(1, len(codes)):
            emb = emb + W["talker.code_predictor.model.codec_embedding.%d.weight" % (g - 1)][codes[g]]
        x = (pad + emb)[None]
    return frames, tokens


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    f32 = lambda a: np.asarray(a.detach().numpy() if hasattr(a, "detach") else a, dtype=np.float32)
    e = {}

    w = talker_weights(TALKER)
    W = {k: T(v) for k, v in w.items()}
    H = TALKER["hidden_size"]
    with torch.no_grad():
        prompt = tok.bf16_round(RNG.standard_normal((6, H)))
        step = tok.bf16_round(RNG.standard_normal((1, H)))
        cache = {}
        hp = talker_forward(W, TALKER, T(prompt), 0, cache)
        hs = talker_forward(W, TALKER, T(step), 6, cache)
        e["prompt_embeds"] = prompt[None].astype(np.float32)
        e["step_embeds"] = step[None].astype(np.float32)
        e["prompt_hidden"] = f32(hp[None])
        e["step_hidden"] = f32(hs[None])
        e["prompt_logits"] = f32((hp @ W["talker.codec_head.weight"].T)[None])
        e["step_logits"] = f32((hs @ W["talker.codec_head.weight"].T)[None])
        # Distinct position rows through the interleaved selection.
        positions = torch.tensor([[0, 1, 2, 3], [5, 7, 9, 11], [20, 30, 40, 50]])
        ang = talker_angles(TALKER, positions)
        e["mrope_positions"] = positions.numpy().astype(np.int32)[:, None, :]
        e["mrope_cos"] = f32(torch.cat([ang, ang], -1).cos()[None])
        e["mrope_sin"] = f32(torch.cat([ang, ang], -1).sin()[None])
        hd = talker_forward(W, TALKER, T(prompt[:4]), 0, None, positions)
        e["mrope_hidden"] = f32(hd[None])
        # The text side: projection of text embeddings.
        ids = np.array([3, 500, 77, 502])
        te = W["talker.model.text_embedding.weight"][ids]
        fc1 = te @ W["talker.text_projection.linear_fc1.weight"].T + W["talker.text_projection.linear_fc1.bias"]
        proj = torch.nn.functional.silu(fc1) @ W["talker.text_projection.linear_fc2.weight"].T + \
            W["talker.text_projection.linear_fc2.bias"]
        e["text_ids"] = ids.astype(np.int32)[None]
        e["text_projected"] = f32(proj[None])
        codes, logits = predict_frame(W, TALKER, hs, 5)
        e["frame_codes"] = np.array(codes, dtype=np.int32)[None]
        e["frame_logits"] = f32(logits)
    tok.write_folder(os.path.join(out, "model"), dict(MODEL, talker_config=TALKER), w)

    # A code predictor as wide as the talker: no projection.
    wide = dict(TALKER, code_predictor_config=dict(PREDICTOR, hidden_size=H))
    w64 = talker_weights(wide)
    W64 = {k: T(v) for k, v in w64.items()}
    with torch.no_grad():
        codes, logits = predict_frame(W64, wide, hs, 9)
    e["wide_frame_codes"] = np.array(codes, dtype=np.int32)[None]
    e["wide_frame_logits"] = f32(logits)
    tok.write_folder(os.path.join(out, "model_wide"), dict(MODEL, talker_config=wide), w64)

    # Sampler scores before the draw.
    scores = tok.bf16_round(RNG.standard_normal((1, 2, 16)) * 2.0)
    scores[0, 1, 3] = 2.0
    scores[0, 1, 9] = -2.0
    e["sampler_logits"] = scores.astype(np.float32)
    for name, k, hist, sup, eos, p, pen, mp in SAMPLER_CASES:
        e["sampler_" + name] = f32(filtered(T(scores[0, 1]), k, hist, sup, eos, p, pen, mp)[None])

    # Whole folders: tokenizer files, two shards sharing a key, a key outside every module, the
    # speech tokenizer's decoder and, for base checkpoints, the speaker encoder.
    wd = tok.decoder_weights()
    Wd = {k: T(v) for k, v in wd.items()}
    ws = tok.speaker_weights(tok.SPEAKER)
    Ws = {k: T(v) for k, v in ws.items()}
    mc = tok.mimi_sizes()
    wm = tok.encoder_weights(mc)
    custom = dict(MODEL, tts_model_type="custom_voice", talker_config=dict(
        TALKER, spk_id={"ann": 5, "bob": [6, 7], "cara": []},
        spk_is_dialect={"ann": False, "bob": True, "cara": "sichuan_dialect"}))
    for name, cfg in (("full", dict(MODEL, talker_config=TALKER)), ("custom", custom)):
        path = os.path.join(out, name)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump(cfg, f, indent=1)
        tensors = tok.checkpoint_speaker(ws) if name == "full" else {}
        tensors.update(w)
        tensors["extra.unused.weight"] = np.ones(3)
        keys = sorted(tensors)
        first = {k: tensors[k] for k in keys[::2]}
        second = {k: tensors[k] for k in keys[1::2]}
        shared = "talker.model.norm.weight"
        first[shared] = np.zeros_like(tensors[shared])  # the later shard wins
        second[shared] = tensors[shared]
        tok.save_safetensors(os.path.join(path, "model-00001-of-00002.safetensors"), first)
        tok.save_safetensors(os.path.join(path, "model-00002-of-00002.safetensors"), second,
                             "BF16" if name == "custom" else "F32")
        write_tokenizer_files(path, with_json=True)
        if name == "full":  # the base checkpoint's tokenizer can encode references
            st = dict(wd)
            st.update(tok.published_encoder(wm))
            tok.write_folder(os.path.join(path, "speech_tokenizer"),
                             dict(tok.TOKENIZER, encoder_config=tok.ENCODER, decoder_config=tok.DECODER), st)
        else:
            tok.write_folder(os.path.join(path, "speech_tokenizer"),
                             dict(tok.TOKENIZER, decoder_config=tok.DECODER), wd)
    with open(os.path.join(out, "tokenizer_expected.json"), "w", encoding="utf-8") as f:
        f.write(tokenizer_document())

    text = "Hi there."
    e["text_tokens"] = np.array(encode(text), dtype=np.int32)
    with torch.no_grad():
        routes = {
            "design": (MODEL, "auto", "A calm voice", None, None),
            "design_en": (MODEL, "English", None, None, None),
            "ann": (custom, "auto", None, "Ann", None),
            "bob": (custom, "chinese", "happy", "Bob", None),
            "cara": (custom, "auto", None, "Cara", None),
            "nobody": (custom, "auto", None, "Dan", None),
        }
        signal = tok.bf16_round(0.2 * RNG.standard_normal(6000))
        spk = tok.speaker_embedding(Ws, tok.SPEAKER, T(tok.log_mel(signal))[None])[0]
        e["ref_signal"] = signal.astype(np.float32)
        e["ref_embedding"] = f32(spk[None])
        routes["clone"] = (dict(MODEL, talker_config=TALKER), "auto", None, None, spk)
        for route, (cfg, lang, instruct, speaker, emb) in routes.items():
            embeds, pad = assemble(W, dict(cfg, talker_config=cfg.get("talker_config", TALKER)),
                                   text, lang, instruct, speaker, emb)
            e["route_%s_embeds" % route] = f32(embeds[None])
        for route in ("design", "ann", "clone"):
            cfg, lang, instruct, speaker, emb = routes[route]
            embeds, pad = assemble(W, dict(cfg, talker_config=cfg.get("talker_config", TALKER)),
                                   text, lang, instruct, speaker, emb)
            frames, tokens = generate_frames(W, dict(cfg, talker_config=cfg.get("talker_config", TALKER)),
                                             embeds, pad, 8, 1.05)
            e["route_%s_tokens" % route] = np.array(tokens, dtype=np.int32)
            if frames:
                codes = np.array(frames)[None]  # [1, T, G]
                e["route_%s_frames" % route] = codes.astype(np.int32)
                e["route_%s_audio" % route] = f32(tok.decode(Wd, wd, codes.transpose(0, 2, 1))[0])

        # In-context cloning from a recording whose codes the encoder separates clearly.
        n = 48 * tok.SAMPLES_PER_FRAME
        for attempt in range(200):
            tt = np.arange(n) / 24000.0
            ref_audio = tok.bf16_round(0.3 * np.sin(2 * np.pi * 330 * tt) + 0.2 * RNG.standard_normal(n))
            enc, margin = tok.encode(wm, mc, ref_audio)
            if margin > 1e-3:
                break
        else:
            raise SystemExit("no reference with well-separated codes")
        ref_codes = enc[0, : tok.TOKENIZER["encoder_valid_num_quantizers"]]  # [G, T_ref]
        ref_spk = tok.speaker_embedding(Ws, tok.SPEAKER, T(tok.log_mel(ref_audio))[None])[0]
        ref_ids = transcript_ids("Hello.")
        base = dict(MODEL, talker_config=TALKER)
        e["icl_ref_audio"] = ref_audio.astype(np.float32)
        e["icl_ref_codes"] = ref_codes[None].astype(np.int32)
        e["icl_ref_embedding"] = f32(ref_spk[None])
        e["icl_transcript_ids"] = np.array(ref_ids, dtype=np.int32)[None]
        lang = TALKER["codec_language_id"]["english"]
        embeds, pad = assemble_reference(W, base, text, ref_ids, ref_codes, lang, ref_spk)
        e["icl_embeds"] = f32(embeds[None])
        bare, _ = assemble_reference(W, base, text, [], ref_codes, None, None)
        e["icl_bare_embeds"] = f32(bare[None])
        frames, tokens = generate_frames(W, base, embeds, pad, 8, 1.05)
        e["icl_tokens"] = np.array(tokens, dtype=np.int32)
        full = np.concatenate([ref_codes.T[None], np.array(frames)[None]], 1)  # [1, T_ref + T, G]
        wave = voiced_audio(Wd, wd, full)
        cut = int(math.trunc(ref_codes.shape[1] / max(1, full.shape[1]) * wave.shape[-1]))
        e["icl_audio"] = f32(wave[..., cut:] if 1 <= cut < wave.shape[-1] else wave)
        e["icl_frames"] = np.array(frames, dtype=np.int32)[None]
    tok.save_safetensors(os.path.join(out, "expected.safetensors"), e)


if __name__ == "__main__":
    main()
