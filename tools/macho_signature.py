#!/usr/bin/env python3
"""Ad-hoc code signatures of 64-bit Mach-O executables.

    tools/macho_signature.py check FILE...     exit status 0 when every file's signature holds, as
                                               the kernel of an Apple-silicon Mac checks it: every
                                               page hash in the code directory matches the file
    tools/macho_signature.py prepare IN OUT    OUT is IN with an LC_UUID made from its contents
                                               alone, and an empty LC_CODE_SIGNATURE added when it
                                               has none; llvm-strip then writes the signature

Zig's linker signs only arm64 output; llvm-strip signs anew any file that has the load command.
Zig's linker hashes the output in as many pieces as the machine has processors for its LC_UUID, so
the same sources linked on machines of other sizes would ship other bytes; the UUID is made again
here from the file alone.
"""
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
LC_SEGMENT_64 = 0x19
LC_UUID = 0x1B
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def load_commands(data):
    """The offset and kind of each load command; ValueError when `data` is not a 64-bit
    little-endian Mach-O file."""
    magic, _, _, _, ncmds, _, _, _ = struct.unpack_from("<8I", data, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit little-endian Mach-O file")
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<2I", data, at)
        yield at, cmd
        at += size


def signature_problem(data):
    """None when the signature holds, else what is wrong."""
    blob = None
    try:
        for at, cmd in load_commands(data):
            if cmd == LC_CODE_SIGNATURE:
                blob = struct.unpack_from("<2I", data, at + 8)
    except ValueError as e:
        return str(e)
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


def with_signature_slot(data):
    """`data` with an LC_CODE_SIGNATURE of no bytes at its 16-byte-aligned end, if it has none."""
    first_section = len(data)
    for at, cmd in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            return data
        if cmd == LC_SEGMENT_64:
            sections = struct.unpack_from("<I", data, at + 64)[0]
            for i in range(sections):
                offset = struct.unpack_from("<I", data, at + 72 + 80 * i + 48)[0]
                if offset:
                    first_section = min(first_section, offset)
    _, _, _, _, ncmds, size, _, _ = struct.unpack_from("<8I", data, 0)
    at = 32 + size  # the end of the load commands
    if at + 16 > first_section:
        raise ValueError("no room after the load commands")
    out = bytearray(data)
    end = (len(out) + 15) & ~15
    out += bytes(end - len(out))
    struct.pack_into("<4I", out, at, LC_CODE_SIGNATURE, 16, end, 0)
    struct.pack_into("<2I", out, 16, ncmds + 1, size + 16)
    return bytes(out)


def with_content_uuid(data):
    """`data` with its LC_UUID set to an MD5 of the file with the UUID and the signature's bytes
    zeroed (as ld64 makes it, marked an RFC 4122 version 3 UUID); unchanged if it has none."""
    out = bytearray(data)
    uuid_at = None
    for at, cmd in load_commands(data):
        if cmd == LC_UUID:
            uuid_at = at + 8
        if cmd == LC_CODE_SIGNATURE:
            # The signature hashes the pages the UUID is on: it goes out of the hash, and the
            # signature is written anew after this anyway.
            offset, size = struct.unpack_from("<2I", data, at + 8)
            signature = slice(offset, offset + size)
            out[signature] = bytes(len(out[signature]))  # what of it lies inside the file
    if uuid_at is None:
        return data
    out[uuid_at:uuid_at + 16] = bytes(16)
    uuid = bytearray(hashlib.md5(out).digest())
    uuid[6] = (uuid[6] & 0x0F) | 0x30
    uuid[8] = (uuid[8] & 0x3F) | 0x80
    result = bytearray(data)
    result[uuid_at:uuid_at + 16] = uuid
    return bytes(result)


def check(paths):
    failed = False
    for path in paths:
        with open(path, "rb") as f:
            problem = signature_problem(f.read())
        print(f"{path}: {problem or 'ad-hoc signature valid'}")
        failed = failed or problem is not None
    return 1 if failed else 0


def prepare(source, target):
    with open(source, "rb") as f:
        data = with_signature_slot(with_content_uuid(f.read()))
    with open(target, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2:]))
    if len(sys.argv) == 4 and sys.argv[1] == "prepare":
        sys.exit(prepare(sys.argv[2], sys.argv[3]))
    sys.exit(__doc__)
