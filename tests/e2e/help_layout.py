# SPDX-License-Identifier: MIT
# Checks the layout of a translated --help text against the English one:
# no line of either is over 79 columns, the translation describes the same
# options and operators, and every description stands in its column.
#   usage: python3 tests/e2e/help_layout.py ENGLISH-FILE TRANSLATED-FILE
#
# A help text is read as blocks (runs of lines between empty lines; the
# first, the usage lines, is skipped). In a block, an entry is an indented
# line (at most six blanks) holding a term, two or more blanks, then its
# description; a second entry may follow on the same line after two or more
# blanks (a two-column list: "-b FILE   ...   -c FILE   ..."). Other
# indented lines continue the entry above them. An entry is known by its
# key: the term without its metavariables (upper-case words, which are
# translated), so "-o, --owner=OWNER" and "-o, --owner=EIGNER" are both
# "-o, --owner=". The column of a block is the description column that most
# of its first-column entries use.
#
# The rules, for the entry of each key in the translation:
# - the English entry is in its block's column (or its second column): the
#   translated one is in its block's column too, or (a translated
#   metavariable being longer) its term leaves no room before the column
#   and the description follows it after two or three blanks;
# - else it is as far from its block's column as the English one is, or its
#   term leaves no room before the column and the description follows it
#   after two or three blanks;
# - its continuation lines start as far right of its description column as
#   the English entry's do (or, when that has none, as the English block's
#   continuation lines do; none there: at the description column); for an
#   entry the translation alone pushes past the column, as far right of the
#   block's column.
import re
import sys
from collections import Counter

WIDTH = 79
METAVARIABLE = re.compile(r"[A-ZÄÖÜ][A-ZÄÖÜ0-9]+(?:\(S\)|\(IES\)|S)?|[A-ZÄÖÜ]+[0-9]")
SECOND = re.compile(r"( {2,})(-\w \S+)( {2,})\S")


class Entry:
    def __init__(self, key, term_end, column, second):
        self.key = key
        self.term_end = term_end
        self.column = column
        self.second = second
        self.continuations = []


def key_of(term):
    return METAVARIABLE.sub("", term)


def entry_at(line):
    match = re.match(r"( {1,6})(\S+(?: \S+)*)( {2,})(\S.*)$", line)
    if not match:
        return []
    indent, term, gap, _ = match.groups()
    term_end = len(indent) + len(term)
    column = term_end + len(gap)
    entries = [Entry(key_of(term), term_end, column, False)]
    rest = line[column:]
    second = SECOND.search(rest)
    if second:
        start = column + second.start(2)
        term = second.group(2)
        term_end = start + len(term)
        entries.append(Entry(key_of(term), term_end, term_end + len(second.group(3)), True))
    return entries


def read_blocks(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    problems = [f"{path}: line {n + 1} has {len(l)} columns: {l}"
                for n, l in enumerate(lines) if len(l) > WIDTH]
    blocks, block, started = [], [], False
    for line in lines + [""]:
        if line == "":
            if started:
                blocks.append(block)
            block, started = [], False
            continue
        started = True
        entries = entry_at(line)
        if entries:
            block.extend(entries)
        elif line.startswith(" ") and block:
            indent = len(line) - len(line.lstrip(" "))
            block[-1].continuations.append(indent)
    # The usage block is laid out by its own words; blocks without entries
    # are prose.
    blocks = [b for b in blocks[1:] if b]
    return blocks, problems


def block_columns(block):
    first = Counter(e.column for e in block if not e.second)
    second = Counter(e.column for e in block if e.second)
    return (first.most_common(1)[0][0] if first else None,
            second.most_common(1)[0][0] if second else None)


def common_offset(block):
    offsets = Counter(c - e.column for e in block for c in e.continuations)
    return offsets.most_common(1)[0][0] if offsets else 0


def check(english_path, translated_path):
    english, problems = read_blocks(english_path)
    translated, more = read_blocks(translated_path)
    problems += more
    if len(english) != len(translated):
        return problems + [f"{translated_path}: {len(translated)} blocks of entries, "
                           f"the English text has {len(english)}"]
    for en_block, tr_block in zip(english, translated):
        en_keys = {e.key: e for e in en_block}
        tr_keys = {e.key: e for e in tr_block}
        if set(en_keys) != set(tr_keys):
            problems.append(f"{translated_path}: entries {sorted(tr_keys)} "
                            f"where the English text has {sorted(en_keys)}")
            continue
        en_first, en_second = block_columns(en_block)
        tr_first, _ = block_columns(tr_block)
        for key, tr in tr_keys.items():
            en = en_keys[key]
            en_home = en_second if en.second else en_first
            where = f"{translated_path}: the entry {key!r}"
            pushed = tr.term_end >= tr_first - 1 and tr.column - tr.term_end in (2, 3)
            # Where the continuation lines are measured from.
            start = tr.column
            if en.column == en_home:
                home = {tr_first, block_columns(tr_block)[1]} if tr.second else {tr_first}
                if tr.column not in home and not (pushed and not tr.second):
                    problems.append(f"{where} starts its description in column {tr.column}, "
                                    f"not in its block's column {tr_first}")
                if tr.column not in home:
                    start = tr_first
            else:
                if tr.column - tr_first != en.column - en_first and not pushed:
                    problems.append(f"{where} starts its description in column {tr.column}; "
                                    f"the English one is {en.column - en_first} from its "
                                    f"block's column")
            offset = (en.continuations[0] - en.column if en.continuations
                      else common_offset(en_block))
            for indent in tr.continuations:
                if indent - start != offset:
                    problems.append(f"{where} continues in column {indent}, not "
                                    f"{start + offset}")
    return problems


if __name__ == "__main__":
    found = check(sys.argv[1], sys.argv[2])
    for problem in found:
        print(problem, file=sys.stderr)
    sys.exit(1 if found else 0)
