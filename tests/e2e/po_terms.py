# SPDX-License-Identifier: MIT
# Checks that a catalogue says one thing in one word: every translation of a
# message that names an owner uses the catalogue's word for it, and no
# translation uses another word for owner.
#   usage: python3 tests/e2e/po_terms.py LANG.po
# The words of each language are in TERMS; a language without an entry
# there passes.
import os
import re
import sys

# language: [(what the English message says, the one word, other words)]
TERMS = {
    "de": [(r"\bowner", r"eigner", r"besitz|eigentüm|inhaber")],
}


ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}


def unquote(text):
    return re.sub(r'\\(.)', lambda m: ESCAPES.get(m.group(1), m.group(0)), text)


def messages(path):
    """The (msgid, msgstr) pairs of the catalogue, the header left out."""
    pairs, current, field = [], {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            match = re.match(r'^(msgid|msgstr|msgctxt|msgid_plural)(?:\[\d+\])? "(.*)"$', line)
            if match:
                if match.group(1) in ("msgid", "msgctxt") and "msgstr" in current:
                    pairs.append(current)
                    current = {}
                field = match.group(1)
                current[field] = current.get(field, "") + unquote(match.group(2))
            elif line.startswith('"') and field:
                current[field] += unquote(line[1:-1])
    if "msgstr" in current:
        pairs.append(current)
    return [(m["msgid"], m["msgstr"]) for m in pairs if m.get("msgid")]


def check(path):
    language = os.path.splitext(os.path.basename(path))[0]
    problems = []
    for english, word, others in TERMS.get(language, []):
        for msgid, msgstr in messages(path):
            if re.search(english, msgid, re.I) and not re.search(word, msgstr, re.I):
                problems.append(f"{path}: no {word!r} in the translation of {msgid!r}")
            if re.search(others, msgstr, re.I):
                problems.append(f"{path}: another word than {word!r} in {msgstr!r}")
    return problems


if __name__ == "__main__":
    found = check(sys.argv[1])
    for problem in found:
        print(problem, file=sys.stderr)
    sys.exit(1 if found else 0)
