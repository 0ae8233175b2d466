# Safetensors reading and writing shared by the speech-token decoder and speaker encoder
# reference scripts (numpy only; float64 is stored as float32).
import json
import struct

import numpy as np

CODES = {np.dtype("float32"): "F32", np.dtype("int32"): "I32", np.dtype("int64"): "I64", np.dtype("bool"): "BOOL"}
KINDS = {v: k for k, v in CODES.items()}


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = tensors[name]
        code = None
        if hasattr(a, "detach") and str(a.dtype) == "torch.bfloat16":
            import torch  # numpy has no bfloat16: the raw 16-bit patterns go out as they are
            code, a = "BF16", a.detach().contiguous().view(torch.int16).numpy()
        elif hasattr(a, "detach"):
            a = a.detach().numpy()
        a = np.ascontiguousarray(a)
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        raw = memoryview(a).cast("B") if a.size else b""  # no copy of large tensors
        header[name] = {"dtype": code or CODES[a.dtype], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def load_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for k, v in header.items():
        if k == "__metadata__":
            continue
        a, b = v["data_offsets"]
        out[k] = np.frombuffer(data[a:b], dtype=KINDS[v["dtype"]]).reshape(v["shape"])
    return out
