#!/usr/bin/env python3
"""The update archive: the install folder's files zipped, the program at the top.

  update-archive.py make INSTALL_DIR ARCHIVE      zip every file below INSTALL_DIR
  update-archive.py check ARCHIVE --program NAME [--expect DIR]
                                                  list the archive and refuse what an update
                                                  must not carry

The archive is made the same way every time (sorted names, fixed time stamps, Unix modes), so a
release built twice from the same tree is the same bytes. `check` prints the listing and exits 1
with one line per problem: a name that is absolute, names a drive, climbs with "..", uses "\\" or
control characters; a link or special file; a duplicate; a stray build file; the program missing
or not executable; with --expect, any difference from the files below DIR.
"""
import os
import re
import stat
import sys
import zipfile

# What a build folder holds and an install folder never should.
STRAY = [
    (re.compile(r"(^|/)CMakeFiles(/|$)"), "CMake's build files"),
    (re.compile(r"(^|/)CMakeCache\.txt$"), "CMake's cache"),
    (re.compile(r"(^|/)[^/]*\.cmake$"), "a CMake script"),
    (re.compile(r"(^|/)install_manifest[^/]*\.txt$"), "an install manifest"),
    (re.compile(r"(^|/)\.ninja_[^/]*$|(^|/)build\.ninja$"), "ninja's files"),
    (re.compile(r"(^|/)[^/]*_autogen(/|$)"), "generated sources"),
    (re.compile(r"\.(o|obj|a|lib|pdb|ilk|exp|d)$"), "an object or link file"),
    (re.compile(r"(^|/)\.stamp$|\.stamp$"), "a build stamp"),
    (re.compile(r"\.(zip|sig|old|tmp|orig|rej|swp)$|~$"), "a leftover file"),
    (re.compile(r"(^|/)_update_staging(/|$)|(^|/)_dedav_update\.(sh|ps1)$"), "an update's leftovers"),
    (re.compile(r"(^|/)\.(git|svn)(/|$)|(^|/)\.DS_Store$"), "a version-control or desktop file"),
]

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def files_below(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            out.append(os.path.relpath(path, root).replace(os.sep, "/"))
    return sorted(out)


def make(install_dir, archive):
    names = files_below(install_dir)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name in names:
            path = os.path.join(install_dir, name)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                sys.exit(f"update-archive: {name} is not a regular file")
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.create_system = 3  # Unix: the modes below are read back by the installer
            info.external_attr = (stat.S_IFREG | (0o755 if st.st_mode & 0o111 else 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read())
    return names


def name_problems(name):
    problems = []
    if name == "":
        return ["an empty name"]
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        problems.append("control characters in the name")
    if "\\" in name:
        problems.append('a "\\" in the name')
    if name.startswith("/") or name.startswith("\\"):
        problems.append("an absolute name")
    if re.match(r"^[A-Za-z]:", name):
        problems.append("a drive in the name")
    parts = re.split(r"[/\\]", name)
    if name.endswith("/"):
        parts = parts[:-1]  # a directory entry
    if name.startswith(("/", "\\")):
        parts = parts[1:]
    if ".." in parts:
        problems.append('a ".." part')
    if any(p in ("", ".") for p in parts):
        problems.append('an empty or "." part')
    return problems


def check(archive, program, expect_dir=None):
    problems = []
    try:
        z = zipfile.ZipFile(archive)
    except (OSError, zipfile.BadZipFile) as e:
        print(f"update-archive: {archive}: not a ZIP archive ({e})")
        return 1
    seen = set()
    files = []
    with z:
        for info in z.infolist():
            name = info.filename
            mode = info.external_attr >> 16
            kind = "dir " if info.is_dir() else "file"
            print(f"  {kind} {mode & 0o7777:04o} {info.file_size:>10} {name}")
            for p in name_problems(name):
                problems.append(f"{name!r}: {p}")
            if name in seen:
                problems.append(f"{name!r}: listed twice")
            seen.add(name)
            ftype = stat.S_IFMT(mode)
            if info.create_system == 3 and ftype not in (0, stat.S_IFREG, stat.S_IFDIR):
                problems.append(f"{name!r}: a link or special file")
            for pattern, what in STRAY:
                if pattern.search(name.rstrip("/")):
                    problems.append(f"{name!r}: {what}")
                    break
            if not info.is_dir():
                files.append(name)
        if program not in files:
            problems.append(f"the program {program!r} is not at the top of the archive")
        else:
            if z.getinfo(program).external_attr >> 16 & 0o111 == 0:
                problems.append(f"the program {program!r} is not executable")
    if expect_dir is not None:
        expected = set(files_below(expect_dir))
        for name in sorted(expected - set(files)):
            problems.append(f"{name!r}: installed but not in the archive")
        for name in sorted(set(files) - expected):
            if not any(name in p for p in problems):
                problems.append(f"{name!r}: in the archive but not installed")
    for p in problems:
        print(f"update-archive: {archive}: {p}")
    if problems:
        return 1
    print(f"update-archive: {archive}: {len(files)} files, the program {program} at the top")
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "make":
        names = make(argv[1], argv[2])
        print(f"update-archive: {argv[2]}: {len(names)} files")
        return 0
    if len(argv) >= 2 and argv[0] == "check":
        archive, rest = argv[1], argv[2:]
        program, expect = None, None
        while rest:
            if rest[0] == "--program" and len(rest) > 1:
                program, rest = rest[1], rest[2:]
            elif rest[0] == "--expect" and len(rest) > 1:
                expect, rest = rest[1], rest[2:]
            else:
                program = None
                break
        if program:
            return check(archive, program, expect)
    print(__doc__.strip().split("\n\n")[0], file=sys.stderr)
    print("usage: update-archive.py make INSTALL_DIR ARCHIVE | check ARCHIVE --program NAME [--expect DIR]",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
