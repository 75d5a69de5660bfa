#!/usr/bin/env python3
"""Assembles the test capsule image's root file system as a tar archive.

    build_rootfs.py <test capsule server> <archive to write>

The archive holds the static test capsule server as /capsule-server, an
empty /workspace and /tmp, and this machine's own python3 with the shared
libraries and standard-library modules that the in-container stop script
needs (json, urllib.request) and zipfile for the tests, each at its own path, so that
"python3 -c <script>" runs inside the container as it runs here.
"""
import os
import subprocess
import sys
import tarfile

# What the in-container stop script imports (and zipfile, with which tests
# hand the project back from inside), and what Python's start-up
# loads on its way.
PROBE = r"""
import json, sys, urllib.request, urllib.error, zipfile, io, encodings, encodings.idna, encodings.ascii, encodings.latin_1
files = set()
for m in list(sys.modules.values()):
    f = getattr(m, "__file__", None)
    if f:
        files.add(f)
encodings_dir = encodings.__path__[0]
for name in os.listdir(encodings_dir):
    if name.endswith(".py"):
        files.add(os.path.join(encodings_dir, name))
print(os.path.realpath(sys.executable))
for f in sorted(files):
    print(f)
"""

# Top-level folders that Debian keeps under /usr, as links.
USR_LINKS = {"bin": "usr/bin", "sbin": "usr/sbin", "lib": "usr/lib", "lib64": "usr/lib64"}


def canonical(path):
    """The path with the top-level links resolved to their /usr places."""
    parts = path.lstrip("/").split("/", 1)
    if parts[0] in USR_LINKS and len(parts) == 2:
        return USR_LINKS[parts[0]] + "/" + parts[1]
    return path.lstrip("/")


def shared_libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        words = line.split()
        for w in words:
            if w.startswith("/"):
                libs.append(w)
                break
    return libs


def main():
    server, archive = sys.argv[1], sys.argv[2]
    interpreter = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    probed = subprocess.run(
        [interpreter, "-c", "import os\n" + PROBE], capture_output=True, text=True, check=True
    ).stdout.split()
    python = probed[0]
    modules = probed[1:]

    files = {}  # path in the image -> path here
    files["capsule-server"] = server
    python_name = canonical(python)
    files[python_name] = python
    for m in modules:
        files[canonical(os.path.realpath(m))] = m
    binaries = [python] + [m for m in modules if m.endswith(".so")]
    for b in binaries:
        for lib in shared_libraries(b):
            files[canonical(lib)] = lib
            files[canonical(os.path.realpath(lib))] = lib

    folders = {"workspace", "tmp", "usr/bin", "usr/sbin", "usr/lib", "usr/lib64"}
    for name in files:
        parent = os.path.dirname(name)
        while parent:
            folders.add(parent)
            parent = os.path.dirname(parent)

    with tarfile.open(archive, "w") as tar:
        for folder in sorted(folders):
            info = tarfile.TarInfo(folder)
            info.type = tarfile.DIRTYPE
            info.mode = 0o1777 if folder in ("tmp", "workspace") else 0o755
            tar.addfile(info)
        for link, target in sorted(USR_LINKS.items()):
            info = tarfile.TarInfo(link)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            tar.addfile(info)
        python3 = tarfile.TarInfo("usr/bin/python3")
        python3.type = tarfile.SYMTYPE
        python3.linkname = "/" + python_name
        if python_name != "usr/bin/python3":
            tar.addfile(python3)
        for name, source in sorted(files.items()):
            info = tar.gettarinfo(os.path.realpath(source), arcname=name)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            with open(os.path.realpath(source), "rb") as f:
                tar.addfile(info, f)


if __name__ == "__main__":
    main()
