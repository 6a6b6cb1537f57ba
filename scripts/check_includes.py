#!/usr/bin/env python3
"""Checks every #include of src/, tests/ and bench/ against the layers.

Usage: check_includes.py TABLE ROOT

TABLE is written by CMake from the link graph (cmake/glimmark_layers.cmake), one
tab-separated record a line:
  layer    NAME  FOLDER  LINKED_LAYERS   a library of src/ and the folder it owns
  tests    FOLDER  LAYER                 tests or benchmarks that mirror no layer
  support  FOLDER  LAYER                 the test support shared by every test
  target   NAME  CMAKE_FOLDER  SOURCE_FOLDERS  LINKED_LAYERS
  include  FOLDER                        an include directory of the build, in order

A layer owns its folder and the subfolders that are no layer of their own; its
files may include the headers of their own layer and of the layers it links.
tests/<path> belongs to the layer of src/<path>: tests (and benchmarks) may
include the headers of that layer and the layers below it, in src/ and in their
test folders, and the test support; the test support only those of its layer
and below. A target may link only the layers its sources may include, and a
layer's sources lie in its own folder.

Includes are found as the compiler finds them: a "..." include beside the
including file (as the compiler names it), then in the include directories; a
<...> include in the include directories only. A ".." after a symbolic link leads
back from where the link leads, so a reached file keeps the name the compiler
gives it. One that is found nowhere in the tree (a standard or system header) is
not checked. The layer of a file is that
of its real path, symbolic links resolved; a source file that is a link is held
to the layer of the folder it lies in, as if that folder included it. Every file
of a C or C++ suffix is checked, and every file an include reaches, whatever its
name.

Includes are read as the preprocessor reads them: a byte order mark at the start
of a file skipped, lines joined at a backslash before the line end, comments
(outside string and character literals and the <...> of an include) taken out,
then "#include" and "#import" directives in every spelling ("%:" for "#", white
space or comments around the "#"). An error names the line of the "#" in the file.
An include the check cannot follow is refused: one that names its header through
a macro, and "#include_next".
"""
import bisect
import collections
import os
import re
import sys

# Compared in lower case: .C and .H are C++ too.
SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.hxx', '.h++', '.inl', '.inc', '.ipp', '.tpp', '.tcc', '.txx', '.ixx',
                   '.cppm', '.c', '.cc', '.cpp', '.cxx', '.c++')
SCANNED_FOLDERS = ('src', 'tests', 'bench')
# A backslash at the end of a line joins it to the next; the compiler allows white space between.
LINE_SPLICE = re.compile(r'\\[ \t\f\v]*\r?\n')
# What hides comment markers, and the comments themselves. A digit separator (1'000) is no character
# literal; a raw string may span lines and hold anything. A header in angle brackets is no longer than a path
# the system opens.
LEXICAL = re.compile(r'''
    (?P<comment> /\*.*?(?:\*/|\Z) | //[^\n]* )
  | (?P<raw> (?<!\w)(?:u8|u|U|L)?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?\)(?P=delimiter)" )
  | "(?:[^"\\\n]|\\.)*(?:"|$)
  | '(?:[^'\\\n]|\\.)*(?:'|$)
  | (?<![\w.])\.?\d(?:[eEpP][+-]|[\w.]|'(?=\w))*
  | (?P<header> <[^>\n]{0,4096}> )
''', re.VERBOSE | re.DOTALL | re.MULTILINE)
DIRECTIVE = re.compile(r'^[ \t\f\v]*(?P<hash>#|%:)[ \t\f\v]*(?P<directive>include_next|include|import)(?!\w)'
                       r'[ \t\f\v]*(?:"(?P<quoted>[^"\n]+)"|<(?P<angled>[^>\n]+)>|(?P<computed>[^"<\s][^\n]*))',
                       re.MULTILINE)
# What comes before the header of an include, once comments are spaces: there <...> is one token.
INCLUDE_OPENING = re.compile(r'[ \t\f\v]*(?:#|%:)[ \t\f\v]*(?:include_next|include|import)[ \t\f\v]*')

# kind: "src" (a layer's own folder), "tests" or "support"; layer: the layer
# whose headers (and those below it) the unit may use; folder: for messages.
Unit = collections.namedtuple('Unit', 'kind layer folder')


class Table:
    def __init__(self, path):
        self.layer_folders = {}  # layer -> folder
        self.links = {}  # layer -> layers it links directly
        self.test_folders = {}  # folder -> Unit
        self.targets = []  # (name, cmake folder, source folders, linked layers)
        self.include_folders = []  # the build's include directories within the root, in order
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
                elif kind == 'include' and len(fields) == 2:
                    self.include_folders.append(fields[1])
                else:
                    sys.exit(f'{path}:{number}: error: unreadable record of the layer table')
        for layer, linked in self.links.items():
            for name in linked:
                if name not in self.links:
                    sys.exit(f'{path}: error: layer {layer} links {name}, which is no layer')
        if not self.include_folders:
            sys.exit(f'{path}: error: the layer table names no include directory')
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


def real_path(root, path):
    """The root-relative path of a file with every symbolic link resolved, or None outside the root."""
    real = os.path.relpath(os.path.realpath(os.path.join(root, path)), os.path.realpath(root)).replace(os.sep, '/')
    return None if real == '..' or real.startswith('../') else real


def resolve(root, table, including, header, quoted):
    """The file the compiler would open for an include, as it names it, and its real path; or None."""
    bases = ([os.path.dirname(including)] if quoted else []) + table.include_folders
    for base in bases:
        named = os.path.join(base, header)
        # The system resolves ".." after a link, where the link leads.
        if os.path.isfile(os.path.join(root, named)):
            real = real_path(root, named)
            if real is None:
                return None  # out of the tree: not ours
            plain = os.path.normpath(named)
            # Made plain only where that names the same folder, beside which its own includes are looked up.
            if identity(root, plain) == identity(root, named):
                named = plain
            return named.replace(os.sep, '/'), real
    return None


def identity(root, path):
    """The file at path and the real folder beside which the compiler looks up its "..." includes."""
    return os.path.realpath(os.path.join(root, os.path.dirname(path))), os.path.basename(path)


def source_files(root):
    for top in SCANNED_FOLDERS:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if name.lower().endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, '/')


class OffsetMap:
    """Offsets of a text made from another by cutting or replacing stretches, mapped back to the other's."""

    def __init__(self):
        self.starts = []  # where each copied or replaced stretch begins in the new text
        self.origins = []  # and where it began in the old one

    def add(self, new_offset, old_offset):
        self.starts.append(new_offset)
        self.origins.append(old_offset)

    def __call__(self, offset):
        index = bisect.bisect_right(self.starts, offset) - 1
        return self.origins[index] + offset - self.starts[index]


# What replace may answer for a match: keep only its first character, and look for the next match after it.
NOT_HERE = object()


def rewrite(text, pattern, replace):
    """text with every match of pattern replaced by replace(match), and the map of its offsets back to text's.
    replace answers the replacement, None to keep the match, or NOT_HERE."""
    pieces, offsets, length, copied, start = [], OffsetMap(), 0, 0, 0
    while True:
        match = pattern.search(text, start)
        if match is None:
            break
        replacement = replace(match)
        if replacement is NOT_HERE:
            start = match.start() + 1
            continue
        start = match.end()
        if replacement is None:
            continue
        for old_offset, piece in ((copied, text[copied:match.start()]), (match.start(), replacement)):
            offsets.add(length, old_offset)
            pieces.append(piece)
            length += len(piece)
        copied = match.end()
    offsets.add(length, copied)
    pieces.append(text[copied:])
    return ''.join(pieces), offsets


class Uncommented:
    """The replacements of the LEXICAL matches of one text, asked for in order. A comment becomes one space, as the
    compiler makes it; a raw string an empty one. The header of an include in angle brackets is one token,
    whatever it holds ("app//x.h"); elsewhere "<" is an operator."""

    def __init__(self):
        self.read = 0  # how far the text has been followed
        self.line = ''  # the new text of the line so far, white space runs made one; None when it opens no include

    def _follow(self, new_text):
        newline = new_text.rfind('\n')
        if newline >= 0:
            self.line, new_text = '', new_text[newline + 1:]
        if self.line is not None:
            self.line = re.sub(r'[ \t\f\v]+', ' ', self.line + new_text)
            if len(self.line) > len(' %: include_next '):
                self.line = None

    def __call__(self, match):
        if match.group('header') is not None:
            self._follow(match.string[self.read:match.start()])
            self.read = match.start()
            if self.line is None or not INCLUDE_OPENING.fullmatch(self.line):
                return NOT_HERE
        replacement = ' ' if match.group('comment') is not None else '""' if match.group('raw') is not None else None
        self._follow(match.string[self.read:match.start()] + (match.group() if replacement is None else replacement))
        self.read = match.end()
        return replacement


def includes(text):
    """(line, directive, header, kind) for each include directive of a file's text: the directive's name, and the
    header as written in quotes ("quoted"), angle brackets ("angled"), or else through a macro ("computed")."""
    joined, to_text = rewrite(text, LINE_SPLICE, lambda match: '')
    if 'include' not in joined and 'import' not in joined:
        return
    clean, to_joined = rewrite(joined, LEXICAL, Uncommented())
    for match in DIRECTIVE.finditer(clean):
        line = text.count('\n', 0, to_text(to_joined(match.start('hash')))) + 1
        kind = next(kind for kind in ('quoted', 'angled', 'computed') if match.group(kind) is not None)
        yield line, match.group('directive'), match.group(kind), kind


def check_file(table, root, path, frm, errors):
    """Checks the includes of one file of unit frm; returns the files they reach, as the compiler names them."""
    reached = []
    # As the compiler reads it: a byte order mark at the start is no text, and any other bytes name what they name.
    with open(os.path.join(root, path), encoding='utf-8-sig', errors='surrogateescape') as source:
        text = source.read()
    for number, directive, header, kind in includes(text):
        spelled = {'quoted': f'#{directive} "{header}"', 'angled': f'#{directive} <{header}>',
                   'computed': f'#{directive} {header.rstrip()}'}[kind]
        if kind == 'computed':
            errors.append(f'{path}:{number}: error: {spelled} names its header through a macro, which the include '
                          'check cannot follow; write the header in quotes or angle brackets')
            continue
        if directive == 'include_next':
            errors.append(f'{path}:{number}: error: {spelled} is not checked, as it looks for the header only in '
                          'some of the include directories; use #include')
            continue
        found = resolve(root, table, path, header, kind == 'quoted')
        if found is None:
            continue  # not ours: the compiler finds it elsewhere or not at all
        target, real = found
        reached.append(target)
        to = table.unit_of(real)
        shown = target if real == target else f'{target} (a link to {real})'
        if to is None:
            errors.append(f'{path}:{number}: error: {spelled} reaches {shown}, which belongs to no layer')
        elif not table.may_include(frm, to):
            errors.append(f'{path}:{number}: error: {spelled} crosses the forbidden edge '
                          f'{describe(frm)} -> {describe(to)}'
                          + ('' if real == target else f' through the link {target}')
                          + f'; {describe(frm)} may include only {", ".join(table.may_use(frm))}'
                          + ('' if frm.kind != 'support' else ' and the test support'))
    return reached


def check(table, root):
    errors = []
    pending = collections.deque(source_files(root))
    listed = set(pending)
    seen = {identity(root, path) for path in pending}
    while pending:
        path = pending.popleft()
        real = real_path(root, path) or path  # a file linked from outside the tree counts where it lies
        frm = table.unit_of(real)
        if path in listed:
            here = table.unit_of(path)
            if here is None:
                errors.append(f'{path}: error: the file belongs to no layer (a new folder of src/ needs a library '
                              'registered with glimmark_layer(); tests/ mirrors src/)')
                continue
            if real != path and (frm is None or not table.may_include(here, frm)):
                # Compiled or included where it lies, it brings in what lies there.
                errors.append(f'{path}: error: the file is a link to {real}, which '
                              + ('belongs to no layer' if frm is None else
                                 f'crosses the forbidden edge {describe(here)} -> {describe(frm)}'))
        if frm is None:
            continue  # reported where it is included
        for target in check_file(table, root, path, frm, errors):
            if identity(root, target) not in seen:
                seen.add(identity(root, target))
                pending.append(target)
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
