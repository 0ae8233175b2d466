#!/usr/bin/python3
"""Writes the safetensors fixtures read by Safetensors_test.cpp (numpy/torch, our own writer).

Run from this directory: /usr/bin/python3 gen_safetensors.py
"""
import json
import os

import numpy as np
import torch

import st_io

ints = [0, 1, -2, 3, -4, 5]
tensors = {
    "b": np.array([True, False, True, True, False, False]).reshape(2, 3),
    "u8": np.array([0, 1, 2, 128, 254, 255], dtype=np.uint8).reshape(2, 3),
    "u16": np.array([0, 1, 2, 300, 40000, 65535], dtype=np.uint16).reshape(2, 3),
    "u32": np.array([0, 1, 2, 70000, 3000000000, 4294967295], dtype=np.uint32).reshape(2, 3),
    "u64": np.array([0, 1, 2, 2**40, 2**63 + 5, 2**64 - 1], dtype=np.uint64).reshape(2, 3),
    "i8": np.array([0, 1, -2, 127, -128, 5], dtype=np.int8).reshape(2, 3),
    "i16": np.array([0, 1, -2, 32767, -32768, 5], dtype=np.int16).reshape(2, 3),
    "i32": np.array([0, 1, -2, 2**31 - 1, -2**31, 5], dtype=np.int32).reshape(2, 3),
    "i64": np.array([0, 1, -2, 2**62, -2**63, 5], dtype=np.int64).reshape(2, 3),
    "f16": np.array([0.0, 1.5, -2.25, 65504.0, 0.0009765625, -0.5], dtype=np.float16).reshape(2, 3),
    "bf16": torch.tensor([0.0, 1.5, -2.25, 3.0e38, 0.0078125, -0.5]).to(torch.bfloat16).reshape(2, 3),
    "f32": np.array([0.0, 1.5, -2.25, 3.0e38, 1e-40, -0.1], dtype=np.float32).reshape(2, 3),
    "f64": np.array([0.0, 1.5, -2.25, 1e300, 5e-324, -0.1], dtype=np.float64).reshape(2, 3),
    "c64": np.array([1 + 2j, -3.5j, 0.25, -1 - 1j, 0, 2], dtype=np.complex64).reshape(2, 3),
    "scalar": np.array(3.5, dtype=np.float32),
    "fp8": ("F8_E4M3", [4], bytes([0x38, 0x7E, 0x80, 0xFF])),
    "e8m0": ("F8_E8M0", [2], bytes([127, 0])),
}
st_io.save("st_python_dtypes.safetensors", tensors, {"format": "pt", "note": "caf\u00e9"})

# A torch checkpoint in two shards with an index, as the Hub ships large models.
torch.manual_seed(0)
os.makedirs("sharded", exist_ok=True)
shard1 = {"embed.weight": torch.arange(12, dtype=torch.float32).reshape(3, 4),
          "layers.0.weight": torch.arange(4, dtype=torch.float32) * 0.5}
shard2 = {"layers.1.weight": (torch.arange(6, dtype=torch.float32) - 3).to(torch.bfloat16),
          "head.bias": torch.tensor([7, 8], dtype=torch.int64)}
st_io.save("sharded/model-00001-of-00002.safetensors", shard1, {"shard": "1"})
st_io.save("sharded/model-00002-of-00002.safetensors", shard2, {"shard": "2"})
weight_map = {k: "model-00001-of-00002.safetensors" for k in shard1}
weight_map.update({k: "model-00002-of-00002.safetensors" for k in shard2})
with open("sharded/model.safetensors.index.json", "w") as f:
    json.dump({"metadata": {"total_size": 100}, "weight_map": weight_map}, f, indent=1)
