#!/usr/bin/env python3
"""Generates the gencat source of the message catalogue from its data file.

    gen_catalogue.py <akj_messages.txt> <akj.msg>

The data file is described at its top. Every message goes to set 1 under its
catalogue key: the four hexadecimal digits of its number read as a decimal
number (AKJ6118 has key 6118). Message 1 holds the code page of the texts.
The script refuses a file with a duplicate number, two numbers with the same key,
an unknown field, a message without text or a character outside printable ASCII;
a catalogue written in code page 1208 (UTF-8) may hold any printable character,
and gencat must then run in a UTF-8 locale.
"""
import re
import sys

SEPARATOR = "\x14"
FIELDS = ("message", "explanation", "action")
UTF8_CCSID = 1208


def fail(path, line, text):
    sys.exit(f"{path}:{line}: {text}")


def key_of(number):
    return ((number >> 12) * 1000 + ((number >> 8) & 0xF) * 100 +
            ((number >> 4) & 0xF) * 10 + (number & 0xF))


def parse(path):
    ccsid = None
    entries = {}
    current = None
    field = None
    beyond_ascii = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip():
                field = None
                continue
            if line.startswith("#"):
                continue
            text = line.replace("\t", " ")
            if any(ord(c) < 0x20 or ord(c) == 0x7F or not c.isprintable() for c in text):
                fail(path, n, "only printable characters are allowed")
            if beyond_ascii is None and any(ord(c) > 0x7E for c in text):
                beyond_ascii = n
            if line[0] in " \t":
                if current is None or field is None:
                    fail(path, n, "continuation without a field")
                current["fields"][field] += " " + line.strip()
                continue
            m = re.fullmatch(r"ccsid\s+(\d+)", line)
            if m:
                ccsid = int(m.group(1))
                continue
            m = re.fullmatch(r"\[AKJ([0-9A-F]{4})\]", line)
            if m:
                number = int(m.group(1), 16)
                if number in entries:
                    fail(path, n, f"AKJ{m.group(1)} is defined twice")
                current = {"line": n, "fields": {}}
                entries[number] = current
                field = None
                continue
            m = re.fullmatch(r"(\w+):\s?(.*)", line)
            if m and current is not None:
                if m.group(1) not in FIELDS:
                    fail(path, n, f"unknown field {m.group(1)}")
                if m.group(1) in current["fields"]:
                    fail(path, n, f"{m.group(1)} given twice")
                field = m.group(1)
                current["fields"][field] = m.group(2).strip()
                continue
            fail(path, n, "not a ccsid line, a [AKJnnnn] line, a field or a continuation")
    if ccsid is None or ccsid <= 0:
        sys.exit(f"{path}: no ccsid line")
    if beyond_ascii is not None and ccsid != UTF8_CCSID:
        fail(path, beyond_ascii, f"only printable ASCII is allowed in code page {ccsid}")
    return ccsid, entries


def escape(text):
    out = []
    for c in text:
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == SEPARATOR:
            # Written as the byte itself: an octal escape would swallow a digit
            # that follows it.
            out.append(SEPARATOR)
        else:
            out.append(c)
    return "".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    ccsid, entries = parse(source)
    keys = {1: "the code page"}
    lines = ["$ generated from " + source.rsplit("/", 1)[-1] + " by gen_catalogue.py; do not edit",
             "$set 1", '$quote "', f'1 "{ccsid}"']
    for number in sorted(entries):
        e = entries[number]
        key = key_of(number)
        if key in keys:
            fail(source, e["line"], f"AKJ{number:04X} has the catalogue key {key} of {keys[key]}")
        keys[key] = f"AKJ{number:04X}"
        fields = e["fields"]
        if not fields.get("message"):
            fail(source, e["line"], f"AKJ{number:04X} has no message text")
        sections = [fields["message"]]
        if "explanation" in fields or "action" in fields:
            sections += [fields.get("explanation", ""), fields.get("action", "")]
        lines.append(f'{key} "{escape(SEPARATOR.join(sections))}"')
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
