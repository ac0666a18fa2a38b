#!/usr/bin/env bash
# Fills the seed corpora of the fuzz targets from the example makefiles and
# from the makefile texts of the end-to-end cases:
#   fuzz/corpus/makefile_fuzzer/  one file per makefile text
#   fuzz/corpus/command_fuzzer/   their command lines and "#if" conditions
# Files are named by the SHA-1 of their content, so running it again only
# adds what is new. Needs python3.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$root" <<'PYTHON'
import glob, hashlib, os, re, sys

root = sys.argv[1]
makefiles = os.path.join(root, "fuzz/corpus/makefile_fuzzer")
commands = os.path.join(root, "fuzz/corpus/command_fuzzer")
for d in (makefiles, commands):
    os.makedirs(d, exist_ok=True)

def unescape(text):
    table = {"t": b"\t", "n": b"\n", "r": b"\r", "\\": b"\\", "0": b"\0"}
    out, i, raw = bytearray(), 0, text.encode("latin-1")
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and i + 1 < len(raw):
            n = chr(raw[i + 1])
            if n in table:
                out += table[n]; i += 2; continue
            if n == "x" and re.fullmatch(rb"[0-9A-Fa-f]{2}", raw[i + 2:i + 4]):
                out.append(int(raw[i + 2:i + 4], 16)); i += 4; continue
        out += c; i += 1
    return bytes(out)

def makefile_sections(path):
    """The makefile sections of a .cases file, as bytes."""
    lines = open(path, encoding="latin-1").read().split("\n")
    found, current, words = [], None, []
    def finish():
        if current is None:
            return
        body = current[:]
        while body and body[-1] == "":
            body.pop()  # empty lines that end a case only separate cases
        text = "\n".join(body)
        if "noeol" not in words:
            text += "\n"
        found.append(unescape(text) if "escaped" in words
                     else text.encode("latin-1"))
    for line in lines:
        if line.startswith("--- ") or line.startswith("=== "):
            finish()
            current = None
            parts = line.split()
            if parts[0] == "---" and len(parts) > 1 and parts[1] == "makefile":
                current, words = [], parts[2:]
        elif current is not None:
            current.append(line)
    finish()
    return found

def store(directory, content):
    name = hashlib.sha1(content).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(content)

texts = [open(p, "rb").read() for p in sorted(glob.glob(os.path.join(root, "examples/*/makefile")))]
for path in sorted(glob.glob(os.path.join(root, "tests/e2e/cases/*.cases"))):
    texts += makefile_sections(path)
pieces = set()
for text in texts:
    store(makefiles, text)
    for line in text.split(b"\n"):
        if line.startswith(b"\t"):
            pieces.add(line.lstrip(b"\t@-+"))
        for directive in (b"#ifn", b"#if", b"%ifn", b"%if"):
            if line.startswith(directive):
                pieces.add(line[len(directive):].lstrip())
                break
for piece in sorted(pieces):
    store(commands, piece)
print(f"{len(texts)} makefiles, {len(pieces)} command and condition texts")
PYTHON
