"""Writes .npy files with numpy's own writer into the folder given, and manifest.json with, for
each, the element type, the shape and the values in row-major order (complex as [re, im])."""
import json
import os
import sys

import numpy as np

out = sys.argv[1]
rng = np.random.default_rng(7)
cases = {}


def save(name, array, version=None):
    with open(os.path.join(out, name + ".npy"), "wb") as f:
        np.lib.format.write_array(f, array, version=version)
    flat = np.ascontiguousarray(array).reshape(-1)
    if array.dtype.kind == "c":
        values = [[float(v.real), float(v.imag)] for v in flat]
    elif array.dtype.kind in "iub":
        values = [int(v) for v in flat]
    else:
        values = [float(v) for v in flat]
    cases[name] = {"dtype": array.dtype.base.newbyteorder("=").name, "shape": list(array.shape), "values": values}


codes = ["b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8"]
for code in codes:
    t = np.dtype(code)
    if t.kind == "b":
        a = rng.integers(0, 2, size=(2, 3)).astype(t)
    elif t.kind in "iu":
        info = np.iinfo(t)
        a = np.array([[info.min, info.max, 0], [1, info.max // 3, info.min // 5]], dtype=t)
    elif t.kind == "c":
        a = (rng.standard_normal((2, 3)) + 1j * rng.standard_normal((2, 3))).astype(t)
    else:
        a = rng.standard_normal((2, 3)).astype(t)
    save("le_" + code, a)
    if t.itemsize > 1:
        save("be_" + code, a.astype(t.newbyteorder(">")))
save("fortran_f4", np.asfortranarray(rng.standard_normal((2, 3, 4)).astype(np.float32)))
save("fortran_be_i4", np.asfortranarray(np.arange(12, dtype=">i4").reshape(3, 4)))
save("fortran_vector", np.asfortranarray(np.arange(5, dtype=np.float64)))
save("v2_f4", rng.standard_normal((4, 2)).astype(np.float32), version=(2, 0))
save("v3_i8", np.arange(6, dtype=np.int64).reshape(3, 2), version=(3, 0))
save("scalar_f8", np.array(2.5))
save("empty_f4", np.zeros((0, 3), dtype=np.float32))
save("rank4_u1", np.arange(120, dtype=np.uint8).reshape(2, 3, 4, 5))

with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(cases, f)
