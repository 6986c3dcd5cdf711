"""The formats a build has, from the qpk_formats.txt its configuration
writes beside it: one line a format, its tag, name, program, largest mode and
largest block, in the order of the build's QPK_FORMATS."""
import os
import sys


class Format:
    def __init__(self, build, line):
        tag, name, program, max_mode, block_size = line.split()
        self.tag, self.name, self.program = tag, name, program
        self.max_mode, self.block_size = int(max_mode), int(block_size)
        self.path = os.path.join(build, "format" + tag, program)


def built_formats(build):
    table = os.path.join(build, "qpk_formats.txt")
    if not os.path.exists(table):
        sys.exit("%s: no qpk_formats.txt; configure the build with cmake first" % build)
    with open(table) as f:
        return [Format(build, line) for line in f if line.strip()]


def program_path(build, program):
    """The path of program ("qpk05") in build; exits naming the build's
    programs when it has no such program."""
    formats = built_formats(build)
    for f in formats:
        if f.program == program:
            return f.path
    sys.exit("%s has no %s (it has %s)" % (build, program, ", ".join(f.program for f in formats)))
