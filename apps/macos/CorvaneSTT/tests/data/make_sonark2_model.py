#!/usr/bin/python3
"""Writes a small random-weight Sonark-2 checkpoint, as a container folder and as a release
archive, with the expected outputs of the model the packed weights stand for.

Run with Debian's python3 (torch, numpy) and the zstd command:  python3 make_sonark2_model.py
Weights are drawn in the training code's naming and layouts: five-value codes with magnitude bits
for the encoder projections, 6- and 8-bit integer tables and float16 values for the rest. The
dense weights they stand for (the integer and float16 tensors rounded to bfloat16, as the
converted checkpoint stores them) are moved to the Parakeet names and channels-last layouts and
run through the torch reference of make_parakeet_fixtures.py.
"""

import hashlib
import json
import os
import shutil
import struct
import tarfile

import numpy as np
import torch

import make_parakeet_fixtures as P
from make_sonark2_archives import tar_of, to_planes, zstd
from make_sonark2_containers import container

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "sonark2", "model")
P.D_MODEL = 128
P.MARGIN = 0.1
D, H, C, FEAT = P.D_MODEL, P.D_MODEL * P.FF, P.CHANNELS, P.FEAT
ARCHIVE = "sonark2-tiny.bps.tar.zst"
LANGUAGES = ["en", "de"]
PROJECTIONS = [("feed_forward1.linear1", "feed_forward1.linear1", (H, D)),
               ("feed_forward1.linear2", "feed_forward1.linear2", (D, H)),
               ("feed_forward2.linear1", "feed_forward2.linear1", (H, D)),
               ("feed_forward2.linear2", "feed_forward2.linear2", (D, H)),
               ("self_attn.q_proj", "self_attn.linear_q", (D, D)),
               ("self_attn.k_proj", "self_attn.linear_k", (D, D)),
               ("self_attn.v_proj", "self_attn.linear_v", (D, D)),
               ("self_attn.o_proj", "self_attn.linear_out", (D, D)),
               ("self_attn.relative_k_proj", "self_attn.linear_pos", (D, D)),
               ("conv.pointwise_conv1", "conv.pointwise_conv1", (2 * D, D)),
               ("conv.pointwise_conv2", "conv.pointwise_conv2", (D, D))]


def bf16(a):
    return torch.from_numpy(np.ascontiguousarray(a, np.float32)).to(torch.bfloat16).float()


class Writer:
    """Collects container records and the dense float32 weights they decode to."""

    def __init__(self, rng):
        self.rng, self.records, self.dense = rng, [], {}

    def five_value(self, name, shape, scale):
        R, Cols = shape
        codes = self.rng.choice([0, 1, 2], size=shape, p=[1 / 3, 1 / 3, 1 / 3])
        high = self.rng.integers(0, 2, size=shape) * (codes != 1)
        lo = (self.rng.uniform(0.3, 0.7, R) * scale).astype(np.float16)
        hi = (lo.astype(np.float32) * self.rng.uniform(1.5, 2.5, R)).astype(np.float16)
        E = (Cols + 4) // 5
        padded = np.ones((R, 5 * E), np.int64)
        padded[:, :Cols] = codes
        code_bytes = (padded.reshape(R, E, 5) * np.array([1, 3, 9, 27, 81])).sum(-1).astype(np.uint8)
        bits = high[codes != 1].astype(np.uint8)
        residual = np.packbits(bits, bitorder="little") if bits.size else np.zeros(0, np.uint8)
        payload = code_bytes.tobytes() + residual.tobytes() + lo.tobytes() + hi.tobytes()
        self.records.append((name, "five_value", shape, payload))
        magnitude = np.where(high == 1, hi.astype(np.float32)[:, None], lo.astype(np.float32)[:, None])
        return torch.from_numpy(((codes - 1) * magnitude).astype(np.float32))

    def table(self, name, shape, scale, kind):
        values_shape = tuple(shape)
        if kind == "fp16":
            values = (self.rng.uniform(-1, 1, values_shape) * scale).astype(np.float16)
            self.records.append((name, kind, shape, values.tobytes()))
            return values.astype(np.float32)
        N, R = int(np.prod(values_shape)), values_shape[0]
        top = 31 if kind == "int6" else 127
        values = self.rng.integers(-top - 1, top + 1, size=N)
        scales = (np.full(R, scale / top) * self.rng.uniform(0.8, 1.2, R)).astype(np.float16)
        if kind == "int8":
            value_bytes = values.astype(np.int8).tobytes()
        else:
            groups = (N + 3) // 4
            v = np.concatenate([values + 32, np.zeros(4 * groups - N, np.int64)]).reshape(groups, 4)
            words = (v * np.array([1, 64, 4096, 262144])).sum(-1)
            value_bytes = np.stack([words & 255, (words >> 8) & 255, words >> 16], -1).astype(np.uint8).tobytes()
        self.records.append((name, kind, shape, value_bytes + scales.tobytes()))
        return (values.reshape(R, -1).astype(np.float32) * scales.astype(np.float32)[:, None]).reshape(values_shape)

    def dense_tensor(self, name, shape, scale, kind, parakeet=None, layout=lambda a: a):
        decoded = self.table(name, shape, scale, kind)
        if parakeet:
            self.dense[parakeet] = bf16(layout(decoded))
        return decoded


def draw_checkpoint(seed, joint_scale):
    """The container records and the Parakeet-named dense weights (MLX layouts) they stand for."""
    w = Writer(np.random.default_rng(seed))
    dense = w.dense
    s = "encoder.subsampling.layers."
    p = "encoder.pre_encode.conv."
    to_mlx = lambda a: a.transpose(0, 2, 3, 1)
    w.dense_tensor(s + "0.weight", (C, 1, 3, 3), 1.0, "int8", p + "0.weight", to_mlx)
    w.dense_tensor(s + "0.bias", (C,), 0.1, "fp16", p + "0.bias")
    for i in range(2):
        dw, pw = 2 + 3 * i, 3 + 3 * i
        w.dense_tensor(s + f"{dw}.weight", (C, 1, 3, 3), 1.0, "int6", p + f"{dw}.weight", to_mlx)
        w.dense_tensor(s + f"{dw}.bias", (C,), 0.1, "fp16", p + f"{dw}.bias")
        w.dense_tensor(s + f"{pw}.weight", (C, C, 1, 1), 2.0 / np.sqrt(C), "int8", p + f"{pw}.weight", to_mlx)
        w.dense_tensor(s + f"{pw}.bias", (C,), 0.1, "fp16", p + f"{pw}.bias")
    fo = P.subsampled(FEAT, 3)
    w.dense_tensor("encoder.subsampling.linear.weight", (D, C * fo), 4.0 / np.sqrt(C * fo), "int8",
                   "encoder.pre_encode.out.weight")
    w.dense_tensor("encoder.subsampling.linear.bias", (D,), 0.1, "fp16", "encoder.pre_encode.out.bias")
    for n in range(P.N_LAYERS):
        q = f"encoder.layers.{n}."
        for norm in ["norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"]:
            weight = w.table(q + norm + ".weight", (D,), 0.2, "fp16") + 1
            # A norm weight near 1 does not survive float16 offsets well: store it whole.
            w.records[-1] = (q + norm + ".weight", "fp16", (D,), weight.astype(np.float16).tobytes())
            dense[q + norm + ".weight"] = bf16(weight.astype(np.float16).astype(np.float32))
            w.dense_tensor(q + norm + ".bias", (D,), 0.1, "fp16", q + norm + ".bias")
        for container_name, parakeet_name, shape in PROJECTIONS:
            weight = w.five_value(q + container_name, shape, 1.0 / np.sqrt(shape[1]))
            if parakeet_name.startswith("conv."):
                weight = weight[:, None, :]  # the reference runs pointwise convolutions [out, 1, in]
            dense[q + parakeet_name + ".weight"] = weight
            if parakeet_name != "self_attn.linear_pos":
                w.dense_tensor(q + container_name + ".bias", (shape[0],), 0.1, "fp16", q + parakeet_name + ".bias")
        hd = D // P.N_HEADS
        w.dense_tensor(q + "self_attn.bias_u", (P.N_HEADS, hd), 0.2, "fp16", q + "self_attn.pos_bias_u")
        w.dense_tensor(q + "self_attn.bias_v", (P.N_HEADS, hd), 0.2, "int6", q + "self_attn.pos_bias_v")
        c = q + "conv."
        w.dense_tensor(c + "depthwise_conv.weight", (D, 1, P.KERNEL), 0.4, "int8", c + "depthwise_conv.weight",
                       lambda a: a.transpose(0, 2, 1))
        w.dense_tensor(c + "depthwise_conv.bias", (D,), 0.1, "fp16", c + "depthwise_conv.bias")
        bn = 1 + w.table(c + "norm.weight", (D,), 0.2, "fp16")
        w.records[-1] = (c + "norm.weight", "fp16", (D,), bn.astype(np.float16).tobytes())
        dense[c + "batch_norm.weight"] = bf16(bn.astype(np.float16).astype(np.float32))
        w.dense_tensor(c + "norm.bias", (D,), 0.1, "fp16", c + "batch_norm.bias")
        w.dense_tensor(c + "norm.running_mean", (D,), 0.2, "fp16", c + "batch_norm.running_mean")
        var = (1 + np.abs(w.table(c + "norm.running_var", (D,), 0.5, "fp16"))).astype(np.float16)
        w.records[-1] = (c + "norm.running_var", "fp16", (D,), var.tobytes())
        dense[c + "batch_norm.running_var"] = bf16(var.astype(np.float32))
        w.records.append((c + "norm.num_batches_tracked", "fp16", (), np.float16(1000).tobytes()))

    V, PRED, JOINT = P.V, P.PRED, P.JOINT
    w.dense_tensor("decoder.embedding.weight", (V + 1, PRED), 1.0, "int8", "decoder.prediction.embed.weight")
    for i in range(P.LSTM_LAYERS):
        r = f"decoder.prediction.dec_rnn.lstm.{i}."
        w.dense_tensor(f"decoder.lstm.weight_ih_l{i}", (4 * PRED, PRED), 1 / np.sqrt(PRED), "int6", r + "Wx")
        w.dense_tensor(f"decoder.lstm.weight_hh_l{i}", (4 * PRED, PRED), 1 / np.sqrt(PRED), "int8", r + "Wh")
        ih = w.dense_tensor(f"decoder.lstm.bias_ih_l{i}", (4 * PRED,), 0.1, "fp16")
        hh = w.dense_tensor(f"decoder.lstm.bias_hh_l{i}", (4 * PRED,), 0.1, "fp16")
        dense[r + "bias"] = bf16((ih + hh).astype(np.float16).astype(np.float32))
    w.dense_tensor("decoder.decoder_projector.weight", (JOINT, PRED), 3 / np.sqrt(PRED), "int8", "joint.pred.weight")
    w.dense_tensor("decoder.decoder_projector.bias", (JOINT,), 0.1, "fp16", "joint.pred.bias")
    w.dense_tensor("encoder_projector.weight", (JOINT, D), 1.5 / np.sqrt(D), "int6", "joint.enc.weight")
    w.dense_tensor("encoder_projector.bias", (JOINT,), 0.1, "fp16", "joint.enc.bias")
    outputs = V + 1 + len(P.DURATIONS)
    w.dense_tensor("joint.head.weight", (outputs, JOINT), 1.5 * joint_scale, "int8", "joint.joint_net.2.weight")
    w.dense_tensor("joint.head.bias", (outputs,), 0.2 * joint_scale, "fp16", "joint.joint_net.2.bias")
    return w.records, dense


def source_config():
    c = P.config("tdt", {"xscaling": True}, {})
    del c["optim"]  # the converted checkpoint's plain JSON reader takes no non-finite literals
    return c


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    samples = P.write_wav(os.path.join(OUT, "speech.wav"), P.recording(1.5, 3))
    c = source_config()
    feats = P.extract(samples, c["preprocessor"])
    for seed in range(1, 200):
        try:
            out = None
            for joint_scale in [1, 2, 4, 8, 16]:
                # Only the joint's output layer changes with the scale: the encoder runs once.
                records, dense = draw_checkpoint(seed, joint_scale)
                if out is None:
                    _, length, _, out = P.encode(feats, dense, c["encoder"])
                max_symbols = c["decoding"]["greedy"]["max_symbols"]
                try:
                    trace, tokens = P.decode_tdt(out[0], int(length), dense, max_symbols)
                except P.Tie:
                    continue
                if P.survives_noise(lambda noisy: P.decode_tdt(noisy, int(length), dense, max_symbols)[0],
                                    out[0], trace):
                    break
            else:
                raise P.Tie()
            if len([t for t in tokens if t["id"] < P.V]) < 3:
                raise P.Tie()  # a text of a few tokens, so a wrong decision shows
        except P.Tie:
            print("seed", seed, "has near ties", flush=True)
            continue
        print("seed", seed, "joint scale", joint_scale)
        break
    else:
        raise SystemExit("no seed without near ties")

    # The container in a folder: its "config.json" is both the metadata and the source.
    blob = container(records)
    folder = os.path.join(OUT, "container")
    os.makedirs(folder)
    meta = dict(c, model_type="parakeet_tdt_five_value", languages=["en"])
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(meta, f, indent=1, ensure_ascii=False)
    with open(os.path.join(folder, "model.tessolv"), "wb") as f:
        f.write(blob)

    # The release: manifest first, the container in byte-plane form, the source configuration.
    header_end = 8 + struct.unpack("<Q", blob[:8])[0]
    payload = len(blob) - header_end
    plan = [[0, 2000, 2], [2006, 2006 + 4 * ((payload - 2100) // 4), 4]]
    config_bytes = json.dumps(c, indent=1, ensure_ascii=False).encode()
    files = [{"path": "model.tessolv", "original_bytes": len(blob), "original_sha256": hashlib.sha256(blob).hexdigest(),
              "transform": {"original_bytes": len(blob), "base": header_end, "payload_bytes": payload, "plan": plan}},
             {"path": "config.json", "original_bytes": len(config_bytes),
              "original_sha256": hashlib.sha256(config_bytes).hexdigest()}]
    manifest = json.dumps({"release_format": "sonark-byteplane-tar-zstd-v1", "files": files}).encode()
    stream = tar_of([("bps_manifest.json", manifest, tarfile.REGTYPE),
                     ("model.tessolv.bps", to_planes(blob, header_end, plan), tarfile.REGTYPE),
                     ("config.json", config_bytes, tarfile.REGTYPE)]) + bytes(1024)
    archive = zstd(stream)
    folder = os.path.join(OUT, "release")
    os.makedirs(folder)
    with open(os.path.join(folder, ARCHIVE), "wb") as f:
        f.write(archive)
    metadata = {"model_type": "parakeet_tdt_five_value", "languages": LANGUAGES,
                "artifact": {"filename": ARCHIVE, "sha256": hashlib.sha256(archive).hexdigest(),
                             "unpacked_bytes": len(blob) + len(config_bytes)}}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(metadata, f, indent=1)

    P.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                       {"features": torch.from_numpy(feats), "encoded": out[0]})
    text = "".join(t["text"] for t in tokens).strip()
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"length": int(length), "trace": trace, "tokens": tokens, "text": text,
                   "sha256": metadata["artifact"]["sha256"], "languages": LANGUAGES}, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
