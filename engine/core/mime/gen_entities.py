#!/usr/bin/env python3
"""Writes the HTML5 named character reference table as a C++ include file.

The data comes from the Python standard library (html.entities.html5), which carries the
whole HTML5 table: names with their ";" and the legacy names that also work without it.
Usage: gen_entities.py OUTPUT
"""
import html.entities
import sys


def c_bytes(text: str) -> str:
    # Octal escapes never run into a following character, unlike hexadecimal ones.
    out = []
    for b in text.encode("utf-8"):
        if 0x20 <= b < 0x7F and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return "".join(out)


def main() -> None:
    table = html.entities.html5
    names = sorted(table)  # ASCII names: code point order is byte order
    legacy = [n for n in names if not n.endswith(";")]
    lines = [
        "// Generated at build time by gen_entities.py from html.entities.html5. Do not edit.",
        "// Sorted by name; a name without a trailing ';' is a legacy name that also",
        "// decodes without the semicolon.",
        "inline constexpr std::size_t kLongestLegacyEntityName = %d;" % max(map(len, legacy)),
        "inline constexpr std::size_t kLongestEntityName = %d;" % max(map(len, names)),
        "inline constexpr EntityEntry kEntityTable[] = {",
    ]
    for name in names:
        lines.append('    {"%s", "%s"},' % (c_bytes(name), c_bytes(table[name])))
    lines.append("};")
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
