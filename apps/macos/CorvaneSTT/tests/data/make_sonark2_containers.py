#!/usr/bin/python3
"""Writes small Sonark-2 packed-weight containers, malformed variants and the decoded tensors.

Run with Debian's python3 (numpy, torch):  python3 make_sonark2_containers.py
Weights are drawn first (codes -1/0/+1 with a magnitude bit per nonzero weight, integer values
with row scales) and then encoded into the container's byte layout; the expected tensors come
straight from the drawn values, so the decoder is checked against the encoder's intent.
"""

import json
import os
import shutil
import struct

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "sonark2", "container")
rng = np.random.default_rng(11)


def five_value(R, C, zero_fraction=1 / 3):
    codes = rng.choice([0, 1, 2], size=(R, C), p=[(1 - zero_fraction) / 2, zero_fraction, (1 - zero_fraction) / 2])
    high = rng.integers(0, 2, size=(R, C)) * (codes != 1)
    E = (C + 4) // 5
    padded = np.ones((R, 5 * E), np.int64)
    padded[:, :C] = codes
    code_bytes = (padded.reshape(R, E, 5) * np.array([1, 3, 9, 27, 81])).sum(-1).astype(np.uint8)
    bits = high[codes != 1]  # row-major order of the nonzero weights
    residual = np.packbits(bits.astype(np.uint8), bitorder="little") if bits.size else np.zeros(0, np.uint8)
    lo = rng.uniform(0.01, 0.1, R).astype(np.float16)
    hi = (lo.astype(np.float32) + rng.uniform(0.01, 0.1, R)).astype(np.float16)
    payload = code_bytes.tobytes() + residual.tobytes() + lo.tobytes() + hi.tobytes()

    def pack(c):
        g = c.reshape(R, C // 16, 16).astype(np.uint64) << (2 * np.arange(16, dtype=np.uint64))
        return g.sum(-1).astype(np.uint32)

    residual_codes = np.where(high == 1, codes, 1)
    weights = (codes - 1) * np.where(high == 1, hi.astype(np.float32)[:, None], lo.astype(np.float32)[:, None])
    expected = {"base_q": pack(codes), "residual_q": pack(residual_codes), "row_lo": lo, "row_hi": hi}
    return payload, expected, weights.astype(np.float32)


def integer_table(shape, bits):
    N = int(np.prod(shape))
    R = shape[0]
    lo, hi = (-32, 32) if bits == 6 else (-128, 128)
    values = rng.integers(lo, hi, size=N)
    scales = rng.uniform(0.01, 0.2, R).astype(np.float16)
    if bits == 8:
        value_bytes = values.astype(np.int8).tobytes()
    else:
        groups = (N + 3) // 4
        v = np.concatenate([values + 32, rng.integers(0, 64, 4 * groups - N)]).reshape(groups, 4)
        words = (v * np.array([1, 64, 4096, 262144])).sum(-1)
        value_bytes = np.stack([words & 255, (words >> 8) & 255, words >> 16], -1).astype(np.uint8).tobytes()
    decoded = (values.reshape(R, -1).astype(np.float32) * scales.astype(np.float32)[:, None]).reshape(shape)
    return value_bytes + scales.tobytes(), decoded


def container(records, fmt="tessolv-five-value-parakeet-v1", trailing=b"", header_size=None):
    """records: list of (name, kind, shape, payload)."""
    index = [{"n": n, "k": k, "shape": list(s), "b": len(p)} for n, k, s, p in records]
    header = json.dumps({"format": fmt, "index": index}).encode()
    size = len(header) if header_size is None else header_size
    return struct.pack("<Q", size) + header + b"".join(p for *_, p in records) + trailing


def bf16(a):
    return torch.from_numpy(np.ascontiguousarray(a, np.float32)).to(torch.bfloat16).float().numpy()


def save_safetensors(path, tensors):
    kinds = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.uint32): "U32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        header[name] = {"dtype": kinds[a.dtype], "shape": list(a.shape), "data_offsets": [offset, offset + a.nbytes]}
        blobs.append(a.tobytes())
        offset += a.nbytes
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    fv_payload, fv, fv_dense = five_value(3, 256)
    records, expected = [], {}
    name = "encoder.layers.0.self_attn.q_proj"
    records.append((name, "five_value", (3, 256), fv_payload))
    for key, value in fv.items():
        expected["encoder.layers.0.self_attn.linear_q." + key] = value
    expected["dense.encoder.layers.0.self_attn.linear_q"] = fv_dense

    def dense(container_name, kind, shape, parakeet_name, convert=lambda a: a):
        if kind == "fp16":
            values = rng.standard_normal(shape).astype(np.float16)
            payload, decoded = values.tobytes(), values.astype(np.float32)
        else:
            payload, decoded = integer_table(shape, 6 if kind == "int6" else 8)
        records.append((container_name, kind, shape, payload))
        if parakeet_name:
            expected[parakeet_name] = bf16(convert(decoded))
        return decoded

    dense("encoder.subsampling.layers.0.weight", "int8", (4, 1, 3, 3), "encoder.pre_encode.conv.0.weight",
          lambda a: a.transpose(0, 2, 3, 1))
    dense("encoder.subsampling.layers.0.bias", "fp16", (4,), "encoder.pre_encode.conv.0.bias")
    dense("encoder.subsampling.linear.weight", "int6", (3, 5), "encoder.pre_encode.out.weight")
    dense("encoder.layers.0.conv.depthwise_conv.weight", "int8", (4, 1, 5),
          "encoder.layers.0.conv.depthwise_conv.weight", lambda a: a.transpose(0, 2, 1))
    dense("encoder.layers.0.conv.pointwise_conv2.weight", "fp16", (4, 2),
          "encoder.layers.0.conv.pointwise_conv2.weight", lambda a: a[:, None, :])
    dense("encoder.layers.0.conv.pointwise_conv1.weight", "fp16", (4, 2, 1),
          "encoder.layers.0.conv.pointwise_conv1.weight", lambda a: a.transpose(0, 2, 1))
    dense("encoder.layers.0.conv.norm.running_mean", "fp16", (4,), "encoder.layers.0.conv.batch_norm.running_mean")
    dense("encoder.layers.0.conv.norm.num_batches_tracked", "fp16", (), None)
    dense("encoder.layers.0.self_attn.bias_u", "fp16", (2, 2), "encoder.layers.0.self_attn.pos_bias_u")
    dense("decoder.embedding.weight", "int8", (5, 4), "decoder.prediction.embed.weight")
    dense("decoder.lstm.weight_ih_l01", "int6", (8, 2), "decoder.prediction.dec_rnn.lstm.1.Wx")
    dense("decoder.lstm.weight_hh_l0", "int6", (8, 2), "decoder.prediction.dec_rnn.lstm.0.Wh")
    ih = dense("decoder.lstm.bias_ih_l0", "fp16", (8,), None)
    hh = dense("decoder.lstm.bias_hh_l0", "fp16", (8,), None)
    expected["decoder.prediction.dec_rnn.lstm.0.bias"] = bf16((ih + hh).astype(np.float16).astype(np.float32))
    dense("decoder.lstm.bias_hh_l1", "fp16", (8,), None)  # a recurrent bias alone adds nothing
    dense("decoder.decoder_projector.weight", "fp16", (3, 4), "joint.pred.weight")
    dense("encoder_projector.weight", "fp16", (3, 4), "joint.enc.weight")
    dense("joint.head.weight", "int8", (6, 3), "joint.joint_net.2.weight")
    with open(os.path.join(OUT, "tiny.tessolv"), "wb") as f:
        f.write(container(records))
    save_safetensors(os.path.join(OUT, "tiny_expected.safetensors"),
                     {k: v for k, v in expected.items()})

    # The spare digits of a row's last byte may hold anything up to 242.
    zero_row = bytes([121] * 25 + [121 + 81 + 27]) + np.float16([0.5, 1.0]).tobytes()
    cases = {}

    def bad(name, data, text):
        with open(os.path.join(OUT, name + ".tessolv"), "wb") as f:
            f.write(data)
        cases[name] = text

    ok = ("a.weight", "fp16", (2,), b"\0\0\0\0")
    bad("empty_header_ok", container([]), None)
    bad("spare_digits_ok", container([("x.q_proj", "five_value", (1, 128), zero_row)]), None)
    bad("short", b"\1\0\0", "Truncated container")
    bad("zero_header", container([], header_size=0), "Invalid container header size")
    bad("long_header", container([], header_size=10 ** 9), "Invalid container header size")
    bad("huge_header", container([], header_size=2 ** 64 - 1), "Invalid container header size")
    bad("format", container([ok], fmt="tessolv-v0"), "Unsupported container format")
    for label, record in [("empty_name", ("", "fp16", (2,), b"\0" * 4)),
                          ("int8_scalar", ("s", "int8", (), b"\0" * 3)),
                          ("zero_dimension", ("z", "fp16", (0, 2), b"")),
                          ("negative_dimension", ("z", "fp16", (-1, 2), b""))]:
        bad(label, container([record]), "Duplicate, invalid or truncated record: " + record[0])
    bad("repeated_name", container([ok, ok]), "Duplicate, invalid or truncated record: a.weight")
    cut = container([ok])
    bad("truncated_payload", cut[:-1], "Duplicate, invalid or truncated record: a.weight")
    bad("oversized", container([("o", "fp16", (65536, 65536), b"")]), "Oversized tensor")
    bad("five_value_rank", container([("f", "five_value", (128,), b"")]), "Invalid five-value shape")
    bad("five_value_columns", container([("f", "five_value", (1, 100), b"\0" * 30)]), "Invalid five-value shape")
    bad("five_value_short", container([("f", "five_value", (1, 128), zero_row[:29])]), "Truncated five-value record")
    bad("ternary_code", container([("f", "five_value", (1, 128), bytes([243]) + zero_row[1:])]),
        "Invalid ternary codes")
    bad("five_value_extra", container([("f", "five_value", (1, 128), zero_row + b"\0")]),
        "Invalid five-value record size")
    bad("five_value_missing_bits", container([("f", "five_value", (1, 128), bytes([119]) + zero_row[1:])]),
        "Invalid five-value record size")
    bad("int6_size", container([("i", "int6", (5,), b"\0" * 7)]), "Invalid integer table size")
    bad("int8_size", container([("i", "int8", (2, 2), b"\0" * 7)]), "Invalid integer table size")
    bad("fp16_size", container([("h", "fp16", (3,), b"\0" * 4)]), "Invalid fp16 size: h")
    bad("kind", container([("q", "int4", (2,), b"\0")]), "Unsupported record kind: int4")
    bad("trailing", container([ok], trailing=b"\0"), "Trailing container bytes")
    bad("duplicate_tensor", container([("x.self_attn.q_proj.weight", "fp16", (1,), b"\0\0"),
                                       ("x.self_attn.linear_q.weight", "fp16", (1,), b"\0\0")]),
        "Duplicate tensor: x.self_attn.linear_q.weight")
    bad("duplicate_packed", container([("x.self_attn.q_proj", "five_value", (1, 128), zero_row),
                                       ("x.self_attn.linear_q", "five_value", (1, 128), zero_row)]),
        "Duplicate tensor: x.self_attn.linear_q.base_q")
    bad("subsampling_rank", container([("encoder.subsampling.layers.0.weight", "fp16", (2, 2), b"\0" * 8)]),
        "Expected a 4D subsampling kernel")
    bad("depthwise_rank", container([("e.conv.depthwise_conv.weight", "fp16", (2, 2), b"\0" * 8)]),
        "Expected a 3D depthwise kernel")
    bad("pointwise_rank", container([("e.conv.pointwise_conv1.weight", "fp16", (2,), b"\0" * 4)]),
        "Invalid pointwise kernel")
    for label, lstm in [("lstm_pieces", "decoder.lstm.weight_ih"), ("lstm_layer", "decoder.lstm.weight_ih_lx"),
                        ("lstm_empty_layer", "decoder.lstm.weight_ih_l"), ("lstm_side", "decoder.lstm.bias_xh_l0"),
                        ("lstm_huge_layer", "decoder.lstm.weight_ih_l99999999999999999999")]:
        bad(label, container([(lstm, "fp16", (2,), b"\0" * 4)]), "Invalid LSTM parameter: " + lstm)
    bad("lstm_no_recurrent", container([("decoder.lstm.bias_ih_l0", "fp16", (2,), b"\0" * 4)]),
        "Missing LSTM recurrent bias")
    bad("lstm_recurrent_shape", container([("decoder.lstm.bias_ih_l0", "fp16", (2,), b"\0" * 4),
                                           ("decoder.lstm.bias_hh_l0", "fp16", (1,), b"\0" * 2)]),
        "Missing LSTM recurrent bias")
    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
