#!/usr/bin/python3
"""Doxygen input filter for include/zor_math.h: turns the header's plain
comments into documentation comments, so that the C reference is generated
from the header itself.

- The opening comment becomes the file's description.
- Each family banner (a comment between two rules of '=') opens a member
  group named after its first line, closed before the next banner.
- Every other comment that starts a line documents the declaration after it.

Comment text is kept verbatim (preformatted), as the header lays it out.
"""

import re
import sys

COMMENT = re.compile(r"^/\*(.*?)\*/", re.S | re.M)


def body(text):
    """A comment's lines without the leading ' * ' and the rules."""
    lines = [re.sub(r"^ ?\* ?", "", line) for line in text.split("\n")]
    lines = [line for line in lines if not re.fullmatch(r"=+", line.strip())]
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def convert(source):
    out, position, first, group_open = [], 0, True, False
    for match in COMMENT.finditer(source):
        out.append(source[position : match.start()])
        position = match.end()
        text = match.group(1)
        lines = [line.rstrip() for line in body(text)]
        lines[0] = lines[0].strip()
        if first:
            first = False
            doc = "/** @file\n@verbatim\n" + "\n".join(lines) + "\n@endverbatim */"
        elif text.lstrip(" *").startswith("="):
            name, rest = lines[0], lines[1:]
            while rest and not rest[0].strip():
                rest.pop(0)
            doc = ("/** @} */ " if group_open else "") + "/** @name " + name
            doc += "\n@verbatim\n" + "\n".join(rest) + "\n@endverbatim" if rest else ""
            doc += " */ /** @{ */"
            group_open = True
        else:
            doc = "/** @verbatim\n" + "\n".join(lines) + "\n@endverbatim */"
        out.append(doc)
    tail = source[position:]
    if group_open:
        tail = tail.replace("#ifdef __cplusplus\n}", "/** @} */\n#ifdef __cplusplus\n}", 1)
    out.append(tail)
    return "".join(out)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as header:
        sys.stdout.write(convert(header.read()))
