#!/usr/bin/python3
"""Writes small random-weight Parakeet Redux folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):  python3 make_parakeet_redux_fixtures.py
The model equations (front end, conformer, prediction and joint networks) are the plain torch
ones of make_parakeet_fixtures.py, run here on the dense weights the ternary codes stand for,
with the Redux differences written out below: no biases in the conformer blocks, a ReLU joint
and the Redux greedy TDT rules. Folders:
  redux/ternary   Hugging Face names, base-3 ".qweight" rows with ".scales", split LSTM biases,
                  "vad_head." tensors, channels-first kernels, "ternary.json"
  redux/mlx2bit   the same model under NeMo names in the final 2-bit affine layout
and redux/expected.json, redux/expected.safetensors.
The joint's output layer is scaled until every greedy decision's top two logits differ by more
than 0.1 and survive noise of a bfloat16 run's size, so the folders decide alike in bfloat16.
"""

import copy
import json
import math
import os

import numpy as np
import torch

import make_parakeet_fixtures as mp

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "redux")
GROUP = 128
mp.D_MODEL = 128  # projections need inputs in whole groups of 128
mp.MARGIN = 0.1
D, FF, H = mp.D_MODEL, mp.FF, mp.N_HEADS
I = D * FF
SUFFIXES = {  # NeMo suffix -> (Hugging Face suffix, out, in)
    "feed_forward1.linear1": ("feed_forward1.linear1", I, D),
    "feed_forward1.linear2": ("feed_forward1.linear2", D, I),
    "feed_forward2.linear1": ("feed_forward2.linear1", I, D),
    "feed_forward2.linear2": ("feed_forward2.linear2", D, I),
    "self_attn.linear_q": ("self_attn.q_proj", D, D),
    "self_attn.linear_k": ("self_attn.k_proj", D, D),
    "self_attn.linear_v": ("self_attn.v_proj", D, D),
    "self_attn.linear_out": ("self_attn.o_proj", D, D),
    "self_attn.linear_pos": ("self_attn.relative_k_proj", D, D),
    "conv.pointwise_conv1": ("conv.pointwise_conv1", 2 * D, D),
    "conv.pointwise_conv2": ("conv.pointwise_conv2", D, D),
}


def ternary(g, rows, cols):
    """Digits 0..2 and non-negative group scales; value (digit - 1) * scale."""
    digits = torch.randint(0, 3, (rows, cols), generator=g)
    scales = (0.5 + torch.rand((rows, cols // GROUP), generator=g)) / math.sqrt(cols)
    dense = (digits - 1).float() * scales.repeat_interleave(GROUP, dim=1)
    return digits, scales, dense


def base3_rows(digits):
    rows, cols = digits.shape
    width = (cols + 4) // 5
    padded = torch.zeros((rows, width * 5), dtype=torch.int64)
    padded[:, :cols] = digits
    # Spare digits of the last byte are filled with 2 where they fit, to show they are ignored.
    if cols % 5:
        padded[:, cols:] = 2
    power = torch.tensor([1, 3, 9, 27, 81])
    return (padded.view(rows, width, 5) * power).sum(-1).to(torch.uint8)


def two_bit_words(digits):
    rows, cols = digits.shape
    grouped = digits.view(rows, cols // 16, 16).to(torch.int64)
    shifts = torch.arange(16) * 2
    return (grouped << shifts).sum(-1)  # below 2**32; written as uint32


def save(path, tensors, uint32=(), uint8=(), float16=()):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if name in uint32:
            data, code = t.numpy().astype(np.uint32).tobytes(), "U32"
        elif name in uint8:
            data, code = t.numpy().astype(np.uint8).tobytes(), "U8"
        elif t.dtype == torch.int64:
            data, code = t.numpy().tobytes(), "I64"
        elif name in float16:
            data, code = t.numpy().astype(np.float16).tobytes(), "F16"
        else:
            data, code = t.float().numpy().tobytes(), "F32"
        header[name] = {"dtype": code, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":"))
    text += " " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text.encode())
        for b in blobs:
            f.write(b)


def joint_logits(frame, pred, w):
    f = mp.linear(frame, w["joint.enc.weight"], w["joint.enc.bias"])
    g = mp.linear(pred, w["joint.pred.weight"], w["joint.pred.bias"])
    return mp.linear(torch.relu(f + g), w["joint.joint_net.2.weight"], w["joint.joint_net.2.bias"])


def decode_redux(enc_out, length, w, max_symbols):
    """Greedy TDT with the Redux rules: a blank of duration below 2 moves one frame; at most
    max_symbols x length decisions."""
    V = mp.V
    state, last, t, steps, trace, tokens = mp.zero_state(), V, 0, 0, [], []
    while t < length and steps < max_symbols * length:
        out, new_state = mp.predict(last, state, w)
        logits = joint_logits(enc_out[t].view(1, -1), out, w).flatten()
        mp.check_margin(logits[:V + 1])
        mp.check_margin(logits[V + 1:])
        k = int(torch.argmax(logits[:V + 1]))
        i = int(torch.argmax(logits[V + 1:]))
        d = mp.DURATIONS[i]
        a = 1 if k == V and d < 2 else d
        trace.append([t, 0, k, i, int(k != V)])
        if k != V:
            state, last = new_state, k
            if not mp.special(k):
                tokens.append({"id": k, "text": mp.text_of(k), "start": mp.seconds(t), "duration": mp.seconds(a)})
        t += a
        steps += 1
    return trace, tokens


def redux_config():
    return {
        "model_type": "parakeet_tdt",
        "architectures": ["ParakeetForTDT"],
        "redux_weight_format": "tivrel-ternary-v2",
        "encoder_config": {
            "hidden_size": D, "intermediate_size": I, "num_hidden_layers": mp.N_LAYERS,
            "num_attention_heads": H, "num_key_value_heads": H, "num_mel_bins": mp.FEAT,
            "conv_kernel_size": mp.KERNEL, "subsampling_factor": 8,
            "subsampling_conv_channels": mp.CHANNELS, "subsampling_conv_kernel_size": 3,
            "subsampling_conv_stride": 2, "max_position_embeddings": 16, "hidden_act": "silu",
            "attention_bias": False, "convolution_bias": False,
        },
        "decoder_hidden_size": mp.PRED, "num_decoder_layers": mp.LSTM_LAYERS, "hidden_act": "relu",
        "blank_token_id": mp.V, "vocab_size": mp.V + 1, "durations": mp.DURATIONS,
        "max_symbols_per_step": 10, "ternary_group_size": GROUP,
        "ternary_modules": [f"encoder.layers.{n}.{hf}" for n in range(mp.N_LAYERS) for hf, _, _ in SUFFIXES.values()],
    }


def tokenizer():
    return {"version": "1.0", "model": {"type": "Unigram", "vocab": {piece: i for i, piece in enumerate(mp.VOCAB)}},
            "added_tokens": [{"id": mp.V, "content": "<blank>", "special": True}]}


def manifest(config):
    entries = []
    for n in range(mp.N_LAYERS):
        for hf, out, inp in SUFFIXES.values():
            name = f"encoder.layers.{n}.{hf}"
            entries.append({"name": name, "in_features": inp, "out_features": out, "group_size": GROUP,
                            "has_bias": False, "as_conv1_d": ".conv.pointwise_conv" in name})
    return {"format": "tivrel-ternary-v2", "names": "hf", "quant": {"mode": "ternary", "group_size": GROUP},
            "packing": {"base": 3, "elements_per_byte": 5, "code_offset": 1}, "quantized_modules": entries}


def build(seed, joint_scale):
    """The dense reference weights (NeMo names, zero conformer biases) and both stored forms."""
    g = torch.Generator().manual_seed(seed)
    dense = mp.encoder_weights(g, 3)
    dense.update(mp.transducer_weights(g, True, mp.V + 1 + len(mp.DURATIONS)))
    for kind in ("weight", "bias"):
        dense["joint.joint_net.2." + kind] = dense["joint.joint_net.2." + kind] * joint_scale
    hf, nemo = {}, {}
    for n in range(mp.N_LAYERS):
        q = f"encoder.layers.{n}."
        for suffix, (hf_suffix, out, inp) in SUFFIXES.items():
            digits, scales, weight = ternary(g, out, inp)
            if suffix.startswith("conv."):
                dense[q + suffix + ".weight"] = weight.view(out, 1, inp)
            else:
                dense[q + suffix + ".weight"] = weight
            hf[q + hf_suffix + ".qweight"] = base3_rows(digits)
            hf[q + hf_suffix + ".scales"] = scales
            nemo[q + suffix + ".weight"] = two_bit_words(digits)
            nemo[q + suffix + ".scales"] = scales
            nemo[q + suffix + ".biases"] = -scales
        # use_bias off: the blocks' projections and convolutions carry no bias
        for name in list(dense):
            if name.endswith(".bias") and any(name.startswith(q + m) for m in (
                    "feed_forward1.", "feed_forward2.", "self_attn.", "conv.pointwise", "conv.depthwise")):
                dense[name] = torch.zeros_like(dense[name])
    # The two stored forms of everything else.
    for name, t in dense.items():
        if name.endswith(".bias") and any(name.startswith(f"encoder.layers.{n}.{m}") for n in range(mp.N_LAYERS)
                                          for m in ("feed_forward1.", "feed_forward2.", "self_attn.", "conv.pointwise",
                                                    "conv.depthwise")):
            continue
        proj = any(name == f"encoder.layers.{n}.{s}.weight" for n in range(mp.N_LAYERS) for s in SUFFIXES)
        if proj:
            continue
        nemo[name] = t
        h = name
        h = h.replace("encoder.pre_encode.conv.", "encoder.subsampling.layers.")
        h = h.replace("encoder.pre_encode.out", "encoder.subsampling.linear")
        h = h.replace(".conv.batch_norm.", ".conv.norm.")
        h = h.replace(".self_attn.pos_bias_u", ".self_attn.bias_u").replace(".self_attn.pos_bias_v", ".self_attn.bias_v")
        h = h.replace("decoder.prediction.embed.", "decoder.embedding.")
        h = h.replace("joint.pred.", "decoder.decoder_projector.").replace("joint.enc.", "encoder_projector.")
        h = h.replace("joint.joint_net.2.", "joint.head.")
        if h.startswith("decoder.prediction.dec_rnn.lstm."):
            layer, kind = h.split(".")[4], h.split(".")[5]
            if kind == "Wx":
                hf[f"decoder.lstm.weight_ih_l{layer}"] = t
            elif kind == "Wh":
                hf[f"decoder.lstm.weight_hh_l{layer}"] = t
            else:
                part = torch.rand(t.shape, generator=g) - 0.5
                hf[f"decoder.lstm.bias_ih_l{layer}"] = part
                hf[f"decoder.lstm.bias_hh_l{layer}"] = t - part
            continue
        if t.dim() == 4:  # stored channels-first: [out, in, kh, kw]
            t = t.permute(0, 3, 1, 2)
        elif t.dim() == 3:  # depthwise [d, 1, k]
            t = t.permute(0, 2, 1)
        hf[h] = t
    for n in range(mp.N_LAYERS):
        hf[f"encoder.layers.{n}.conv.norm.num_batches_tracked"] = torch.tensor(7)
    for part in ("proj", "ctx", "out"):
        hf[f"vad_head.{part}.weight"] = torch.rand((4, D), generator=g)
        hf[f"vad_head.{part}.bias"] = torch.rand((4,), generator=g)
    return dense, hf, nemo


def main():
    os.makedirs(OUT, exist_ok=True)
    short = mp.write_wav(os.path.join(OUT, "short.wav"), mp.recording(1.5, 3))
    config = redux_config()
    raw_pre = {"sample_rate": mp.SR, "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01,
               "window": "hann", "features": mp.FEAT, "n_fft": 512, "dither": 0.0, "normalize_valid_frames": True}
    raw_enc = {"subsampling_factor": 8, "mask_padding": True, "xscaling": False}
    feats = mp.extract(short, raw_pre)
    for seed in range(1, 500):
        out = None
        for joint_scale in [1, 2, 4, 8, 16]:
            # Only the joint's output layer changes with the scale: the encoder runs once.
            dense, hf, nemo = build(seed, joint_scale)
            if out is None:
                _, length, _, out = mp.encode(feats, dense, raw_enc)
            try:
                trace, tokens = decode_redux(out[0], int(length), dense, 10)
            except mp.Tie:
                continue
            if mp.survives_noise(lambda noisy: decode_redux(noisy, int(length), dense, 10)[0], out[0], trace):
                break
        else:
            continue
        if sum(1 for t in trace if t[4]) < 3:
            continue  # a few committed tokens, so the text says something
        print("seed", seed, "joint scale", joint_scale)
        break
    else:
        raise SystemExit("no seed without near ties")

    for name, tensors, extra in [("ternary", hf, {}), ("mlx2bit", nemo, {"redux_weight_format": "mlx-2bit"})]:
        folder = os.path.join(OUT, name)
        os.makedirs(folder, exist_ok=True)
        c = dict(copy.deepcopy(config), **extra)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(c, f, indent=1)
        with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump(tokenizer(), f, indent=1, ensure_ascii=False)
        if name == "ternary":
            with open(os.path.join(folder, "ternary.json"), "w") as f:
                json.dump(manifest(c), f, indent=1)
        save(os.path.join(folder, "model.safetensors"), tensors,
             uint32={k for k in tensors if k.endswith(".weight") and tensors[k].dtype == torch.int64},
             uint8={k for k in tensors if k.endswith(".qweight")},
             float16=set())
    save(os.path.join(OUT, "expected.safetensors"), {"short.features": torch.from_numpy(feats), "short.encoded": out[0]})
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"short.length": int(length), "short.trace": trace, "short.tokens": tokens,
                   "short.text": "".join(t["text"] for t in tokens).strip()}, f, indent=1)


if __name__ == "__main__":
    main()
