#!/usr/bin/env python3
"""Checks every #include "..." of src/, tests/ and bench/ against the layers.

Usage: check_includes.py TABLE ROOT

TABLE is written by CMake from the link graph (cmake/glimmark_layers.cmake), one
tab-separated record a line:
  layer    NAME  FOLDER  LINKED_LAYERS   a library of src/ and the folder it owns
  tests    FOLDER  LAYER                 tests or benchmarks that mirror no layer
  support  FOLDER  LAYER                 the test support shared by every test
  target   NAME  CMAKE_FOLDER  SOURCE_FOLDERS  LINKED_LAYERS

A layer owns its folder and the subfolders that are no layer of their own; its
files may include the headers of their own layer and of the layers it links.
tests/<path> belongs to the layer of src/<path>: tests (and benchmarks) may
include the headers of that layer and the layers below it, in src/ and in their
test folders, and the test support; the test support only those of its layer
and below. A target may link only the layers its sources may include, and a
layer's sources lie in its own folder. <...> includes are not checked; a "..."
include is looked up beside the including file, then in src/, then in tests/,
as the compiler does.
"""
import os
import re
import sys
from collections import namedtuple

SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.inl', '.inc', '.c', '.cc', '.cpp', '.cxx')
SCANNED_FOLDERS = ('src', 'tests', 'bench')
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# kind: "src" (a layer's own folder), "tests" or "support"; layer: the layer
# whose headers (and those below it) the unit may use; folder: for messages.
Unit = namedtuple('Unit', 'kind layer folder')


class Table:
    def __init__(self, path):
        self.layer_folders = {}  # layer -> folder
        self.links = {}  # layer -> layers it links directly
        self.test_folders = {}  # folder -> Unit
        self.targets = []  # (name, cmake folder, source folders, linked layers)
        with open(path, encoding='utf-8') as table:
            for number, line in enumerate(table, 1):
                line = line.rstrip('\n')
                if not line or line.startswith('#'):
                    continue
                fields = line.split('\t')
                kind = fields[0]
                if kind == 'layer' and len(fields) == 4:
                    self.layer_folders[fields[1]] = fields[2]
                    self.links[fields[1]] = fields[3].split()
                elif kind in ('tests', 'support') and len(fields) == 3:
                    self.test_folders[fields[1]] = Unit(kind, fields[2], fields[1])
                elif kind == 'target' and len(fields) == 5:
                    self.targets.append((fields[1], fields[2], fields[3].split(), fields[4].split()))
                else:
                    sys.exit(f'{path}:{number}: error: unreadable record of the layer table')
        for layer, linked in self.links.items():
            for name in linked:
                if name not in self.links:
                    sys.exit(f'{path}: error: layer {layer} links {name}, which is no layer')
        for unit in self.test_folders.values():
            if unit.layer not in self.links:
                sys.exit(f'{path}: error: {unit.folder} uses {unit.layer}, which is no layer')
        self.closures = {layer: self._closure(layer) for layer in self.links}

    def _closure(self, layer):
        seen, pending = set(), [layer]
        while pending:
            name = pending.pop()
            if name not in seen:
                seen.add(name)
                pending.extend(self.links[name])
        return seen

    def _layer_of(self, src_path):
        owner = None
        for layer, folder in self.layer_folders.items():
            if within(src_path, folder) and (owner is None or len(folder) > len(self.layer_folders[owner])):
                owner = layer
        return owner

    def unit_of(self, path):
        """The unit of a file or folder given relative to the root, or None."""
        declared = [folder for folder in self.test_folders if within(path, folder)]
        if declared:
            return self.test_folders[max(declared, key=len)]
        if within(path, 'tests'):
            layer = self._layer_of('src' + path[len('tests'):])
            return Unit('tests', layer, 'tests' + self.layer_folders[layer][len('src'):]) if layer else None
        layer = self._layer_of(path)
        return Unit('src', layer, self.layer_folders[layer]) if layer else None

    def may_use(self, unit):
        """The layers whose headers a unit may include, and which it may link."""
        if unit.kind == 'src':
            return [unit.layer] + self.links[unit.layer]
        return sorted(self.closures[unit.layer], key=lambda name: (-len(self.closures[name]), name))

    def may_include(self, frm, to):
        if to.layer not in self.may_use(frm):
            return False
        if frm.kind == 'src':
            return to.kind == 'src'
        if frm.kind == 'support':
            return to.kind in ('src', 'support')
        if to.kind == 'tests' and not within(to.folder, 'tests'):
            return to.folder == frm.folder  # benchmarks' own headers
        return True


def within(path, folder):
    return path == folder or path.startswith(folder + '/')


def describe(unit):
    if unit.kind == 'src':
        return unit.layer
    return f'{unit.folder} ({unit.kind} of {unit.layer})'


def resolve(root, including, header):
    """The root-relative path the compiler would open for a "..." include, or None."""
    for base in (os.path.dirname(including), 'src', 'tests'):
        path = os.path.normpath(os.path.join(base, header)).replace(os.sep, '/')
        if not path.startswith('../') and os.path.isfile(os.path.join(root, path)):
            return path
    return None


def source_files(root):
    for top in SCANNED_FOLDERS:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')


def check(table, root):
    errors = []
    for path in source_files(root):
        frm = table.unit_of(path)
        if frm is None:
            errors.append(f'{path}: error: the file belongs to no layer (a new folder of src/ needs a library '
                          'registered with glimmark_layer(); tests/ mirrors src/)')
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE_LINE.match(line)
                if not match:
                    continue
                header = match.group(1)
                target = resolve(root, path, header)
                if target is None:
                    continue  # not ours: the compiler finds it elsewhere or not at all
                to = table.unit_of(target)
                if to is None:
                    errors.append(f'{path}:{number}: error: #include "{header}" reaches {target}, '
                                  'which belongs to no layer')
                elif not table.may_include(frm, to):
                    errors.append(f'{path}:{number}: error: #include "{header}" crosses the forbidden edge '
                                  f'{describe(frm)} -> {describe(to)}; {describe(frm)} may include only '
                                  f'{", ".join(table.may_use(frm))}' + ('' if frm.kind != 'support' else
                                  ' and the test support'))
    for name, cmake_folder, folders, linked in table.targets:
        for folder in folders:
            unit = table.unit_of(folder)
            if unit is None:
                continue  # reported with its files
            if name in table.links and unit != Unit('src', name, table.layer_folders[name]):
                errors.append(f'{cmake_folder}/CMakeLists.txt: error: layer {name} has sources in {folder}, '
                              f'which belongs to {describe(unit)}')
            for layer in linked:
                if layer not in table.may_use(unit):
                    errors.append(f'{cmake_folder}/CMakeLists.txt: error: target {name} links {layer}, but its '
                                  f'sources in {describe(unit)} may use only {", ".join(table.may_use(unit))}')
    return errors


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    table = Table(argv[1])
    errors = check(table, argv[2])
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f'check_includes: {len(errors)} include(s) or link(s) across the layers. A layer may include the '
              'layers it links in its CMakeLists.txt; tests and benchmarks the layer they test and those below it.',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
