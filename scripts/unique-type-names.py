#!/usr/bin/env python3
"""Lists class, struct, union and enum names that two files define in one namespace.

Two definitions of one name in a namespace with linkage break the one-definition rule once both
reach one program: the linker keeps one body of each inline member (a destructor, say) for two
types. Types in an unnamed namespace and nested types are not counted. Exits 1 when it finds
any, naming the places.

Usage: unique-type-names.py SOURCE_DIR
"""
import collections
import os
import re
import sys

FOLDERS = ('app', 'workspace', 'data', 'platform', 'server', 'tests', 'bench')

# Comments, string and character literals (raw strings included) are blanked before scanning.
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"'
                   r"|'(?:\\.|[^'\\\n])*'", re.S)
TOKENS = re.compile(
    r'\bnamespace\s+([\w:]*)\s*\{'
    r'|\b(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?'
    r'(\w+)\b(?!\s*::)\s*(?:final\b)?[^;{()]*\{'
    r'|\{|\}')


def definitions(path):
    text = open(path, encoding='utf-8', errors='replace').read()
    # Blanked pieces keep their line breaks, so that lines are counted right.
    text = NOISE.sub(lambda m: ('""' if m.group(0)[0] in '"R' else ' ')
                     + '\n' * m.group(0).count('\n'), text)
    text = re.sub(r'^[ \t]*#.*$', '', text, flags=re.M)
    stack = []  # ('ns', name parts) or ('block',)
    for m in TOKENS.finditer(text):
        token = m.group(0)
        if token.startswith('namespace'):
            stack.append(('ns', (m.group(1) or '(unnamed)').split('::')))
        elif m.group(2):
            if all(kind == 'ns' for kind, *_ in stack):
                names = [part for _, parts in stack for part in parts]
                if '(unnamed)' not in names:
                    line = text.count('\n', 0, m.start()) + 1
                    yield '::'.join(names + [m.group(2)]), line
            stack.append(('block',))
        elif token == '{':
            stack.append(('block',))
        elif stack:
            stack.pop()


def main():
    root = sys.argv[1]
    places = collections.defaultdict(list)
    for folder in FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if name.endswith(('.h', '.cpp')):
                    path = os.path.join(dirpath, name)
                    for type_name, line in definitions(path):
                        places[type_name].append((os.path.relpath(path, root), line))
    found = 0
    for type_name, where in sorted(places.items()):
        if len({path for path, _ in where}) > 1:
            found += 1
            print(f'{type_name} is defined in more than one file: '
                  + ', '.join(f'{path}:{line}' for path, line in where))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
