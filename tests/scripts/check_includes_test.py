#!/usr/bin/env python3
"""scripts/check_includes.py on small trees of its own, under a small layering."""
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts')
sys.path.insert(0, SCRIPTS)
import check_includes  # noqa: E402

# The compiler of the build: what it includes is what the check must see.
COMPILER = shutil.which('g++')

# base <- job <- batch <- app, and job <- gui: the app links batch and base, not job. The
# include directories are those of the build.
TABLE = '''\
include\tsrc
include\ttests
support\ttests/support\tglimmark_base
tests\tbench\tglimmark_batch
layer\tglimmark_base\tsrc/base\t
layer\tglimmark_job\tsrc/app/glimmark/job\tglimmark_base
layer\tglimmark_batch\tsrc/app/glimmark/batch\tglimmark_job glimmark_base
layer\tglimmark_app\tsrc/app/glimmark\tglimmark_batch glimmark_base
layer\tglimmark_gui\tsrc/app/glimmark/gui\tglimmark_job glimmark_base
'''

# Every tree holds these headers, each including nothing.
HEADERS = [
    'src/base/io/file.h',
    'src/base/bytes/size_math.h',
    'src/app/glimmark/job/texture_job.h',
    'src/app/glimmark/batch/conversion_options.h',
    'src/app/glimmark/gui/window.h',
    'tests/support/test_support.h',
    'tests/base/io/io_test_util.h',
    'tests/app/glimmark/job/job_test_util.h',
    'tests/app/glimmark/batch/batch_test_util.h',
    'bench/bench_util.h',
]


class Link:
    """A symbolic link in a fixture tree, to a path relative to the link's folder."""

    def __init__(self, target):
        self.target = target


@contextlib.contextmanager
def fixture_tree(files, table):
    """A root holding HEADERS, files (path: text or Link) and the table, and the table's path. Surrogates in a
    path or text stand for bytes that are no UTF-8."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in [(header, '#pragma once\n') for header in HEADERS] + list(files.items()):
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            if isinstance(text, Link):
                os.symlink(text.target, os.path.join(root, path))
                continue
            with open(os.path.join(root, path), 'w', encoding='utf-8', errors='surrogateescape') as file:
                file.write(text)
        table_path = os.path.join(root, 'include_layers.txt')
        with open(table_path, 'w', encoding='utf-8') as file:
            file.write(table)
        yield root, table_path


def run_checker(files, table=TABLE):
    """The checker's exit code and messages on a fixture tree."""
    with fixture_tree(files, table) as (root, table_path), contextlib.redirect_stderr(io.StringIO()) as messages:
        try:
            code = check_includes.main(['check_includes.py', table_path, root])
        except SystemExit as stop:  # an unreadable table
            print(stop.code, file=sys.stderr)
            code = 1
        return code, messages.getvalue()


def compiler_reads(files, path):
    """The files, as root-relative real paths, that the compiler reads to preprocess path in a fixture tree."""
    with fixture_tree(files, TABLE) as (root, _):
        result = subprocess.run([COMPILER, '-E', '-x', 'c++', '-Isrc', '-Itests', path], cwd=root,
                                capture_output=True, timeout=60)
        names = re.findall(rb'^# \d+ "((?:[^"\\]|\\.)*)"', result.stdout, re.MULTILINE)
        unescaped = (re.sub(rb'\\([0-7]{3}|.)', lambda m: bytes([int(m[1], 8)]) if len(m[1]) == 3 else m[1], name)
                     for name in names)
        return {check_includes.real_path(root, os.fsdecode(name)) for name in unescaped} - {None}


def including(*headers):
    return ''.join(f'#include "{header}"\n' for header in headers)


class IncludeChecker(unittest.TestCase):
    def assert_compiler_reads(self, files, path, header, reads=True):
        """The compiler reads header (root-relative) for path, or does not, as the check says."""
        self.assertIsNotNone(COMPILER, 'g++ is needed to hold the check to the compiler')
        self.assertEqual(header in compiler_reads(files, path), reads, f'{path} reads {header}: {reads}')

    def test_every_allowed_include_is_accepted(self):
        cases = {
            'a layer its own and linked layers': ('src/app/glimmark/gui/window.cpp',
                including('app/glimmark/gui/window.h', 'app/glimmark/job/texture_job.h', 'base/io/file.h')),
            'base its own folders': ('src/base/io/file.cpp', including('base/bytes/size_math.h')),
            'a same-folder include, beside the file': ('tests/app/glimmark/batch/run_test.cpp',
                including('batch_test_util.h')),
            'a test the layers below its own, and their test helpers': ('tests/app/glimmark/batch/run_test.cpp',
                including('base/io/file.h', 'app/glimmark/job/texture_job.h', 'app/glimmark/job/job_test_util.h',
                          'base/io/io_test_util.h', 'support/test_support.h')),
            'the test support base': ('tests/support/test_support.cpp',
                including('support/test_support.h', 'base/io/file.h')),
            'a benchmark its layer, test helpers and its own headers': ('bench/run_bench.cpp',
                including('app/glimmark/batch/conversion_options.h', 'app/glimmark/batch/batch_test_util.h',
                          'bench_util.h')),
            'system and unknown headers': ('src/app/glimmark/gui/window.cpp',
                '#include <wx/frame.h>\n#include "generated_version.h"\n#include <vector>\n#include <png.h>\n'),
            'angle brackets to a layer it links': ('src/app/glimmark/gui/window.cpp',
                '#include <app/glimmark/job/texture_job.h>\n#include <base/io/file.h>\n'),
            'angle brackets to a test helper below': ('tests/app/glimmark/batch/run_test.cpp',
                '#include <app/glimmark/job/job_test_util.h>\n#include <support/test_support.h>\n'),
            'angle brackets, not looked up beside the file': ('src/app/glimmark/gui/window.cpp',
                '#include <../batch/conversion_options.h>\n'),
            'an odd suffix its own layer': ('src/app/glimmark/gui/window.ipp',
                including('app/glimmark/gui/window.h', 'app/glimmark/job/texture_job.h')),
        }
        for name, (path, text) in cases.items():
            with self.subTest(name):
                self.assertEqual(run_checker({path: text}), (0, ''))

    def test_a_link_to_a_layer_it_may_include_is_accepted(self):
        files = {
            'src/app/glimmark/gui/texture_job.h': Link('../job/texture_job.h'),
            'src/app/glimmark/gui/job': Link('../job'),
            'src/app/glimmark/gui/window.cpp': including('app/glimmark/gui/texture_job.h', 'job/texture_job.h'),
        }
        self.assertEqual(run_checker(files), (0, ''))

    def test_a_forbidden_include_is_refused_with_file_line_header_and_edge(self):
        job_tests = 'tests/app/glimmark/job (tests of glimmark_job)'
        batch_tests = 'tests/app/glimmark/batch (tests of glimmark_batch)'
        support = 'tests/support (support of glimmark_base)'
        cases = [  # (including file, header in quotes or angle brackets, the edge named)
            # A GUI file a batch header (by its path, in angle brackets, or beside the file); a layer one it
            # links only through another; a lower layer a higher one; a layer a test's header.
            ('src/app/glimmark/gui/window.cpp', 'app/glimmark/batch/conversion_options.h',
             'glimmark_gui -> glimmark_batch'),
            ('src/app/glimmark/gui/window.cpp', '<app/glimmark/batch/conversion_options.h>',
             'glimmark_gui -> glimmark_batch'),
            ('src/app/glimmark/gui/window.cpp', '../batch/conversion_options.h', 'glimmark_gui -> glimmark_batch'),
            ('src/app/glimmark/main.cpp', 'app/glimmark/job/texture_job.h', 'glimmark_app -> glimmark_job'),
            ('src/base/io/file.cpp', 'app/glimmark/job/texture_job.h', 'glimmark_base -> glimmark_job'),
            ('src/base/io/file.cpp', 'support/test_support.h', f'glimmark_base -> {support}'),
            # A test a layer above its own, or that layer's test helper, or a benchmark's header.
            ('tests/app/glimmark/job/job_test.cpp', 'app/glimmark/batch/conversion_options.h',
             f'{job_tests} -> glimmark_batch'),
            ('tests/app/glimmark/job/job_test.cpp', 'app/glimmark/batch/batch_test_util.h',
             f'{job_tests} -> {batch_tests}'),
            ('tests/app/glimmark/job/job_test.cpp', '<app/glimmark/batch/batch_test_util.h>',
             f'{job_tests} -> {batch_tests}'),
            ('tests/app/glimmark/batch/run_test.cpp', '../../../../bench/bench_util.h',
             f'{batch_tests} -> bench (tests of glimmark_batch)'),
            # The test support a layer above base, or any test's helper.
            ('tests/support/test_support.cpp', 'app/glimmark/job/texture_job.h', f'{support} -> glimmark_job'),
            ('tests/support/test_support.cpp', 'base/io/io_test_util.h',
             f'{support} -> tests/base (tests of glimmark_base)'),
            ('tests/support/test_support.cpp', '<app/glimmark/job/texture_job.h>', f'{support} -> glimmark_job'),
        ]
        for path, header, edge in cases:
            spelled = header if header.startswith('<') else f'"{header}"'
            with self.subTest(f'{path}: {spelled}'):
                code, messages = run_checker({path: f'// first line\n#include {spelled}\n'})
                self.assertEqual(code, 1)
                self.assertIn(f'{path}:2: error: #include {spelled} crosses the forbidden edge {edge}', messages)

    def test_every_spelling_of_an_include_is_checked_at_the_line_of_its_hash(self):
        header = 'app/glimmark/batch/conversion_options.h'
        cases = [  # (name, the text after a first line, the line of the "#", the directive as reported)
            ('a digraph', f'%:include "{header}"\n', 2, f'#include "{header}"'),
            ('a digraph with spaces, angle brackets', f'  %:  include <{header}>\n', 2, f'#include <{header}>'),
            ('#import', f'#import "{header}"\n', 2, f'#import "{header}"'),
            ('#import, angle brackets', f'#import <{header}>\n', 2, f'#import <{header}>'),
            ('spaces and a tab around the hash', f'  #  \tinclude "{header}"\n', 2, f'#include "{header}"'),
            ('a comment before the header', f'#include /* c */ "{header}"\n', 2, f'#include "{header}"'),
            ('a comment after the hash', f'# /**/ include "{header}"\n', 2, f'#include "{header}"'),
            ('a comment before the hash', f'/* c */ #include "{header}" // why\n', 2, f'#include "{header}"'),
            ('a comment of two lines before the hash', f'/* a\nb */ #include "{header}"\n', 3,
             f'#include "{header}"'),
            ('a comment of two lines within', f'#include /* a\nb */ "{header}"\n', 2, f'#include "{header}"'),
            ('a continuation within the name', f'#inc\\\nlude "{header}"\n', 2, f'#include "{header}"'),
            ('a continuation after the hash', f'#\\\ninclude "{header}"\n', 2, f'#include "{header}"'),
            ('a continuation within the hash digraph', f'%\\\n:include "{header}"\n', 2, f'#include "{header}"'),
            ('a continuation before the header, spaces after the backslash', f'#include \\  \n"{header}"\n', 2,
             f'#include "{header}"'),
            ('a continuation within the header', f'#include "app/glimmark/ba\\\ntch/conversion_options.h"\n', 2,
             f'#include "{header}"'),
            ('continuations and line ends of CR LF', f'#\\\r\ninc\\\r\nlude "{header}"\r\n', 2,
             f'#include "{header}"'),
            # Lines joined or in a comment before it still count.
            ('after joined lines', f'int a = \\\n    1;\n#include "{header}"\n', 4, f'#include "{header}"'),
            ('after a comment of three lines', f'/* one\ntwo\nthree */\n#include "{header}"\n', 5,
             f'#include "{header}"'),
            # Comment markers in literals start no comment that would hide the include.
            ('after a string holding a comment start', f'const char* s = "/*";\n#include "{header}"\n', 3,
             f'#include "{header}"'),
            ('after a character literal of a quote', f'char q = \'"\'; const char* s = "/*";\n#include "{header}"\n',
             3, f'#include "{header}"'),
            ('after a number with digit separators', f'int n = 1\'000; const char* s = "\'/*";\n#include "{header}"\n',
             3, f'#include "{header}"'),
            ('after a raw string holding a quote and a comment start',
             f'const char* s = R"x(a")/*)x";\n#include "{header}"\n', 3, f'#include "{header}"'),
            ('line ends of CR alone', f'int a;\r#include "{header}"\r', 3, f'#include "{header}"'),
            # Within angle brackets "//" and "/*" start no comment.
            ('angle brackets holding "//"', '#include <app//glimmark/batch/conversion_options.h>\n', 2,
             '#include <app//glimmark/batch/conversion_options.h>'),
            ('angle brackets holding "//" after comments', '/* a\nb */ # /**/ include /* c */ '
             '<app//glimmark/batch/conversion_options.h> // d\n', 3,
             '#include <app//glimmark/batch/conversion_options.h>'),
            ('a digraph, angle brackets holding "/*"', '%:include <app/glimmark/*/../batch/conversion_options.h>\n'
             'int b; // */\n', 2, '#include <app/glimmark/*/../batch/conversion_options.h>'),
            ('after a comparison and a string holding a comment start',
             f'const char* s = 1 < 2 ? "a>" : "/*";\n#include "{header}"\n', 3, f'#include "{header}"'),
        ]
        path = 'src/app/glimmark/gui/window.cpp'
        for name, text, line, spelled in cases:
            with self.subTest(name):
                files = {path: '// first line\n' + text, 'src/app/glimmark/*/folder': ''}
                code, messages = run_checker(files)
                self.assertEqual(code, 1, messages)
                self.assertIn(f'{path}:{line}: error: {spelled} crosses the forbidden edge '
                              'glimmark_gui -> glimmark_batch;', messages)
                self.assert_compiler_reads(files, path, f'src/{header}')

    def test_what_the_compiler_does_not_include_is_not_checked(self):
        forbidden = '#include "app/glimmark/batch/conversion_options.h"'
        cases = {
            'in a comment': f'/*\n{forbidden}\n*/\n',
            'in a line comment continued by a backslash': f'// see below \\\n{forbidden}\n',
            'after code and a comment of two lines': f'int a; /* a\n */ {forbidden}\n',
            'in a raw string': f'const char* s = R"(\n{forbidden}\n)";\n',
            'a directive of another name': forbidden.replace('include', 'include_file') + '\n',
            'a hash split from its name by a comment within': forbidden.replace('include', 'inc/**/lude') + '\n',
            'a byte order mark before the hash of a later line': f'int a;\n\ufeff{forbidden}\n',
            'after a comparison and a comment start': f'bool c = 1 < 2; /* >\n{forbidden}\n*/\n',
        }
        for name, text in cases.items():
            with self.subTest(name):
                files = {'src/app/glimmark/gui/window.cpp': text}
                self.assertEqual(run_checker(files), (0, ''))
                self.assert_compiler_reads(files, 'src/app/glimmark/gui/window.cpp',
                                           'src/app/glimmark/batch/conversion_options.h', False)

    def test_files_are_read_as_the_compiler_reads_them(self):
        forbidden = including('app/glimmark/batch/conversion_options.h')
        cafe = 'app/glimmark/batch/caf\udce9.h'  # a Latin-1 name
        cases = {  # name: (files besides window.cpp, its text, the file and line of the error, the header)
            'a byte order mark at the start': ({}, '\ufeff' + forbidden, 'src/app/glimmark/gui/window.cpp:1',
                                               'app/glimmark/batch/conversion_options.h'),
            'a byte order mark at the start of a file an include reaches': (
                {'src/app/glimmark/gui/parts.def': '\ufeff  ' + forbidden}, including('parts.def'),
                'src/app/glimmark/gui/parts.def:1', 'app/glimmark/batch/conversion_options.h'),
            'a header named by bytes that are no UTF-8': (
                {f'src/{cafe}': '#pragma once\n'}, including(cafe), 'src/app/glimmark/gui/window.cpp:1', cafe),
        }
        for name, (files, text, where, header) in cases.items():
            with self.subTest(name):
                files = dict(files, **{'src/app/glimmark/gui/window.cpp': text})
                code, messages = run_checker(files)
                self.assertEqual(code, 1)
                self.assertIn(f'{where}: error: #include "{header}" crosses the forbidden edge '
                              'glimmark_gui -> glimmark_batch;', messages)
                self.assert_compiler_reads(files, 'src/app/glimmark/gui/window.cpp', f'src/{header}')

    def test_empty_dot_and_dotdot_segments_are_followed_where_they_lead(self):
        header = 'src/app/glimmark/batch/conversion_options.h'
        edge = 'crosses the forbidden edge glimmark_gui -> glimmark_batch'
        parts = {'src/app/glimmark/gui/jobdir': Link('../job'),
                 'src/app/glimmark/job/parts.def': including('app/glimmark/batch/conversion_options.h')}
        parts_error = ('src/app/glimmark/gui/jobdir/../job/parts.def:1: error: #include '
                       '"app/glimmark/batch/conversion_options.h" crosses the forbidden edge glimmark_job -> '
                       'glimmark_batch')
        cases = {  # name: (files besides window.cpp, its text, the error)
            'an empty segment': ({}, including('app//glimmark/batch/conversion_options.h'),
                                 f'window.cpp:1: error: #include "app//glimmark/batch/conversion_options.h" {edge}'),
            'an empty segment in angle brackets': (
                {}, '#include <app//glimmark//batch/conversion_options.h>\n',
                f'window.cpp:1: error: #include <app//glimmark//batch/conversion_options.h> {edge}'),
            'a dot segment in angle brackets': (
                {}, '#include <./app/./glimmark/batch/conversion_options.h>\n',
                f'window.cpp:1: error: #include <./app/./glimmark/batch/conversion_options.h> {edge}'),
            'dot dot segments in angle brackets': (
                {}, '#include <app/glimmark/gui/../../glimmark/batch/conversion_options.h>\n',
                f'window.cpp:1: error: #include <app/glimmark/gui/../../glimmark/batch/conversion_options.h> {edge}'),
            # The header beside the link's target, not the one a plain "gui/job/parts.def" would name.
            'dot dot after a link to a folder': (parts, including('jobdir/../job/parts.def'), parts_error),
            'dot dot after a link to a folder, a file at the plain name': (
                dict(parts, **{'src/app/glimmark/gui/job/parts.def': ''}), including('jobdir/../job/parts.def'),
                parts_error),
        }
        for name, (files, text, error) in cases.items():
            with self.subTest(name):
                files = dict(files, **{'src/app/glimmark/gui/window.cpp': text})
                code, messages = run_checker(files)
                self.assertEqual(code, 1)
                self.assertIn(error, messages)
                self.assert_compiler_reads(files, 'src/app/glimmark/gui/window.cpp', header)

    def test_a_file_reached_by_many_names_is_checked_once(self):
        # Each name through the link leads back to the same file: the names never end, the file's includes do.
        files = {
            'src/app/glimmark/gui/jobdir': Link('../job'),
            'src/app/glimmark/gui/window.cpp': including('parts.def'),
            'src/app/glimmark/gui/parts.def': including('jobdir/../gui/parts.def',
                                                        'app/glimmark/batch/conversion_options.h'),
        }
        code, messages = run_checker(files)
        self.assertEqual(code, 1)
        self.assertEqual(messages.count('error:'), 1, messages)
        self.assertIn('src/app/glimmark/gui/parts.def:2: error: #include "app/glimmark/batch/conversion_options.h" '
                      'crosses the forbidden edge glimmark_gui -> glimmark_batch', messages)

    def test_includes_the_check_cannot_follow_are_refused(self):
        header = 'app/glimmark/batch/conversion_options.h'
        cases = {  # name: (the text of window.cpp, the error on its last line)
            'a header named by a macro': (f'#define HEADER "{header}"\n#include HEADER\n',
                                          '#include HEADER names its header through a macro'),
            'an empty macro before the header': (f'#define NOTHING\n#include NOTHING <{header}>\n',
                                                 f'#include NOTHING <{header}> names its header through a macro'),
            '#include_next': (f'// first line\n#include_next "{header}"\n',
                              f'#include_next "{header}" is not checked'),
        }
        for name, (text, error) in cases.items():
            with self.subTest(name):
                files = {'src/app/glimmark/gui/window.cpp': text}
                code, messages = run_checker(files)
                self.assertEqual(code, 1)
                self.assertIn(f'src/app/glimmark/gui/window.cpp:2: error: {error}', messages)
                self.assert_compiler_reads(files, 'src/app/glimmark/gui/window.cpp', f'src/{header}')

    def test_an_include_through_a_link_is_judged_where_the_link_leads(self):
        edge = 'glimmark_gui -> glimmark_batch'
        cases = {  # name: (files besides window.cpp, its include, the message)
            'a link to a header': (
                {'src/app/glimmark/gui/options.h': Link('../batch/conversion_options.h')},
                '"app/glimmark/gui/options.h"',
                f'crosses the forbidden edge {edge} through the link src/app/glimmark/gui/options.h'),
            'a link to a folder, beside the file': (
                {'src/app/glimmark/gui/batch': Link('../batch')}, '"batch/conversion_options.h"',
                f'crosses the forbidden edge {edge} through the link src/app/glimmark/gui/batch/conversion_options.h'),
            'a link to a folder, in angle brackets': (
                {'src/app/glimmark/gui/batch': Link('../batch')}, '<app/glimmark/gui/batch/conversion_options.h>',
                f'crosses the forbidden edge {edge} through the link src/app/glimmark/gui/batch/conversion_options.h'),
            'a link to a folder of no layer': (
                {'src/app/glimmark/gui/extra': Link('../../../../extra'), 'extra/tool.h': '#pragma once\n'},
                '"extra/tool.h"', 'reaches src/app/glimmark/gui/extra/tool.h (a link to extra/tool.h), '
                'which belongs to no layer'),
        }
        for name, (files, spelled, message) in cases.items():
            with self.subTest(name):
                files = dict(files, **{'src/app/glimmark/gui/window.cpp': f'#include {spelled}\n'})
                code, messages = run_checker(files)
                self.assertEqual(code, 1)
                self.assertIn(f'src/app/glimmark/gui/window.cpp:1: error: #include {spelled} {message}', messages)

    def test_a_source_file_that_links_across_a_forbidden_edge_is_refused(self):
        # Compiled into the GUI library, the link would bring the batch run's includes with it.
        files = {
            'src/app/glimmark/batch/run.cpp': including('app/glimmark/batch/conversion_options.h'),
            'src/app/glimmark/gui/run.cpp': Link('../batch/run.cpp'),
        }
        code, messages = run_checker(files)
        self.assertEqual(code, 1)
        self.assertIn('src/app/glimmark/gui/run.cpp: error: the file is a link to src/app/glimmark/batch/run.cpp, '
                      'which crosses the forbidden edge glimmark_gui -> glimmark_batch', messages)

    def test_files_of_every_suffix_are_checked(self):
        forbidden = including('app/glimmark/batch/conversion_options.h')
        cases = {  # name: (files, the file whose include is refused)
            **{f'a {suffix} file': ({f'src/app/glimmark/gui/parts{suffix}': forbidden},
                                    f'src/app/glimmark/gui/parts{suffix}')
               for suffix in ('.hxx', '.ipp', '.tcc', '.inl', '.tpp', '.cxx', '.H', '.C')},
            'a file of no known suffix that an include reaches': (
                {'src/app/glimmark/gui/window.cpp': '#pragma once\n' + including('app/glimmark/gui/parts.def'),
                 'src/app/glimmark/gui/parts.def': forbidden},
                'src/app/glimmark/gui/parts.def'),
            'a file reached through an angle-bracket include': (
                {'src/app/glimmark/gui/window.cpp': '#include <app/glimmark/gui/window_parts>\n',
                 'src/app/glimmark/gui/window_parts': forbidden},
                'src/app/glimmark/gui/window_parts'),
        }
        for name, (files, path) in cases.items():
            with self.subTest(name):
                code, messages = run_checker(files)
                self.assertEqual(code, 1)
                self.assertIn(f'{path}:1: error: #include "app/glimmark/batch/conversion_options.h" crosses the '
                              'forbidden edge glimmark_gui -> glimmark_batch', messages)

    def test_the_command_fails_naming_file_line_header_and_edge(self):
        files = {'src/app/glimmark/gui/window.cpp': including('app/glimmark/batch/conversion_options.h')}
        with fixture_tree(files, TABLE) as (root, table_path):
            command = [sys.executable, '-B', os.path.join(SCRIPTS, 'check_includes.py'), table_path, root]
            result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(
            'src/app/glimmark/gui/window.cpp:1: error: #include "app/glimmark/batch/conversion_options.h" crosses '
            'the forbidden edge glimmark_gui -> glimmark_batch; glimmark_gui may include only glimmark_gui, '
            'glimmark_job, glimmark_base\n'), result.stderr)

    def test_a_header_including_across_a_forbidden_edge_is_caught_at_its_own_line(self):
        code, messages = run_checker({
            'src/app/glimmark/gui/window.cpp': including('app/glimmark/gui/panel.h'),
            'src/app/glimmark/gui/panel.h': '#pragma once\n' + including('app/glimmark/batch/conversion_options.h'),
        })
        self.assertEqual(code, 1)
        self.assertIn('src/app/glimmark/gui/panel.h:2: error: #include "app/glimmark/batch/conversion_options.h" '
                      'crosses the forbidden edge glimmark_gui -> glimmark_batch', messages)
        self.assertNotIn('window.cpp', messages)

    def test_a_file_of_no_layer_is_refused(self):
        for path in ('src/extra/tool.cpp', 'tests/extra/tool_test.cpp', 'src/extra/tool.hxx', 'src/extra/tool.ipp'):
            with self.subTest(path):
                code, messages = run_checker({path: ''})
                self.assertEqual(code, 1)
                self.assertIn(f'{path}: error: the file belongs to no layer', messages)

    def test_a_target_links_only_what_its_sources_may_include(self):
        def record(name, folder, links):
            return f'target\t{name}\t{folder}\t{folder}\t{links}\n'

        cases = [  # (target record, the error, or None)
            (record('job_test', 'tests/app/glimmark/job', 'glimmark_base glimmark_job'), None),
            (record('glimmark', 'src/app/glimmark', 'glimmark_app'), None),
            (record('glimmark_gui', 'src/app/glimmark/gui', 'glimmark_job glimmark_base'), None),
            (record('job_test', 'tests/app/glimmark/job', 'glimmark_base glimmark_batch'),
             'tests/app/glimmark/job/CMakeLists.txt: error: target job_test links glimmark_batch, but its sources in '
             'tests/app/glimmark/job (tests of glimmark_job) may use only glimmark_job, glimmark_base'),
            (record('glimmark', 'src/app/glimmark', 'glimmark_app glimmark_gui'),
             'src/app/glimmark/CMakeLists.txt: error: target glimmark links glimmark_gui, but its sources in '
             'glimmark_app may use only glimmark_app, glimmark_batch, glimmark_base'),
            (record('glimmark_job', 'src/app/glimmark/batch', 'glimmark_base'),
             'src/app/glimmark/batch/CMakeLists.txt: error: layer glimmark_job has sources in src/app/glimmark/batch, '
             'which belongs to glimmark_batch'),
        ]
        for target, error in cases:
            with self.subTest(target):
                code, messages = run_checker({}, TABLE + target)
                if error is None:
                    self.assertEqual((code, messages), (0, ''))
                else:
                    self.assertEqual(code, 1)
                    self.assertIn(error, messages)

    def test_a_table_naming_no_layer_is_refused(self):
        code, messages = run_checker({}, TABLE + 'layer\tglimmark_kits\tsrc/kits\tglimmark_bass\n')
        self.assertEqual(code, 1)
        self.assertIn('layer glimmark_kits links glimmark_bass, which is no layer', messages)


    def test_a_table_naming_no_include_directory_is_refused(self):
        # Includes would then be found nowhere, and nothing checked.
        code, messages = run_checker({}, ''.join(line + '\n' for line in TABLE.splitlines()
                                                 if not line.startswith('include')))
        self.assertEqual(code, 1)
        self.assertIn('the layer table names no include directory', messages)


if __name__ == '__main__':
    unittest.main()
