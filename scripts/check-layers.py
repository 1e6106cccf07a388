#!/usr/bin/env python3
"""Checks that every quoted include in src/ points down the layer order.

The layers are the folders under src/, and inside each layer its folders are ordered too. A
file may include its own folder, lower folders of its own layer and any folder of a layer its
layer builds on. The build's include roots already refuse an include of any other layer; this
check also sees the order inside a layer, and includes written relative to the file ("../x.h")
that slip past the include roots.

    scripts/check-layers.py [--root DIR]   check DIR/src (default: the repository)
    scripts/check-layers.py --self-test    prove on scratch trees that each fault is found

Exit status 1 when an include goes up, cannot be resolved, or lands in a folder that the
order below does not know (a new folder must be given its place here).
"""

import argparse
import os
import re
import sys
import tempfile

# Lowest first: each layer's folders in their order, and the layers it builds on. The public
# library (api/, its header in include/kz9/) and the driver both sit on the host layer, and
# neither sees the other (tests/layers/CMakeLists.txt has the same order).
LAYERS = [
    ("core", ["sys", "dsp"], []),
    ("codec", ["frame", "postproc", "decoder", "encoder"], ["core"]),
    ("host", ["convert"], ["core", "codec"]),
    ("lib", ["api"], ["core", "codec", "host"]),
    ("vfw", ["platform", "settings", "driver"], ["core", "codec", "host"]),
]

# Include roots outside src/ and the (layer, folder) they belong to.
EXTRA_ROOTS = [("include", ("lib", "api"))]

SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".c", ".cc", ".cpp", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def known(layer, folder):
    return any(name == layer and folder in folders for name, folders, _ in LAYERS)


def verdict(own, target):
    """None when a file in own (layer, folder) may include one in target, else the reason."""
    (layer, folder), (target_layer, target_folder) = own, target
    for name, folders, below in LAYERS:
        if name != layer:
            continue
        if target_layer == layer:
            if folders.index(target_folder) > folders.index(folder):
                return "a higher folder"
            return None
        if target_layer in below:
            return None
        builds_on_own = any(n == target_layer and layer in b for n, _, b in LAYERS)
        return "a higher layer" if builds_on_own else "a layer it does not build on"
    return "a layer the order does not know"


def place_of(path, root):
    """(layer, folder) of a file under root/src or an extra root, or None."""
    rel = os.path.relpath(path, root).split(os.sep)
    if len(rel) >= 3 and rel[0] == "src":
        return rel[1], rel[2]
    for extra, place in EXTRA_ROOTS:
        if rel[0] == extra:
            return place
    return None


def resolve(include, including, root):
    """The file an include names: beside the including file first, then the include roots."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), include))
    if os.path.isfile(beside):
        return [beside]
    found = []
    for layer, _, _ in LAYERS:
        candidate = os.path.normpath(os.path.join(root, "src", layer, include))
        if os.path.isfile(candidate):
            found.append(candidate)
    for extra, _ in EXTRA_ROOTS:
        candidate = os.path.normpath(os.path.join(root, extra, include))
        if os.path.isfile(candidate):
            found.append(candidate)
    return found


def check(root):
    """Returns (problems, number of includes checked)."""
    problems = []
    checked = 0
    src = os.path.join(root, "src")
    for directory, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            own = place_of(path, root)
            if own is None or not known(*own):
                where = "/".join(own) if own else os.path.dirname(rel)
                problems.append(f"{rel}: {where} has no place in the layer order "
                                f"(scripts/check-layers.py)")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    checked += 1
                    include = m.group(1)
                    targets = resolve(include, path, root)
                    at = f'{rel}:{number}: "{include}"'
                    if not targets:
                        problems.append(f"{at} is not found beside the file or in any "
                                        f"include root")
                        continue
                    if len(targets) > 1:
                        names = ", ".join(os.path.relpath(t, root) for t in targets)
                        problems.append(f"{at} is ambiguous: {names}")
                        continue
                    target = place_of(targets[0], root)
                    if target is None or not known(*target):
                        problems.append(f"{at} lands in {os.path.relpath(targets[0], root)}, "
                                        f"outside the layer order")
                    elif (reason := verdict(own, target)) is not None:
                        problems.append(f"{at} includes {'/'.join(target)} from "
                                        f"{'/'.join(own)}: {reason}")
    return problems, checked


def self_test():
    """Each kind of fault, planted in a scratch tree, is reported; the clean tree is not."""
    clean = {
        "src/core/sys/cpu.h": "",
        "src/core/dsp/processor.h": '#include "sys/cpu.h"\n',
        "src/codec/frame/yuv_frame.h": '#include "sys/cpu.h"\n',
        "src/codec/decoder/decoder.h": '#include "frame/yuv_frame.h"\n#include "dsp/processor.h"\n',
        "src/codec/decoder/decoder.cpp": '#include "decoder/decoder.h"\n#include <vector>\n',
        "src/vfw/driver/driver.h": '#include "decoder/decoder.h"\n',
        "src/vfw/settings/resources/resource.h": "",
        "src/vfw/settings/resources/dialog.rc": '#include "resource.h"\n',
        "include/kz9/kz9.h": "",
        "src/lib/api/api.cpp": '#include "kz9/kz9.h"\n#include "decoder/decoder.h"\n',
    }
    faults = {
        "a higher layer": ("src/codec/decoder/bad.cpp", '#include "driver/driver.h"\n'),
        "a higher folder": ("src/codec/frame/bad.cpp", '  #  include "decoder/decoder.h"\n'),
        "a higher layer through a relative path":
            ("src/core/dsp/bad.cpp", '#include "../../vfw/driver/driver.h"\n'),
        "the public header below it": ("src/host/convert/bad.cpp", '#include "kz9/kz9.h"\n'),
        "the public header beside it": ("src/vfw/driver/bad.cpp", '#include "kz9/kz9.h"\n'),
        "the driver beside it": ("src/lib/api/bad.cpp", '#include "driver/driver.h"\n'),
        "not found": ("src/core/sys/bad.cpp", '#include "sys/missing.h"\n'),
        "no place": ("src/codec/unknown/x.cpp", ""),
    }
    expected_words = {
        "a higher layer": "a higher layer",
        "a higher folder": "a higher folder",
        "a higher layer through a relative path": "a higher layer",
        "the public header below it": "a higher layer",
        "the public header beside it": "a layer it does not build on",
        "the driver beside it": "a layer it does not build on",
        "not found": "is not found",
        "no place": "has no place",
    }

    def build(files):
        root = tempfile.mkdtemp(prefix="kz9-layers-")
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    failures = []
    problems, checked = check(build(clean))
    if problems:
        failures.append(f"clean tree reported: {problems}")
    if checked != 9:
        failures.append(f"clean tree: {checked} includes checked, expected 9")
    for fault, (rel, text) in faults.items():
        problems, _ = check(build({**clean, rel: text}))
        hits = [p for p in problems if p.startswith(rel) and expected_words[fault] in p]
        if len(problems) != 1 or not hits:
            failures.append(f"{fault}: got {problems}")
    for f in failures:
        print(f"check-layers self-test: {f}", file=sys.stderr)
    if not failures:
        print(f"check-layers self-test: {len(faults)} faults found, clean tree passes")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    problems, checked = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    if checked == 0:
        print("check-layers: no includes found under src/", file=sys.stderr)
        return 1
    if problems:
        print(f"check-layers: {len(problems)} problems in {checked} includes", file=sys.stderr)
        return 1
    print(f"check-layers: {checked} includes follow the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
