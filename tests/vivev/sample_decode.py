"""An independent reader of tulk-vivev's sample files, for the end-to-end
tests: checks every record and prints one summary line,
"samples <n> labels <l>:<count> ...", or exits with status 1 and the fault.

Record checks: the label is -1, 0 or 1; the data length is a multiple of
512; the data is one gzip member followed by zero bytes only, inflating to
147456 bytes (36864 little-endian floats). With --ramp X Y Z, the patch's
column, row and slice steps must be X, Y and Z (/ 65535)."""
import argparse
import collections
import struct
import sys
import zlib

PATCH_BYTES = 48 * 48 * 16 * 4


def varint(data, at):
    value = shift = 0
    while True:
        if at >= len(data):
            raise ValueError("cut inside a number")
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def unzigzag(z):
    return (z >> 1) ^ -(z & 1)


def records(data):
    count, at = varint(data, 0)
    for _ in range(count):
        z, at = varint(data, at)
        n, at = varint(data, at)
        if at + n > len(data):
            raise ValueError("cut inside a record")
        yield unzigzag(z), data[at:at + n]
        at += n
    if at != len(data):
        raise ValueError("bytes after the last record")


def patch_of(blob):
    if len(blob) % 512:
        raise ValueError(f"data length {len(blob)} is no multiple of 512")
    d = zlib.decompressobj(31)
    raw = d.decompress(blob)
    if not d.eof:
        raise ValueError("gzip member cut short")
    if d.unused_data.strip(b"\0"):
        raise ValueError("non-zero bytes after the gzip member")
    if len(raw) != PATCH_BYTES:
        raise ValueError(f"patch of {len(raw)} bytes")
    return struct.unpack(f"<{PATCH_BYTES // 4}f", raw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--ramp", nargs=3, type=float)
    args = ap.parse_args()
    with open(args.file, "rb") as f:
        data = f.read()
    labels = collections.Counter()
    try:
        for label, blob in records(data):
            if label not in (-1, 0, 1):
                raise ValueError(f"label {label}")
            labels[label] += 1
            p = patch_of(blob)
            if args.ramp:
                for step, at in zip(args.ramp, (1, 48, 48 * 48)):
                    got = (p[at] - p[0]) * 65535
                    if abs(got - step) > 1e-2:
                        raise ValueError(f"step {got} at {at}, not {step}")
    except ValueError as e:
        print(f"bad sample file: {e}")
        return 1
    total = sum(labels.values())
    print(f"samples {total} labels " + " ".join(f"{k}:{labels[k]}" for k in sorted(labels)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
