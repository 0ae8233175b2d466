#!/usr/bin/env python3
"""Random-weight MiMo ASR folders and the outputs a plain-torch reference gives for them.

The reference is written from the model's equations (float64): the Qwen2 stacks with the torch
helpers of lm_reference.py, the speech-group embedding through the input-local transformer, the
local transformer writing speech tokens under the delay pattern, the prompt layout and the
greedy loop. The audio tokenizer is the reduced MiMo tokenizer of higgs_mimo_fixtures.py, whose
codes for its recording it writes itself.

Usage: make_mimo_fixtures.py OUT. Writes into OUT:
  tokenizer/                 the reduced MiMo audio tokenizer (24 kHz, codebooks 16, 16, 8)
  tokenizer_16k/             the same at 16000 Hz (fails the codebook check)
  plain/                     unwrapped weights in two shards, manifest naming ../tokenizer
  wrapped/                   the same under the extra "model." wrapper with rotary tables,
                             manifest naming the repository acme/mimo-tokenizer
  equal/                     local widths equal (no speech_embeddings_to_local)
  q4/                        the backbone's projections 4-bit, group 32
  bf16/                      every weight in bfloat16
  expected.safetensors       prompts, embeddings, logits, hidden states, speech groups, ids
  expected.json              the greedy texts
"""
import json
import os
import shutil
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import higgs_mimo_fixtures as hm  # noqa: E402  (the reduced audio tokenizer and its codes)
import lm_reference as lm  # noqa: E402  (rms, rope, attend, causal, heads)
import make_bpe_tokenizer as bpe  # noqa: E402
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer, affine quantization)
import make_qwen3asr_fixtures as q3  # noqa: E402  (byte-level BPE reference)

# Backbone, speech channels, small transformers.
# Head width 32, so the backbone's cache can be quantized.
H, LAYERS, FFN, HEADS, KV, THETA, EPS = 64, 2, 64, 2, 1, 10000.0, 1e-6
C, G = 3, 4
DELAYS = [0, 1, 2]
SPEECH_VOCAB = [17, 17, 9]
ZERO = [16, 16, 8]
IN_LAYERS, IN_DIM, IN_HEADS, IN_FFN = 1, 16, 2, 32
LOC_LAYERS, LOC_DIM, LOC_HEADS, LOC_FFN = 2, 24, 2, 48
LOCAL_THETA = 5000.0
MAX_TOKENS = 12

# Added tokens after the 296 byte and merge entries; every id the configuration names is here.
MARKERS = ["<|im_start|>", "<|im_end|>", "<think>", "</think>", "<english>", "<chinese>", "<|empty|>",
           "<|eot|>", "<|eostm|>", "<|sosp|>", "<|eosp|>", "<|endoftext|>"]
BASE = 296
ID = {m: BASE + i for i, m in enumerate(MARKERS)}
V = 320
EMPTY, EOT, EOSTM, SOSP, EOSP, EOS = (ID["<|empty|>"], ID["<|eot|>"], ID["<|eostm|>"], ID["<|sosp|>"],
                                      ID["<|eosp|>"], ID["<|endoftext|>"])


def tokenizer_files():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    assert len(vocab) == BASE
    added = [{"id": ID[m], "content": m, "special": True, "lstrip": False, "rstrip": False,
              "normalized": False, "single_word": False} for m in MARKERS]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab, "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|endoftext|>"}
    return data, config


def config(local_dim=LOC_DIM):
    return {"model_type": "qwen2", "architectures": ["MiMoV2ASR"],
            "hidden_size": H, "num_hidden_layers": LAYERS, "intermediate_size": FFN,
            "num_attention_heads": HEADS, "num_key_value_heads": KV, "rms_norm_eps": EPS, "vocab_size": V,
            "rope_theta": THETA, "tie_word_embeddings": False,
            "audio_channels": C, "group_size": G, "delay_pattern": "-".join(map(str, DELAYS)),
            "speech_vocab_size": "-".join(map(str, SPEECH_VOCAB)), "speech_zeroemb_idx": ZERO,
            "input_local_layers": IN_LAYERS, "input_local_dim": IN_DIM, "input_local_attn_heads": IN_HEADS,
            "input_local_intermediate_size": IN_FFN, "input_full_attention": True,
            "local_layers": LOC_LAYERS, "local_dim": local_dim, "local_attn_heads": LOC_HEADS,
            "local_ffn_dim": LOC_FFN, "local_rotary_base": LOCAL_THETA,
            "eot_idx": EOT, "sosp_idx": SOSP, "eosp_idx": EOSP, "eostm_idx": EOSTM, "empty_idx": EMPTY}


# ---------------------------------------------------------------- weights

def draw(g, *shape, scale=None):
    scale = scale if scale is not None else shape[-1] ** -0.5
    return torch.randn(*shape, generator=g, dtype=torch.float64) * scale


def stack_weights(g, w, prefix, dim, layers, heads, kv, ffn, embed_rows=None):
    d = dim // heads
    if embed_rows:
        w[prefix + "embed_tokens.weight"] = draw(g, embed_rows, dim, scale=1.0)
    for i in range(layers):
        p = f"{prefix}layers.{i}."
        w[p + "input_layernorm.weight"] = 1 + 0.1 * draw(g, dim, scale=1.0)
        w[p + "post_attention_layernorm.weight"] = 1 + 0.1 * draw(g, dim, scale=1.0)
        for name, rows in (("q_proj", heads * d), ("k_proj", kv * d), ("v_proj", kv * d)):
            w[p + f"self_attn.{name}.weight"] = draw(g, rows, dim)
            w[p + f"self_attn.{name}.bias"] = draw(g, rows, scale=0.1)
        w[p + "self_attn.o_proj.weight"] = draw(g, dim, heads * d)
        w[p + "mlp.gate_proj.weight"] = draw(g, ffn, dim)
        w[p + "mlp.up_proj.weight"] = draw(g, ffn, dim)
        w[p + "mlp.down_proj.weight"] = draw(g, dim, ffn)
    w[prefix + "norm.weight"] = 1 + 0.1 * draw(g, dim, scale=1.0)


def weights(g, local_dim=LOC_DIM):
    w = {}
    stack_weights(g, w, "model.", H, LAYERS, HEADS, KV, FFN, embed_rows=V)
    # Output rows of tokens outside plain ASCII stay small, so greedy text decodes cleanly.
    head = draw(g, V, H, scale=1.0)
    ascii_ids = [bpe.UNBYTES[c] for c in bpe.BYTES.values() if 0x20 <= bpe.UNBYTES[c] < 0x7F]
    keep = set(ascii_ids) | set(range(256, BASE)) | {EMPTY, EOT, EOSTM}
    for i in range(V):
        if i not in keep:
            head[i] *= 0.05
    head[EMPTY] *= 1.6
    w["lm_head.weight"] = head
    for i in range(C):
        w[f"speech_embeddings.{i}.weight"] = draw(g, SPEECH_VOCAB[i], IN_DIM, scale=1.0)
    stack_weights(g, w, "input_local_transformer.", IN_DIM, IN_LAYERS, IN_HEADS, IN_HEADS, IN_FFN)
    w["speech_group_downcast.weight"] = draw(g, H, IN_DIM * G)
    w["hidden_states_downcast.weight"] = draw(g, local_dim, H)
    stack_weights(g, w, "local_transformer.", local_dim, LOC_LAYERS, LOC_HEADS, LOC_HEADS, LOC_FFN)
    for i in range(C):
        w[f"local_transformer_lm_heads.{i}.weight"] = draw(g, SPEECH_VOCAB[i], local_dim, scale=1.0)
    if local_dim != IN_DIM:
        w["speech_embeddings_to_local.weight"] = draw(g, local_dim, IN_DIM)
    # What float32 storage keeps.
    return {k: v.to(torch.float32).to(torch.float64) for k, v in w.items()}


# ---------------------------------------------------------------- reference

def stack(w, prefix, layers, heads, kv, theta, x, allowed):
    d = x.shape[-1] // heads
    for i in range(layers):
        p = f"{prefix}layers.{i}."
        h = lm.rms(x, w[p + "input_layernorm.weight"], EPS)
        q = lm.split_heads(h @ w[p + "self_attn.q_proj.weight"].T + w[p + "self_attn.q_proj.bias"], heads, d)
        k = lm.split_heads(h @ w[p + "self_attn.k_proj.weight"].T + w[p + "self_attn.k_proj.bias"], kv, d)
        v = lm.split_heads(h @ w[p + "self_attn.v_proj.weight"].T + w[p + "self_attn.v_proj.bias"], kv, d)
        q, k = lm.rope(q, 0, theta, 1.0), lm.rope(k, 0, theta, 1.0)
        x = x + lm.merge_heads(lm.attend(q, k, v, d ** -0.5, allowed)) @ w[p + "self_attn.o_proj.weight"].T
        h = lm.rms(x, w[p + "post_attention_layernorm.weight"], EPS)
        x = x + (F.silu(h @ w[p + "mlp.gate_proj.weight"].T) * (h @ w[p + "mlp.up_proj.weight"].T)) \
            @ w[p + "mlp.down_proj.weight"].T
    return lm.rms(x, w[prefix + "norm.weight"], EPS)


def embed_inputs(w, ids):
    """(B, 1 + C, T) -> (B, T / g, H)."""
    ids = torch.as_tensor(ids).long()
    B, _, T = ids.shape
    Gn = T // G
    text = ids[:, 0, ::G]
    speech = (text == EMPTY).to(torch.float64)
    total = torch.zeros(B, Gn, G, IN_DIM, dtype=torch.float64)
    for i in range(C):
        ch = ids[:, 1 + i].reshape(B, Gn, G)
        e = w[f"speech_embeddings.{i}.weight"][ch]
        total = total + e * (ch != ZERO[i]).to(torch.float64)[..., None]
    total = total * speech[..., None, None]
    full = torch.ones(G, G, dtype=torch.bool)
    local = stack(w, "input_local_transformer.", IN_LAYERS, IN_HEADS, IN_HEADS, LOCAL_THETA,
                  total.reshape(B * Gn, G, IN_DIM), full)
    local = local.reshape(B, Gn, G, IN_DIM) * speech[..., None, None]
    down = local.reshape(B, Gn, G * IN_DIM) @ w["speech_group_downcast.weight"].T
    emb = w["model.embed_tokens.weight"][text.clamp(min=0)] * (1 - speech)[..., None]
    return down + emb


class Backbone:
    """The backbone over all inputs so far: what a key-value cache computes incrementally."""

    def __init__(self, w):
        self.w, self.inputs = w, None

    def forward(self, ids):
        x = embed_inputs(self.w, ids)
        self.inputs = x if self.inputs is None else torch.cat([self.inputs, x], 1)
        n = self.inputs.shape[1]
        h = stack(self.w, "model.", LAYERS, HEADS, KV, THETA, self.inputs, lm.causal(n))[:, -1:]
        return h @ self.w["lm_head.weight"].T, h @ self.w["hidden_states_downcast.weight"].T


def winner(scores, margins):
    top = torch.topk(scores, 2)
    margins.append(float(top.values[0] - top.values[1]))
    return int(top.indices[0])


def decode_speech_group(w, hidden, margins):
    """(1, 1, Dloc) -> (1, g, C) speech ids, greedy, the no-token ids never chosen."""
    result = torch.zeros(1, G, C, dtype=torch.int32)
    inputs = hidden
    for s in range(G + max(DELAYS)):
        n = inputs.shape[1]
        y = stack(w, "local_transformer.", LOC_LAYERS, LOC_HEADS, LOC_HEADS, LOCAL_THETA, inputs, lm.causal(n))[:, -1]
        nxt = torch.zeros(1, 1, hidden.shape[-1], dtype=torch.float64)
        for k in range(C):
            d = s - DELAYS[k]
            if not 0 <= d < G:
                continue
            logits = (y @ w[f"local_transformer_lm_heads.{k}.weight"].T)[0].clone()
            logits[ZERO[k]] = float("-inf")
            tok = winner(logits, margins)
            result[0, d, k] = tok
            e = w[f"speech_embeddings.{k}.weight"][tok][None, None]
            if "speech_embeddings_to_local.weight" in w:
                e = e @ w["speech_embeddings_to_local.weight"].T
            nxt = nxt + e
        inputs = torch.cat([inputs, nxt], 1)
    return result


def greedy(w, prompt, margins, max_tokens=MAX_TOKENS):
    bb = Backbone(w)
    logits, hidden = bb.forward(prompt[None])
    out, groups = [], 0
    while True:
        tok = winner(logits[0, 0], margins)
        if tok in (EOS, EOT):
            break
        out.append(tok)
        if len(out) == max_tokens:
            break
        if tok == EMPTY:
            speech = decode_speech_group(w, hidden, margins)[0].T  # (C, g)
            groups += 1
        else:
            speech = torch.tensor(ZERO, dtype=torch.int32)[:, None].repeat(1, G)
        block = torch.cat([torch.full((1, G), tok, dtype=torch.int32), speech], 0)
        logits, hidden = bb.forward(block[None])
    return out, groups


# ---------------------------------------------------------------- prompt (numpy)

def text_segment(ids):
    n = len(ids)
    rows = np.full((1 + C, n * G), -100, dtype=np.int32)
    for k, t in enumerate(ids):
        rows[0, k * G] = t
    for i in range(C):
        rows[1 + i] = ZERO[i]
    return rows


def prompt_ids(ref, codes, language):
    codes = np.asarray(codes, dtype=np.int32)
    frames = codes.shape[1]
    if frames % G:
        codes = np.concatenate([codes, np.repeat(codes[:, -1:], G - frames % G, 1)], 1)
    f = codes.shape[1] // G
    audio = text_segment([SOSP] + [EMPTY] * f + [EOSP])
    audio[1:, G:G + codes.shape[1]] = codes
    instruction = "Please transcribe this audio file" if language == "en" else "将音频内容转换成文字格式"
    suffix = {"en": "<think>\n\n</think>\n<english>", "zh": "<think>\n\n</think>\n<chinese>",
              None: " thinking\n\n response\n<chinese>"}[language]
    seg = lambda text: text_segment(ref.encode(text))  # noqa: E731
    return np.concatenate([seg("<|im_start|>user\n"), audio, seg(instruction), seg("<|im_end|>\n"),
                           seg("<|im_start|>assistant\n"), seg(suffix)], 1)


def clean(text):
    for m in ("<|empty|>", "<|eot|>", "<|eostm|>", "<chinese>", "<english>"):
        text = text.replace(m, "")
    return text.strip()


# ---------------------------------------------------------------- folders

def f32(t):
    return t.to(torch.float32).contiguous()


def wrapped(w):
    out = {"model." + k: v for k, v in w.items()}
    for i in range(LAYERS):
        out[f"model.model.layers.{i}.self_attn.rotary_emb.inv_freq"] = torch.arange(4, dtype=torch.float64)
    return out


def quantized_backbone(w):
    stored, effective = dict(w), dict(w)
    for name, t in w.items():
        if name.startswith("model.layers.") and name.endswith("_proj.weight"):
            base = name[:-len(".weight")]
            packed, scales, biases, deq = pk.quantize_affine(t.to(torch.float32), 32, 4)
            stored[name], stored[base + ".scales"], stored[base + ".biases"] = packed, scales, biases
            effective[name] = deq.to(torch.float64)
    return stored, effective


def write_folder(folder, cfg, tensors, tok, manifest=None, shards=1, packed=(), dtype=torch.float32):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json"), tok):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
    if manifest is not None:
        with open(os.path.join(folder, "mlx_manifest.json"), "w") as f:
            json.dump(manifest, f)
    conv = {k: (v if k in packed else v.to(dtype).contiguous()) for k, v in tensors.items()}
    keys = sorted(conv)
    if shards == 1:
        pk.save_safetensors(os.path.join(folder, "model.safetensors"), conv, packed)
    else:
        # The later shard repeats one tensor with the value that must win.
        half = len(keys) // 2
        first = {k: conv[k] for k in keys[:half]}
        second = {k: conv[k] for k in keys[half:]}
        first[keys[-1]] = torch.zeros_like(conv[keys[-1]])
        pk.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), second, packed)
        pk.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first, packed)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        hm.mimo(tmp)
        shutil.copytree(os.path.join(tmp, "mimo_pt"), os.path.join(out, "tokenizer"))
        codes, audio = read_codes(os.path.join(tmp, "mimo_expected.safetensors"))
    shutil.copytree(os.path.join(out, "tokenizer"), os.path.join(out, "tokenizer_16k"))
    cfg16 = json.load(open(os.path.join(out, "tokenizer_16k", "config.json")))
    cfg16["sampling_rate"] = 16000
    json.dump(cfg16, open(os.path.join(out, "tokenizer_16k", "config.json"), "w"))

    tok = tokenizer_files()
    ref = q3.Reference(tok[0])
    prompts = {lang: prompt_ids(ref, codes, lang) for lang in ("en", "zh", None)}

    for seed in range(300):
        g = torch.Generator().manual_seed(5200 + seed)
        w = weights(g)
        we = weights(g, local_dim=IN_DIM)
        _, q4 = quantized_backbone(w)
        margins = []
        ids, groups = greedy(w, torch.from_numpy(prompts[None]), margins)
        ids_q4, _ = greedy(q4, torch.from_numpy(prompts[None]), margins)
        hidden = draw(g, 1, 1, LOC_DIM, scale=1.0)
        hidden_eq = draw(g, 1, 1, IN_DIM, scale=1.0)
        group = decode_speech_group(w, hidden, margins)
        group_eq = decode_speech_group(we, hidden_eq, margins)
        if min(margins) > 1e-3 and groups >= 1 and len(ids) >= 4:
            break
    else:
        raise SystemExit("no weights with clear greedy choices")

    expected = {"codes": torch.tensor(np.array(codes), dtype=torch.int32), "audio": torch.tensor(np.array(audio), dtype=torch.float32)}
    for lang, p in prompts.items():
        expected[f"prompt_{lang or 'none'}"] = torch.from_numpy(p)
    block = torch.from_numpy(prompts[None])[None]
    expected["embed"] = f32(embed_inputs(w, block))
    logits, local = Backbone(w).forward(block)
    expected["prefill_logits"], expected["prefill_local"] = f32(logits), f32(local)
    logits_q4, local_q4 = Backbone(q4).forward(block)
    expected["q4_prefill_logits"], expected["q4_prefill_local"] = f32(logits_q4), f32(local_q4)
    expected["speech_hidden"], expected["speech_group"] = f32(hidden), group
    expected["equal_speech_hidden"], expected["equal_speech_group"] = f32(hidden_eq), group_eq
    expected["greedy_ids"] = torch.tensor(ids, dtype=torch.int32)
    expected["q4_greedy_ids"] = torch.tensor(ids_q4, dtype=torch.int32)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), expected)
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump({"greedy_text": clean(ref.decode(ids, False)), "q4_greedy_text": clean(ref.decode(ids_q4, False)),
                   "greedy_raw": ref.decode(ids, False), "max_tokens": MAX_TOKENS, "speech_groups": groups,
                   "empty_id": EMPTY}, f, ensure_ascii=False)

    write_folder(os.path.join(out, "plain"), config(), w, tok, {"audio_tokenizer_dir": "../tokenizer"}, shards=2)
    write_folder(os.path.join(out, "wrapped"), config(), wrapped(w), tok, {"audio_tokenizer_repo": "acme/mimo-tokenizer"})
    write_folder(os.path.join(out, "equal"), config(IN_DIM), we, tok, {"audio_tokenizer_dir": "../tokenizer"})
    q4_stored, _ = quantized_backbone(w)
    q4_cfg = dict(config(), quantization={"group_size": 32, "bits": 4})
    write_folder(os.path.join(out, "q4"), q4_cfg, q4_stored, tok, {"audio_tokenizer_dir": "../tokenizer"},
                 packed=[k for k, v in q4_stored.items() if v.dtype == torch.int64])
    write_folder(os.path.join(out, "bf16"), config(), w, tok, {"audio_tokenizer_dir": "../tokenizer"},
                 dtype=torch.bfloat16)


def read_codes(path):
    """The audio and its whole-recording codes from the tokenizer fixture's expected outputs."""
    import struct
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        body = f.read()
    def tensor(name):
        e = header[name]
        a, b = e["data_offsets"]
        dt = {"I32": np.int32, "F32": np.float32, "I64": np.int64}[e["dtype"]]
        return np.frombuffer(body[a:b], dtype=dt).reshape(e["shape"])
    return tensor("codes_whole"), tensor("audio")


if __name__ == "__main__":
    main()
