# SPDX-License-Identifier: MIT
# Checks the placeholders of a translated --help text against the English
# one: every placeholder of the English text (an upper-case word in a usage
# line or in the term of an entry, such as FILE in "-M, --metalog=FILE") has
# its counterpart in the translation, the same one wherever it stands, and
# the English word itself is left nowhere in the translation (not in a
# description or in the prose either), unless it is written the same in
# both languages.
#   usage: python3 tests/e2e/help_placeholders.py ENGLISH-FILE TRANSLATED-FILE
#
# The texts are read into blocks and entries as tests/e2e/help_layout.py
# reads them. The counterparts are paired by position: the placeholders of
# an entry's term with those of the translated entry of the same key, the
# words of the usage lines with those of the translated usage lines.
import re
import sys

from help_layout import METAVARIABLE, entry_at

# Placeholders that are written the same in German.
SAME_IN_BOTH = {"N", "FD", "OPTION", "NAME"}


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def usage_lines(text):
    """The lines of the first block (the usage lines), without their first word."""
    block = text.split("\n\n", 1)[0].split("\n")
    return [line.split(None, 1)[1] if " " in line.strip() else "" for line in block]


def terms(text):
    """The terms of the entries of every block but the first, by key."""
    found = {}
    for block in text.split("\n\n")[1:]:
        for line in block.split("\n"):
            for entry in entry_at(line):
                found.setdefault(entry.key, []).append(term_text(line, entry))
    return found


def term_text(line, entry):
    """The term of entry in line: from the first non-blank before its end."""
    start = line.rfind("  ", 0, entry.term_end)
    start = 0 if start < 0 else start
    return line[start:entry.term_end].strip()


def placeholders(text):
    return METAVARIABLE.findall(text)


def check(english_path, translated_path):
    english, translated = read_text(english_path), read_text(translated_path)
    problems = []
    pairs = {}  # English placeholder -> {translated counterpart: where}

    def pair(en_text, tr_text, where):
        en_words, tr_words = placeholders(en_text), placeholders(tr_text)
        if len(en_words) != len(tr_words):
            problems.append(f"{translated_path}: {where}: placeholders {tr_words} where the "
                            f"English text has {en_words}")
            return
        for en_word, tr_word in zip(en_words, tr_words):
            pairs.setdefault(en_word, {}).setdefault(tr_word, where)

    en_usage, tr_usage = usage_lines(english), usage_lines(translated)
    if len(en_usage) != len(tr_usage):
        problems.append(f"{translated_path}: {len(tr_usage)} usage lines, the English text "
                        f"has {len(en_usage)}")
    for n, (en_line, tr_line) in enumerate(zip(en_usage, tr_usage)):
        pair(en_line, tr_line, f"usage line {n + 1}")
    en_terms, tr_terms = terms(english), terms(translated)
    for key, en_list in en_terms.items():
        tr_list = tr_terms.get(key)
        if not tr_list:
            problems.append(f"{translated_path}: no entry {key!r}")
            continue
        for en_term, tr_term in zip(en_list, tr_list):
            pair(en_term, tr_term, f"the entry {en_term!r}")

    for en_word, counterparts in sorted(pairs.items()):
        if len(counterparts) > 1:
            shown = ", ".join(f"{w} ({where})" for w, where in counterparts.items())
            problems.append(f"{translated_path}: {en_word} is translated as {shown}")
        if en_word in SAME_IN_BOTH:
            continue
        if en_word in counterparts:
            problems.append(f"{translated_path}: the placeholder {en_word} is not translated "
                            f"({counterparts[en_word]})")
        for n, line in enumerate(translated.split("\n")):
            if re.search(rf"(?<![\w-]){re.escape(en_word)}(?![\w-])", line):
                problems.append(f"{translated_path}: line {n + 1} keeps the English "
                                f"placeholder {en_word}: {line}")
    if not pairs:
        problems.append(f"{english_path}: no placeholders found")
    return problems


if __name__ == "__main__":
    found = check(sys.argv[1], sys.argv[2])
    for problem in found:
        print(problem, file=sys.stderr)
    sys.exit(1 if found else 0)
