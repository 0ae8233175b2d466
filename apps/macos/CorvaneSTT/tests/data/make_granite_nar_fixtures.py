#!/usr/bin/python3
"""Writes a small random-weight Granite Speech NAR folder and the expected outputs of its networks.

Run with Debian's python3 (torch 1.13, numpy):  /usr/bin/python3 make_granite_nar_fixtures.py
Plain numpy/torch from the model's equations, in float64 over bfloat16-rounded weights: the
log-mel front end that keeps only paired frames, the conformer encoder (non-autoregressive blocks)
with self-conditioning at a configured layer, blank-weighted pooling and a BPE head, the windowed
Q-Former projector, and the editor: a Granite language model over the projected audio and the
edit sequence in one unmasked pass with tied embeddings. The conformer blocks and the Granite
layers are those of make_granite_speech_fixtures.py with this model's sizes.

Writes under granite_nar/:
  short.wav (1.5 s), long.wav (7 s);
  model/        nested config.json, model.safetensors in bfloat16 with the published key names
                ("language_model.model.layers.N...", "editor.norm.weight", "conv.bn.",
                "conv.depth_conv.weight" as [C, 1, k], "num_batches_tracked"), an
                out_llm.safetensors that must stay unread, and the BPE tokenizer files;
  model_q4/     model/ with the editor's matrices affine-quantized (group 32, 4 bits), one layer at
                8 bits in group 64 and one skipped, both named by "editor." entries;
  flat_config.json  the nested configuration written flat;
  expected.safetensors, expected.json: features, the three encoder outputs, pooled frames,
                projector output, editor logits (and of the quantized copy), hypothesis and final
                ids, and the decoded text.
"""

import json
import math
import os
import shutil
import sys

import numpy as np
import torch

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer, recordings, wav files)
import make_granite_speech_fixtures as gs  # noqa: E402  (conformer block, Granite layers)

OUT = os.path.join(HERE, "granite_nar")
BPE_DIR = os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data", "bpe")

# Encoder: 4 layers of 4 heads of 16, self-conditioning after layer 2.
ENC_L, ENC_D, ENC_H, ENC_DH, ENC_OUT, SELF_COND, POOL = 4, 64, 4, 16, 12, 2, 4
INDICES = [1, 2, 3, -1]
# Projector.
P_L, P_D, P_H, BLOCK, DOWN, MLP_RATIO, P_EPS = 4, 64, 4, 15, 5, 2, 1e-6
NQ = BLOCK // DOWN
# Editor: Granite Speech's fixture sizes, tied embeddings.
V, D = gs.V, gs.D
BLANK, MIN_EDIT = 297, 8

# The shared conformer and Granite helpers read these module constants.
gs.ENC_L, gs.ENC_D, gs.ENC_H, gs.ENC_DH, gs.ENC_OUT = ENC_L, ENC_D, ENC_H, ENC_DH, ENC_OUT


def bf16(t):
    return t.to(torch.bfloat16).to(torch.float64)


# ---------------------------------------------------------------- front end (numpy)

def features(samples):
    """[F, 160] with F = N // 320: only the frames that pair up count, the maximum too."""
    x = samples.astype(np.float64).reshape(-1)
    F_ = x.size // 320
    w = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    window = np.concatenate([np.zeros(56), w, np.zeros(56)])
    padded = np.pad(x, (256, 256), mode="reflect")
    frames = 1 + (padded.size - 512) // 160
    spectrum = np.stack([np.fft.rfft(padded[i * 160:i * 160 + 512] * window) for i in range(frames)])
    mel = ((np.abs(spectrum) ** 2) @ gs.mel_filters_htk())[:2 * F_]
    logmel = np.log10(np.maximum(mel, 1e-10))
    logmel = np.maximum(logmel, logmel.max() - 8.0)
    return (logmel / 4.0 + 1.0).reshape(F_, 160).astype(np.float32)


# ---------------------------------------------------------------- weights

def weights(g):
    """Reference names (Granite Speech's): encoder.*, projector.*, language_model.model.model.*."""
    w = gs.encoder_weights(g)
    gs.linear_pair(w, "encoder.out_bpe", V, ENC_D, g, gain=3.0)
    p = "projector."
    for i in range(len(INDICES)):
        gs.norm_pair(w, f"{p}layer_norms.{i}", ENC_D, g)
    gs.linear_pair(w, p + "layer_projector", P_D, len(INDICES) * ENC_D, g, gain=2.0)
    w[p + "query"] = gs.draw((1, NQ, P_D), g, 0.5)
    w[p + "window_positions"] = gs.draw((1, BLOCK, P_D), g, 0.5)
    for n in range(P_L):
        q = f"{p}qformer.layers.{n}."
        gs.norm_pair(w, q + "attn_norm", P_D, g)
        for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
            gs.linear_pair(w, q + "cross_attention." + name, P_D, P_D, g, gain=2.0)
        gs.norm_pair(w, q + "mlp_norm", P_D, g)
        gs.linear_pair(w, q + "mlp.fc1", P_D * MLP_RATIO, P_D, g)
        gs.linear_pair(w, q + "mlp.fc2", P_D, P_D * MLP_RATIO, g)
    gs.norm_pair(w, p + "out_norm", P_D, g)
    gs.linear_pair(w, p + "out_linear", D, P_D, g, gain=2.0)
    lm = gs.lm_weights(g)
    del lm["language_model.lm_head.weight"]
    lm["language_model.model.model.embed_tokens.weight"] = gs.draw((V, D), g, 0.6)
    w.update(lm)
    return {k: bf16(v) if v.is_floating_point() else v for k, v in w.items()}


def decorrelate(w, feats):
    """Random pooled states share a large constant part; the BPE head is made blind to it so its
    guesses follow the audio."""
    pooled = encode(feats, w)[3][0]
    m = pooled.mean(0)
    W = w["encoder.out_bpe.weight"]
    W = W - (W @ m)[:, None] * m[None, :] / (m @ m)
    w["encoder.out_bpe.weight"] = bf16(W * 40.0)


def published(w):
    """The checkpoint's names: the NAR conv names, the editor's inner model under
    "language_model.model." and its final norm as "editor.norm.weight"."""
    out = {}
    for k, v in w.items():
        k2 = k.replace(".conv.batch_norm.", ".conv.bn.").replace(".conv.depth_conv.conv.weight",
                                                                  ".conv.depth_conv.weight")
        if k2 == "language_model.model.model.norm.weight":
            k2 = "editor.norm.weight"
        k2 = k2.replace("language_model.model.model.", "language_model.model.")
        out[k2] = v
    return out


# ---------------------------------------------------------------- networks (torch, float64)

def encode(feats, w):
    """(CTC logits, blank probabilities, BPE logits, pooled frames, selected states)."""
    h = gs.linear(feats, w, "encoder.input_linear")
    states = [h]
    logits = blank = None
    for i in range(1, ENC_L + 1):
        h = gs.conformer_block(h, w, f"encoder.layers.{i - 1}.", nar=True)
        if i == SELF_COND:
            logits = gs.linear(h, w, "encoder.out")
            p = torch.softmax(logits, -1)
            blank = p[:, :, 0]
            h = h + gs.linear(p, w, "encoder.out_mid")
        states.append(h)
    pooled = pool(h, blank, POOL)
    bpe = gs.linear(pooled, w, "encoder.out_bpe")
    selected = [states[e] for e in INDICES]
    return logits, blank, bpe, pooled, selected


def pool(h, blank, W):
    B, T, Dm = h.shape
    pad = (W - T % W) % W
    hp = torch.cat([h, torch.zeros(B, pad, Dm, dtype=h.dtype)], 1)
    wts = torch.cat([1 - blank, torch.zeros(B, pad, dtype=h.dtype)], 1).reshape(B, -1, W)
    wts = wts / wts.sum(-1, keepdim=True).clamp(min=1e-6)
    return (hp.reshape(B, -1, W, Dm) * wts[..., None]).sum(2)


def layer_norm(x, w, key, eps=P_EPS):
    return gs.layer_norm(x, w[key + ".weight"], w[key + ".bias"], eps)


def cross_attention(x, s, w, p):
    N, Lq, H = x.shape
    hd = H // P_H

    def heads(y):
        return y.reshape(N, -1, P_H, hd).transpose(1, 2)

    q, k, v = (heads(gs.linear(t, w, p + n)) for t, n in ((x, "q_proj"), (s, "k_proj"), (s, "v_proj")))
    o = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), -1) @ v
    return gs.linear(o.transpose(1, 2).reshape(N, Lq, H), w, p + "o_proj")


def project(states, w):
    p = "projector."
    parts = [layer_norm(s, w, f"{p}layer_norms.{i}") for i, s in enumerate(states)]
    y = gs.linear(torch.cat(parts, -1), w, p + "layer_projector")
    y = 0.5 * y * (1 + torch.erf(y / math.sqrt(2)))
    B, T, H = y.shape
    pad = (BLOCK - T % BLOCK) % BLOCK
    X = torch.cat([y, torch.zeros(B, pad, H, dtype=y.dtype)], 1).reshape(-1, BLOCK, H)
    seeds = X.reshape(X.shape[0], NQ, DOWN, H).mean(2)
    r = w[p + "query"] + seeds
    s = X + w[p + "window_positions"]
    for n in range(P_L):
        q = f"{p}qformer.layers.{n}."
        b = r + cross_attention(layer_norm(r, w, q + "attn_norm"), s, w, q + "cross_attention.")
        f = layer_norm(b, w, q + "mlp_norm")
        m = gs.linear(torch.nn.functional.silu(gs.linear(f, w, q + "mlp.fc1")), w, q + "mlp.fc2")
        r = b + m
    z = gs.linear(layer_norm(r, w, p + "out_norm"), w, p + "out_linear")
    return z.reshape(B, -1, D)


def collapse(ids, blank):
    out, prev = [], blank
    for i in ids:
        if i != blank and i != prev:
            out.append(i)
        prev = i
    return out


def edit_sequence(h):
    seq = [BLANK] * max(2 * len(h) + 1, MIN_EDIT)
    for i, t in enumerate(h):
        seq[2 * i + 1] = t
    return seq


def edit(audio, seq, w):
    """Editor logits [1, n, V] over the edit sequence after the audio embeddings."""
    table = w["language_model.model.model.embed_tokens.weight"]
    tied = dict(w)
    tied["language_model.lm_head.weight"] = table
    x = torch.cat([audio / gs.EMB_MULT, table[torch.tensor(seq)].unsqueeze(0)], 1)
    return gs.granite(tied, x, masked=False)[:, audio.shape[1]:]


def margin(logits):
    top = torch.topk(logits, 2, -1).values
    return float((top[..., 0] - top[..., 1]).min())


def recognise(feats, w):
    logits, blank, bpe, pooled, states = encode(feats, w)
    hypothesis = collapse(bpe[0].argmax(-1).tolist(), BLANK)
    audio = project(states, w)
    seq = edit_sequence(hypothesis)
    out = edit(audio, seq, w)
    final = collapse(out[0].argmax(-1).tolist(), BLANK)
    return dict(logits=logits, blank=blank, bpe=bpe, pooled=pooled, states=states, audio=audio,
                hypothesis=hypothesis, edit=seq, editor=out, final=final,
                bpe_margin=margin(bpe) / float(bpe.std()), editor_margin=margin(out),
                bpe_margins=(lambda t: (t[..., 0] - t[..., 1]) / float(bpe.std()))(torch.topk(bpe, 2, -1).values)[0])


# ---------------------------------------------------------------- configurations and folders

def encoder_config():
    c = gs.encoder_config()
    c.update({"num_layers": ENC_L, "num_heads": ENC_H, "dim_head": ENC_DH, "output_dim": ENC_OUT,
              "bpe_output_dim": V, "bpe_pooling_window": POOL, "self_conditioning_layer": SELF_COND})
    return c


def projector_config():
    return {"num_layers": P_L, "num_encoder_layers": len(INDICES), "hidden_size": P_D, "num_heads": P_H,
            "block_size": BLOCK, "downsample_rate": DOWN, "encoder_dim": ENC_D, "llm_dim": D,
            "mlp_ratio": MLP_RATIO, "mlp_bias": True, "attn_bias": True, "layernorm_eps": P_EPS}


def text_config():
    c = gs.text_config()
    c["tie_word_embeddings"] = True
    return c


def nested_config():
    return {"model_type": "granite_speech_nar", "encoder_config": encoder_config(),
            "projector_config": projector_config(), "text_config": text_config(),
            "blank_token_id": BLANK, "min_edit_sequence_length": MIN_EDIT,
            "encoder_layer_indices": INDICES, "scale_projected_embeddings": True}


def flat_config():
    # Encoder and projector share "num_layers", "num_heads" and "hidden_size" here by design.
    c = {k: v for k, v in nested_config().items() if not k.endswith("_config")}
    c.update(encoder_config())
    c.update(projector_config())
    t = text_config()
    del t["model_type"]
    c.update(t)
    return c


Q8_LAYER = "editor.layers.0.mlp.gate_proj"
SKIPPED = "editor.layers.1.mlp.down_proj"


def quantize(w):
    """(stored, effective): the editor's Linear weights packed with bfloat16 scales and biases."""
    stored, effective = dict(w), dict(w)
    for name, t in w.items():
        if not name.startswith("language_model.model.model.layers.") or not name.endswith("proj.weight"):
            continue
        base = name[:-len(".weight")]
        path = base.replace("language_model.model.model.", "editor.")
        if path == SKIPPED:
            continue
        group, bits = (64, 8) if path == Q8_LAYER else (32, 4)
        packed, scale, lo, _ = pk.quantize_affine(t.to(torch.float32), group, bits)
        scale, lo = bf16(scale), bf16(lo)
        rows, cols = t.shape
        q = torch.zeros(rows, cols, dtype=torch.int64)
        per_word = 32 // bits
        for k in range(per_word):
            q[:, k::per_word] = (packed >> (bits * k)) & (2 ** bits - 1)
        deq = (q.to(torch.float64).view(rows, -1, group) * scale[..., None] + lo[..., None]).view(rows, cols)
        stored[name], stored[base + ".scales"], stored[base + ".biases"] = packed, scale, lo
        effective[name] = deq
    return stored, effective


def to_disk(t):
    return t.to(torch.bfloat16).contiguous() if t.is_floating_point() else t.contiguous()


def write_folder(name, config, w, packed=()):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    pub = published(w)
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), {k: to_disk(v) for k, v in pub.items()},
                        [k for k in pub if k in packed])
    # Read, this file's surplus key would fail the strict update.
    pk.save_safetensors(os.path.join(folder, "out_llm.safetensors"),
                        {"out_llm.weight": torch.zeros(4, 4, dtype=torch.bfloat16)})
    for f in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copy(os.path.join(BPE_DIR, f), os.path.join(folder, f))


def byte_decoder():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def decode(ids):
    with open(os.path.join(BPE_DIR, "tokenizer.json"), encoding="utf-8") as f:
        data = json.load(f)
    pieces = {i: s for s, i in data["model"]["vocab"].items()}
    added = {t["id"]: t for t in data["added_tokens"]}
    bd = byte_decoder()
    out = b""
    for i in ids:
        if i in added:
            if not added[i]["special"]:
                out += added[i]["content"].encode()
            continue
        out += bytes(bd[c] for c in pieces[i])
    return out.decode("utf-8", errors="replace").strip()


def main():
    os.makedirs(OUT, exist_ok=True)
    recordings = {name: pk.write_wav(os.path.join(OUT, name + ".wav"), pk.recording(seconds, seed))
                  for name, seconds, seed in (("short", 1.5, 3), ("long", 7.0, 4))}
    feats = {name: torch.from_numpy(features(r)) for name, r in recordings.items()}

    # Draw until every editor choice wins by more than 0.1 and the short recording's BPE guesses
    # by 6 % of the logits' spread. That margin still lies within reach of bfloat16 noise for
    # a few guesses (and the long recording's 88 guesses cannot all be kept clear), so each
    # guess's margin is written out, and the editor's logits are those of the reference's own
    # hypothesis.
    for seed in range(47, 2047):
        g = torch.Generator().manual_seed(seed)
        w = weights(g)
        decorrelate(w, bf16(feats["short"].unsqueeze(0)))
        results = {name: recognise(bf16(f.unsqueeze(0)), w) for name, f in feats.items()}
        short = results["short"]
        if short["bpe_margin"] > 0.06 and short["editor_margin"] > 0.1 and len(short["hypothesis"]) > 4:
            break
    else:
        raise SystemExit("no seed gave clear decisions")

    write_folder("model", nested_config(), w)
    q_stored, q_effective = quantize(w)
    qconfig = nested_config()
    qconfig["quantization"] = {"group_size": 32, "bits": 4, "mode": "affine", SKIPPED: False,
                               Q8_LAYER: {"group_size": 64, "bits": 8}}
    write_folder("model_q4", qconfig, q_stored,
                 packed=[k.replace("language_model.model.model.", "language_model.model.")
                         for k, v in q_stored.items() if v.dtype == torch.int64 and v.dim() == 2])
    with open(os.path.join(OUT, "flat_config.json"), "w") as f:
        json.dump(flat_config(), f, indent=1)

    expected, meta = {}, {"seed": seed}
    for name, r in results.items():
        expected["features_" + name] = feats[name]
        expected["ctc_logits_" + name] = r["logits"]
        expected["bpe_logits_" + name] = r["bpe"]
        expected["bpe_margins_" + name] = r["bpe_margins"]
        expected["pooled_" + name] = r["pooled"]
        for i, s in enumerate(r["states"]):
            expected[f"state{i}_{name}"] = s
        expected["projector_" + name] = r["audio"]
        expected["editor_logits_" + name] = r["editor"]
        meta[name] = {"hypothesis": r["hypothesis"], "edit_sequence": r["edit"], "final": r["final"],
                      "text": decode(r["final"]), "audio_positions": r["audio"].shape[1],
                      "bpe_margin": r["bpe_margin"], "editor_margin": r["editor_margin"]}
    q = recognise(bf16(feats["short"].unsqueeze(0)), q_effective)
    expected["q4_editor_logits_short"] = q["editor"]
    meta["q4_short"] = {"hypothesis": q["hypothesis"], "final": q["final"], "editor_margin": q["editor_margin"]}
    # Pooling edge cases: T = 9 with W = 4, and an all-blank window.
    g = torch.Generator().manual_seed(9)
    h = gs.draw((1, 9, 3), g, 1.0)
    blank = torch.rand((1, 9), generator=g, dtype=torch.float64) * 0.9
    blank[0, 4:8] = 1.0
    expected["pool_hidden"], expected["pool_blank"], expected["pool_output"] = h, blank, pool(h, blank, 4)

    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                        {k: v.to(torch.float32).contiguous() for k, v in expected.items()})
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    main()
