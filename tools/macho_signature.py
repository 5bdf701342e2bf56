#!/usr/bin/env python3
"""Checks the ad-hoc code signature of 64-bit Mach-O executables, as the kernel of an Apple-silicon
Mac does before it runs one: every page hash in the code directory must match the file.

    tools/macho_signature.py FILE...    exit status 0 when every file's signature holds
"""
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def signature_problem(data):
    """None when the signature holds, else what is wrong."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    if magic != 0xFEEDFACF:
        return "not a 64-bit little-endian Mach-O file"
    at, blob = 32, None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, at)
        if cmd == LC_CODE_SIGNATURE:
            blob = struct.unpack_from("<2I", data, at + 8)
        at += size
    if blob is None:
        return "no LC_CODE_SIGNATURE"
    offset, _ = blob
    magic, _, count = struct.unpack_from(">3I", data, offset)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return "LC_CODE_SIGNATURE points at no signature"
    directory = None
    for i in range(count):
        slot, slot_offset = struct.unpack_from(">2I", data, offset + 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = offset + slot_offset
    if directory is None:
        return "no code directory"
    (magic, _, _, flags, hash_offset, _, _, slots, limit, hash_size, hash_type, _,
     page_log2) = struct.unpack_from(">9I4B", data, directory)
    if magic != CSMAGIC_CODEDIRECTORY:
        return "bad code directory"
    if not flags & CS_ADHOC:
        return "not an ad-hoc signature"
    if limit != offset:
        return f"the signature covers {limit} bytes, the code ends at {offset}"
    if hash_type not in HASHES:
        return f"unknown hash type {hash_type}"
    page = 1 << page_log2
    if slots != (limit + page - 1) // page:
        return f"{slots} page hashes for {limit} bytes"
    for i in range(slots):
        want = data[directory + hash_offset + i * hash_size:][:hash_size]
        got = HASHES[hash_type](data[i * page:min((i + 1) * page, limit)]).digest()[:hash_size]
        if want != got:
            return f"page {i} does not match its hash"
    return None


def main(paths):
    failed = False
    for path in paths:
        with open(path, "rb") as f:
            problem = signature_problem(f.read())
        print(f"{path}: {problem or 'ad-hoc signature valid'}")
        failed = failed or problem is not None
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
