#!/usr/bin/python3
"""Writes small Sonark-2 release archives (".bps.tar.zst") and malformed variants of them.

Run with Debian's python3 (numpy) and the zstd command:  python3 make_sonark2_archives.py
Tar streams come from Python's tarfile, frames from the zstd tool, and the byte-plane form of a
file is built with numpy from its layout: within a span [start, end, width] the first bytes of
all elements come first, then all second bytes, and so on.
"""

import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "sonark2", "archive")
rng = np.random.default_rng(7)


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def to_planes(data, base, plan):
    out = bytearray(data)
    for start, end, width in plan:
        elements = np.frombuffer(data[base + start:base + end], np.uint8).reshape(-1, width)
        out[base + start:base + end] = elements.T.tobytes()
    return bytes(out)


def tar_of(members, end_blocks=True):
    """members: list of (name, bytes, type flag). Returns the tar stream."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            info.type = kind
            tar.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    stream = buf.getvalue()
    if not end_blocks:
        end = 0
        for _, data, kind in members:
            size = len(data) if kind == tarfile.REGTYPE else 0
            end += 512 + (size + 511) // 512 * 512
        stream = stream[:end]
    return stream


def set_field(stream, header_offset, field_offset, value, fix_checksum=True):
    """Overwrites a header field and recomputes the header's checksum."""
    s = bytearray(stream)
    s[header_offset + field_offset:header_offset + field_offset + len(value)] = value
    if fix_checksum:
        header = s[header_offset:header_offset + 512]
        header[148:156] = b" " * 8
        s[header_offset + 148:header_offset + 156] = b"%06o\0 " % sum(header)
    return bytes(s)


# The release's files: a weights file in byte-plane form with spans of widths 2 and 4 (a gap
# between them and an untouched tail), and a plain configuration.
weights = rng.integers(0, 256, size=16 + 24 + 5 + 32 + 7, dtype=np.uint8).tobytes()
BASE, PLAN = 16, [[0, 24, 2], [29, 61, 4]]
config = json.dumps({"model_type": "sonark2"}).encode()
FILES = {"weights/model.bin": weights, "config.json": config}
U = sum(len(v) for v in FILES.values())


def entry(path, data, transform=None, sha=None, size=None):
    e = {"path": path, "original_bytes": len(data) if size is None else size,
         "original_sha256": sha or hashlib.sha256(data).hexdigest()}
    if transform is not None:
        e["transform"] = transform
    return e


def plane_transform(data, base=BASE, plan=PLAN):
    return {"original_bytes": len(data), "base": base, "payload_bytes": len(data) - base, "plan": plan}


def manifest(files, fmt="sonark-byteplane-tar-zstd-v1"):
    return ("bps_manifest.json", json.dumps({"release_format": fmt, "files": files}).encode(),
            tarfile.REGTYPE)


GOOD_ENTRIES = [entry("weights/model.bin", weights, plane_transform(weights)),
                entry("config.json", config, sha=hashlib.sha256(config).hexdigest().upper())]
GOOD_MEMBERS = [manifest(GOOD_ENTRIES),
                ("weights/model.bin.bps", to_planes(weights, BASE, PLAN), tarfile.REGTYPE),
                ("config.json", config, tarfile.REGTYPE)]


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(os.path.join(OUT, "expected", "weights"))
    for path, data in FILES.items():
        with open(os.path.join(OUT, "expected", path), "wb") as f:
            f.write(data)

    good = tar_of(GOOD_MEMBERS)
    first_member = 512 + (len(GOOD_MEMBERS[0][1]) + 511) // 512 * 512
    cases = {}  # file name -> [unpacked size, expected text or null]

    def write(name, stream, text, size=U, compress=True):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(zstd(stream) if compress else stream)
        cases[name] = [size, text]

    # Accepted: tarfile's end blocks with 700 more zeros, and a stream without any end block.
    write("good.bps.tar.zst", good + bytes(700), None)
    write("no_end_block.bps.tar.zst", tar_of(GOOD_MEMBERS, end_blocks=False), None)
    write("mirelk.bps.tar.zst", tar_of([manifest(GOOD_ENTRIES, "mirelk-byteplane-tar-zstd-v1")]
                                       + GOOD_MEMBERS[1:]), None)

    write("size_zero.bps.tar.zst", good, "Invalid unpacked size", size=0)
    write("size_over.bps.tar.zst", good, "Invalid unpacked size", size=(1 << 30) + 1)
    write("not_zstd.bps.tar.zst", b"this is not a zstd frame at all", "Invalid or oversized Zstandard data",
          compress=False)
    write("oversized.bps.tar.zst", bytes((1 << 24) + U + 1), "Invalid or oversized Zstandard data")
    frame = zstd(good)
    write("truncated_frame.bps.tar.zst", frame[:len(frame) // 2], "Truncated Zstandard data", compress=False)
    write("two_frames.bps.tar.zst", frame + frame, "Trailing Zstandard data", compress=False)
    write("partial_block.bps.tar.zst", tar_of(GOOD_MEMBERS, end_blocks=False) + b"\1" * 100,
          "Incomplete archive")
    write("missing_file.bps.tar.zst", tar_of(GOOD_MEMBERS[:2]), "Incomplete archive")
    write("wrong_total.bps.tar.zst", good, "Incomplete archive", size=U + 1)
    write("trailing_byte.bps.tar.zst", good + b"\1", "Trailing tar bytes")
    write("nul_size.bps.tar.zst", set_field(good, 0, 124, bytes(12)), "Invalid tar size/checksum")
    write("bad_checksum.bps.tar.zst", set_field(good, 0, 148, b"0000001\0", fix_checksum=False),
          "Invalid or non-file tar member")
    write("folder_member.bps.tar.zst", tar_of(GOOD_MEMBERS + [("extra", b"", tarfile.DIRTYPE)]),
          "Invalid or non-file tar member")
    write("unsafe_member.bps.tar.zst", set_field(good, first_member, 0, b"../model.bin.bps\0"),
          "Unsafe artifact path")
    manifest_only = tar_of([manifest(GOOD_ENTRIES)], end_blocks=False)
    write("truncated_member.bps.tar.zst", set_field(manifest_only, 0, 124, b"%011o\0" % (len(manifest_only))),
          "Truncated tar member")
    write("truncated_padding.bps.tar.zst", manifest_only[:512 + len(GOOD_MEMBERS[0][1]) + 1],
          "Truncated tar padding")
    write("config_first.bps.tar.zst", tar_of(GOOD_MEMBERS[2:] + GOOD_MEMBERS[:2]), "Missing archive manifest")
    write("unknown_format.bps.tar.zst", tar_of([manifest(GOOD_ENTRIES, "zip")] + GOOD_MEMBERS[1:]),
          "Unsupported archive format")
    write("repeated_path.bps.tar.zst", tar_of([manifest(GOOD_ENTRIES + GOOD_ENTRIES[1:])] + GOOD_MEMBERS[1:]),
          "Invalid manifest member")
    write("unsafe_manifest_path.bps.tar.zst",
          tar_of([manifest(GOOD_ENTRIES + [entry("a//b", b"")])] + GOOD_MEMBERS[1:]), "Unsafe artifact path")
    write("unlisted_member.bps.tar.zst", tar_of(GOOD_MEMBERS + [("extra.txt", b"x", tarfile.REGTYPE)]),
          "Unexpected archive member: extra.txt")
    write("plain_for_planes.bps.tar.zst",
          tar_of(GOOD_MEMBERS[:1] + [("weights/model.bin", weights, tarfile.REGTYPE)] + GOOD_MEMBERS[2:]),
          "Unexpected archive member: weights/model.bin")
    write("restored_twice.bps.tar.zst", tar_of(GOOD_MEMBERS + GOOD_MEMBERS[2:]),
          "Unexpected archive member: config.json")
    bad_base = [entry("weights/model.bin", weights, plane_transform(weights, base=len(weights) + 1))]
    write("bad_metadata.bps.tar.zst", tar_of([manifest(bad_base + GOOD_ENTRIES[1:])] + GOOD_MEMBERS[1:]),
          "Invalid byte-plane metadata")
    for name, plan in [("width_one", [[0, 8, 1]]), ("ragged_span", [[0, 9, 2]]),
                       ("overlapping_spans", [[0, 8, 2], [6, 10, 2]]), ("span_past_end", [[0, 1000, 2]]),
                       ("short_span", [[0, 8]])]:
        bad = [entry("weights/model.bin", weights, plane_transform(weights, plan=plan))]
        write(name + ".bps.tar.zst", tar_of([manifest(bad + GOOD_ENTRIES[1:])] + GOOD_MEMBERS[1:]),
              "Invalid byte-plane span")
    wrong_size = GOOD_ENTRIES[:1] + [entry("config.json", config, size=len(config) - 1)]
    write("size_mismatch.bps.tar.zst", tar_of([manifest(wrong_size)] + GOOD_MEMBERS[1:]),
          "Archive member size mismatch", size=U - 1)
    for name, sha in [("wrong_digest", "0" * 64), ("short_digest", hashlib.sha256(config).hexdigest()[:63])]:
        bad = GOOD_ENTRIES[:1] + [entry("config.json", config, sha=sha)]
        write(name + ".bps.tar.zst", tar_of([manifest(bad)] + GOOD_MEMBERS[1:]), "SHA-256 mismatch")

    with open(os.path.join(OUT, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
