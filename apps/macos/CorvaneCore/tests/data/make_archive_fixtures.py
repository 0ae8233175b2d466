#!/usr/bin/python3
"""Writes the NumPy and ZIP fixtures of the archive reader tests, with numpy and zipfile as the
reference writers. Run from anywhere with Debian's /usr/bin/python3 (numpy 1.24); the outputs are
checked in next to this script.

  arrays.npz             np.savez (stored members): every element type, both byte orders,
                         Fortran order, a scalar and an empty array
  arrays_compressed.npz  the same arrays through np.savez_compressed (deflated members)
  arrays_expected.json   for each array: type code, shape and row-major values from numpy
  plain.zip              zipfile: a folder entry, a deflated and a stored member, a comment
  single_be_c8.npy       one big-endian complex64 array written by np.save
"""
import io
import json
import os
import zipfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CODES = ["b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8"]


def sample(code, shape):
    n = int(np.prod(shape))
    k = np.arange(n)
    if code == "b1":
        v = (k % 3) == 0
    elif code[0] == "i":
        bits = int(code[1]) * 8
        v = (k * 37 - 50) % (1 << (bits - 1)) - (1 << (bits - 2))
        v[0] = -(1 << (bits - 1))  # the most negative value
    elif code[0] == "u":
        bits = int(code[1]) * 8
        v = (k * 41 + 3) % (1 << bits)
        if bits < 64:
            v[-1] = (1 << bits) - 1
    elif code[0] == "f":
        v = (k - n / 2) * 0.375 + 0.125
    else:
        v = (k - 2) * 0.5 + 1j * (k * 0.25 - 1)
    a = np.array(v).astype(np.dtype("<" + code)).reshape(shape)
    if code == "u8":
        a.flat[-1] = np.uint64(2**64 - 1)
    return a


def arrays():
    out = {}
    for code in CODES:
        a = sample(code, (2, 3))
        out["lt_" + code] = a
        if code not in ("b1", "i1", "u1"):
            out["be_" + code] = a.astype(a.dtype.newbyteorder(">"))
    out["fortran_f4"] = np.asfortranarray(sample("f4", (2, 3)))
    out["fortran_i2_3d"] = np.asfortranarray(sample("i2", (2, 3, 4)))
    out["fortran_be_c8"] = np.asfortranarray(sample("c8", (3, 2))).astype(">c8")
    out["fortran_vector_f8"] = np.asfortranarray(sample("f8", (5,)))
    out["scalar_f8"] = np.array(2.5, dtype="<f8")
    out["empty_0x5"] = np.zeros((0, 5), dtype="<f4")
    out["dir/nested_i4"] = sample("i4", (4,))
    return out


def expected_values(a):
    flat = np.ascontiguousarray(a).ravel(order="C")
    if a.dtype.kind == "c":
        return [[float(x.real), float(x.imag)] for x in flat]
    if a.dtype.kind == "b":
        return [int(x) for x in flat]
    if a.dtype.kind == "f":
        return [float(x) for x in flat]
    return [int(x) for x in flat]


def main():
    data = arrays()
    np.savez(os.path.join(HERE, "arrays.npz"), **data)
    np.savez_compressed(os.path.join(HERE, "arrays_compressed.npz"), **data)
    manifest = {
        name: {"code": a.dtype.str[1:], "shape": list(a.shape), "values": expected_values(a)}
        for name, a in data.items()
    }
    with open(os.path.join(HERE, "arrays_expected.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)

    np.save(os.path.join(HERE, "single_be_c8.npy"), sample("c8", (4,)).astype(">c8"))

    with zipfile.ZipFile(os.path.join(HERE, "plain.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo("dir/"), b"")
        z.writestr("dir/readme.txt", b"hello zip " * 40, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("stored.bin", bytes(range(256)), compress_type=zipfile.ZIP_STORED)
        z.writestr("empty.txt", b"", compress_type=zipfile.ZIP_DEFLATED)
        z.comment = b"fixture comment"


if __name__ == "__main__":
    main()
