#!/usr/bin/env python3
"""The layering check: every #include "..." of the tree must go to the
file's own layer or to a layer that the table in docs/ARCHITECTURE.md lets
it use, and every operating-system header (<unistd.h>, <sys/...>, ...) must
be one that the second table lets the file's layer call. Exit 0 when all do,
1 with one line per forbidden include.

    check_layers.py [--root DIR]   check the tree at DIR (default: this checkout)
    check_layers.py --self-test    show that a forbidden include is caught
"""
import argparse
import os
import re
import sys
import tempfile

SOURCE_ENDINGS = ('.h', '.cpp', '.cc', '.h.in')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
ROW = re.compile(r'^\|\s*([^|]+?)\s*\|\s*`([^`]+)`\s*\|\s*([^|]*?)\s*\|\s*$')
SYSTEM_ROW = re.compile(r'^\|\s*([^|`]+?)\s*\|\s*([^|]*?)\s*\|\s*$')
ANGLE_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
# The headers through which code talks to the operating system itself, as
# opposed to the C and C++ libraries and the libraries we build on.
OS_HEADERS = {'unistd.h', 'fcntl.h', 'dirent.h', 'dlfcn.h', 'pwd.h', 'grp.h', 'signal.h', 'poll.h', 'pthread.h',
              'sched.h', 'spawn.h', 'termios.h', 'netdb.h', 'ifaddrs.h', 'syslog.h'}
OS_PREFIXES = ('sys/', 'linux/', 'arpa/', 'netinet/')


def is_os_header(header):
    return header in OS_HEADERS or header.startswith(OS_PREFIXES)


def table_block(root, marker):
    """The lines between <!-- MARKER: begin --> and <!-- MARKER: end --> of docs/ARCHITECTURE.md."""
    path = os.path.join(root, 'docs', 'ARCHITECTURE.md')
    with open(path, encoding='utf-8') as f:
        text = f.read()
    try:
        return path, text.split(f'<!-- {marker}: begin -->', 1)[1].split(f'<!-- {marker}: end -->', 1)[0]
    except IndexError:
        raise SystemExit(f'{path}: no table between the {marker} markers')


def read_table(root):
    """Layers as {name: (folder prefix, set of layers it may use or {'*'})}."""
    path, block = table_block(root, 'layers')
    layers = {}
    for line in block.splitlines():
        match = ROW.match(line)
        if not match:
            continue
        name, folder, uses = match.groups()
        allowed = {u.strip() for u in uses.split(',') if u.strip()}
        layers[name] = (folder, allowed)
    unknown = {u for _, allowed in layers.values() for u in allowed if u != '*' and u not in layers}
    if not layers or unknown:
        raise SystemExit(f'{path}: the layer table is empty or names unknown layers: {sorted(unknown)}')
    return layers


def read_system_table(root, layers):
    """Operating-system headers each layer may include, as {name: set or {'*'}}."""
    path, block = table_block(root, 'system')
    allowed = {}
    for line in block.splitlines():
        match = SYSTEM_ROW.match(line)
        if not match or match.group(1) in ('Layer',) or set(match.group(1)) <= set('-'):
            continue
        name, headers = match.groups()
        if name not in layers:
            raise SystemExit(f'{path}: the system table names an unknown layer: {name}')
        allowed[name] = {h.strip().strip('`') for h in headers.split(',') if h.strip()}
    return allowed


def layer_of(path, layers):
    """The layer whose folder is the longest prefix of path, or None."""
    best = None
    for name, (folder, _) in layers.items():
        if path.startswith(folder) and (best is None or len(folder) > len(layers[best][0])):
            best = name
    return best


def check(root):
    layers = read_table(root)
    system = read_system_table(root, layers)
    failures = []
    for folder in sorted({f.split('/')[0] for f, _ in layers.values()}):
        top = os.path.join(root, folder)
        for directory, subfolders, files in os.walk(top):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                full = os.path.join(directory, name)
                source = os.path.relpath(full, root)
                own = layer_of(source, layers)
                if own is None:
                    failures.append(f'{source}: belongs to no layer of the table')
                    continue
                allowed = layers[own][1]
                with open(full, encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    target = layer_of(included, layers)
                    if target is None or target == own or '*' in allowed or target in allowed:
                        continue
                    failures.append(f'{source}: includes "{included}": layer "{own}" may not use layer "{target}"')
                may_call = system.get(own, set())
                for header in ANGLE_INCLUDE.findall(text):
                    if is_os_header(header) and '*' not in may_call and header not in may_call:
                        failures.append(f'{source}: includes <{header}>: layer "{own}" may not call the system through it')
    return failures


def self_test():
    """A tree of two layers in which the lower one reaches up must fail."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, 'docs'))
        with open(os.path.join(root, 'docs', 'ARCHITECTURE.md'), 'w') as f:
            f.write('<!-- layers: begin -->\n| Layer | Folder | May use |\n|---|---|---|\n'
                    '| text | `common/text/` | |\n| registry | `common/registry/` | text |\n'
                    '<!-- layers: end -->\n<!-- system: begin -->\n| Layer | Headers |\n|---|---|\n'
                    '| registry | `fcntl.h` |\n<!-- system: end -->\n')
        for path, body in {'common/text/Low.h': '#include "common/registry/High.h"\n',
                           'common/stray/Orphan.h': '#pragma once\n',
                           'common/registry/High.h': '#include <fcntl.h>\n#include <unistd.h>\n#include "common/text/Low.h"\n'}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(body)
        failures = check(root)
    expected = ['common/registry/High.h: includes <unistd.h>: layer "registry" may not call the system through it',
                'common/stray/Orphan.h: belongs to no layer of the table',
                'common/text/Low.h: includes "common/registry/High.h": layer "text" may not use layer "registry"']
    if failures != expected:
        print('self-test failed: got', failures)
        return 1
    print('self-test: the forbidden includes were reported')
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    parser.add_argument('--self-test', action='store_true')
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    failures = check(os.path.abspath(args.root))
    for failure in failures:
        print(failure)
    if failures:
        print(f'{len(failures)} include(s) cross a direction docs/ARCHITECTURE.md does not allow')
        return 1
    print('every include keeps to docs/ARCHITECTURE.md')
    return 0


if __name__ == '__main__':
    sys.exit(main())
