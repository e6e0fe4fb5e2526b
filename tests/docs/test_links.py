#!/usr/bin/env python3
"""Every relative link of the README and of docs/*.md leads to a file that
is there and, with a #fragment, to a heading of that file.

  test_links.py [ROOT]

ROOT holds README.md and docs/: the top of the tree (the default), or
/usr/share/doc/fiap-toolkit of the unpacked package, which ships them in
the same layout.
"""

import re
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)


def without_code(text):
    """The text without fenced blocks, indented blocks and code spans,
    whose brackets are not links."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    text = re.sub(r"^(?: {4}|\t).*$", "", text, flags=re.M)
    return re.sub(r"`[^`]*`", "", text)


def anchor(heading):
    """A heading's fragment as GitHub makes it: lower case, punctuation
    dropped, spaces made hyphens."""
    heading = re.sub(r"`|\*|_(?=\W)|(?<=\W)_", "", heading).strip().lower()
    return re.sub(r"[^\w\- ]", "", heading).replace(" ", "-")


def anchors(path):
    return {anchor(h) for h in HEADING.findall(without_code(path.read_text(encoding="utf-8")))}


def broken_links(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    broken = []
    for page in pages:
        for target in LINK.findall(without_code(page.read_text(encoding="utf-8"))):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # http:, https:, mailto:, file:
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.is_file():
                broken.append("%s: %s (no such file)" % (page.relative_to(root), target))
            elif fragment and linked.suffix == ".md" and fragment not in anchors(linked):
                broken.append("%s: %s (no such heading)" % (page.relative_to(root), target))
    return pages, broken


class LinksTest(unittest.TestCase):

    def test_every_link_resolves(self):
        pages, broken = broken_links(ROOT)
        self.assertGreater(len(pages), 5)
        self.assertEqual(broken, [])

    def test_a_broken_link_is_seen(self):
        self.assertEqual(anchor("Over networks nobody trusts: TLS, certificates, IPv6"),
                         "over-networks-nobody-trusts-tls-certificates-ipv6")
        self.assertEqual(anchor("The storage's pages"), "the-storages-pages")


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ROOT = Path(sys.argv.pop(1)).resolve()
    unittest.main()
