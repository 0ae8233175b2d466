"""Minimal safetensors writer for the fixture generators (no safetensors package needed).

Arrays are numpy arrays or torch tensors; bfloat16 torch tensors are stored as BF16.
"""
import json
import struct

import numpy as np

_NP_TAGS = {
    np.dtype(np.bool_): "BOOL", np.dtype(np.uint8): "U8", np.dtype(np.uint16): "U16",
    np.dtype(np.uint32): "U32", np.dtype(np.uint64): "U64", np.dtype(np.int8): "I8",
    np.dtype(np.int16): "I16", np.dtype(np.int32): "I32", np.dtype(np.int64): "I64",
    np.dtype(np.float16): "F16", np.dtype(np.float32): "F32", np.dtype(np.float64): "F64",
    np.dtype(np.complex64): "C64",
}


def _tag_and_bytes(value):
    if isinstance(value, tuple):  # (tag, shape, raw bytes) for formats numpy lacks
        return value
    try:
        import torch
        if isinstance(value, torch.Tensor):
            t = value.detach().contiguous().cpu()
            if t.dtype == torch.bfloat16:
                return "BF16", list(t.shape), t.view(torch.int16).numpy().astype("<i2").tobytes()
            value = t.numpy()
    except ImportError:
        pass
    a = np.array(value, copy=True, order="C")  # ascontiguousarray would make 0-d arrays 1-d
    return _NP_TAGS[a.dtype], list(a.shape), a.astype(a.dtype.newbyteorder("<")).tobytes()


def save(path, tensors, metadata=None):
    header = {}
    blobs = []
    offset = 0
    for name in tensors:
        tag, shape, data = _tag_and_bytes(tensors[name])
        header[name] = {"dtype": tag, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if metadata is not None:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
