#!/usr/bin/env python3
"""Fails when an include is bare (not a path from the root) or runs against the layers: the
plug-in API (include/) includes nothing of the tree, the kit nothing but the API, a saver
nothing of the program or of another saver, the program nothing of a saver nor of the kit's
parts for the savers (kit/saver, kit/net, kit/spool, kit/sqlite), which it does not link."""
import os
import re
import sys

root = sys.argv[1]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Built apart from the tree, as a plug-in author builds: they include "ISaver.h" as installed.
outside = ('examples/', 'tests/plugin-kit/')
faults = []
for folder in ('include', 'src', 'kit', 'savers', 'tests', 'benchmarks'):
    for dirpath, _, names in os.walk(os.path.join(root, folder)):
        for name in names:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), root)
            if path.startswith(outside):
                continue
            with open(os.path.join(root, path), encoding='utf-8') as source:
                text = source.read()
            for target in include.findall(text):
                if not os.path.isfile(os.path.join(root, target)):
                    faults.append(f'{path}: "{target}" is not a path from the root')
                elif path.startswith('include/'):
                    faults.append(f'{path}: the plug-in API includes "{target}"')
                elif path.startswith('kit/') and not target.startswith(('kit/', 'include/')):
                    faults.append(f'{path}: the kit includes "{target}"')
                elif path.startswith('src/') and not (
                        target.startswith(('src/', 'include/')) or
                        (target.startswith('kit/') and target.count('/') == 1)):
                    faults.append(f'{path}: the program includes "{target}"')
                elif path.startswith('savers/'):
                    own = '/'.join(path.split('/')[:2]) + '/'
                    if not target.startswith((own, 'kit/', 'include/')):
                        faults.append(f'{path}: a saver includes "{target}"')
print('\n'.join(faults) if faults else 'every include is a path from the root, and the layers hold')
sys.exit(1 if faults else 0)
