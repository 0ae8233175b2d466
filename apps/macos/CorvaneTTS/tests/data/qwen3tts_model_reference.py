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
    tok.save_safetensors(os.path.join(out, "expected.safetensors"), e)


if __name__ == "__main__":
    main()
