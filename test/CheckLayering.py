#!/usr/bin/env python3
"""Checks the layering of the sources from their include lines.

The library is built in layers: runtime/ at the bottom, init/ above it, the
driver (TAVRIK/) above both, the kernel-generation back ends (PLIX/) on top.
A folder includes only from its own layer and the ones below. The stand-ins
under platform/ are separate libraries: they include each other's public
headers and, of runtime/, only the headers whose records they share with
it. Tools sit above everything; tests and benchmarks are not checked.

Three places have rules of their own, named below: the C interface, the
library's front layer, which lives in runtime/; the runtime/ headers shared
with platform/; and the driver's core, which reaches its back ends only
through the device factory.

Prints each offending include line as "<file>:<line>: ..." and fails.
Usage: CheckLayering.py [source-root]   or   CheckLayering.py --self-test
"""

import os
import re
import sys
import tempfile

# Which top-level folders each checked folder may include from.
ALLOWED = {
    "runtime": {"runtime", "platform"},
    "init": {"runtime", "init", "platform"},
    "TAVRIK": {"runtime", "init", "TAVRIK", "platform"},
    "PLIX": {"runtime", "init", "TAVRIK", "PLIX", "platform"},
    "platform": {"platform"},
    "tools": {"runtime", "init", "TAVRIK", "PLIX", "platform", "tools"},
}

# Folders of the repository no checked folder includes from, tools aside.
NEVER = {"test", "bench", "tools"}

# The C interface is the library's front layer: compiled model code enters
# the library through it, so it reaches the process context and the driver's
# objects although it lives in runtime/.
FRONT_LAYER = {
    "runtime/CInterface.cpp": {"runtime", "init", "TAVRIK", "platform"},
}

# The runtime/ headers whose records (asynchronous values, CPU devices,
# results) the stand-ins under platform/ share with the library. platform/
# includes these and no other runtime/ file, and they include only each
# other, so no include path runs from platform/ through runtime/ and back.
SHARED_WITH_PLATFORM = {
    "runtime/AsyncTask.h",
    "runtime/AsyncValue.h",
    "runtime/CPUDevice.h",
    "runtime/Export.h",
    "runtime/InlineCallable.h",
    "runtime/Result.h",
    "runtime/Support.h",
    "runtime/TypeRegistry.h",
}

# The driver's core (object model, device creation, memory manager) knows no
# back end: only the device factory, whose table has a row per back end,
# includes the back ends' folders (and the plumbing the GPU ones share).
DRIVER = "TAVRIK/lib/Driver/DeviceContext"
BACKEND_FOLDERS = {"CPU", "CUDA", "HIP", "Virtual", "GPU"}
DEVICE_FACTORY = DRIVER + "/DeviceBackends.cpp"

# Include lines that cross the layers today, each with its reason. The list
# only shrinks: an entry that no longer matches an include line fails too.
EXCEPTIONS = {
    # The device plug-in library's interface is the driver's device classes.
    ("platform/plugins/DevicePlugins.h", "TAVRIK/lib/Driver/DeviceContext/CompilationDevice.h"),
    ("platform/plugins/DevicePlugins.h", "TAVRIK/lib/Driver/DeviceContext/Device.h"),
    ("platform/plugins/DevicePlugins.h", "TAVRIK/lib/Driver/DeviceContext/RCRef.h"),
}

SOURCE_SUFFIXES = (".h", ".hpp", ".inc", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def top_folder(path):
    return path.split("/", 1)[0]


def driver_part(path):
    """The folder of the driver \\p path lies in: a back end's folder, "core"
    for the rest of the driver, or None outside the driver."""
    if not path.startswith(DRIVER + "/"):
        return None
    rest = path[len(DRIVER) + 1 :]
    first = rest.split("/", 1)[0]
    return first if "/" in rest and first in BACKEND_FOLDERS else "core"


def resolve(root, including, included):
    """The repository path \\p included names from \\p including, or None when
    it lies outside the repository (LLVM, MLIR, generated files)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), included))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    if top_folder(included) in ALLOWED or top_folder(included) in NEVER:
        return included
    return None


def layer_problem(path, target):
    """Why \\p path may not include \\p target, or None when it may."""
    folder = top_folder(path)
    target_top = top_folder(target)
    if path in FRONT_LAYER:
        allowed = FRONT_LAYER[path]
        if target_top in allowed:
            return None
        return "the C interface may include only from " + ", ".join(f"{f}/" for f in sorted(allowed))
    if path in SHARED_WITH_PLATFORM and target not in SHARED_WITH_PLATFORM:
        return "a runtime/ header shared with platform/ may include only the others"
    if folder == "platform" and target_top == "runtime":
        if target in SHARED_WITH_PLATFORM:
            return None
        return "platform/ may include of runtime/ only the headers shared with it"
    if target_top not in ALLOWED[folder]:
        return f"{folder}/ may include only from " + ", ".join(f"{f}/" for f in sorted(ALLOWED[folder]))
    if driver_part(path) == "core" and driver_part(target) in BACKEND_FOLDERS and path != DEVICE_FACTORY:
        return f"the driver's core includes no back end's folder; only {DEVICE_FACTORY} may"
    return None


def check(root):
    problems = []
    used = set()
    for folder in sorted(ALLOWED):
        for directory, subdirs, files in os.walk(os.path.join(root, folder)):
            subdirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = resolve(root, path, match.group(1))
                        if target is None:
                            continue
                        problem = layer_problem(path, target)
                        if problem is None:
                            continue
                        if (path, target) in EXCEPTIONS:
                            used.add((path, target))
                            continue
                        problems.append(f"{path}:{number}: {line.strip()}: {problem}")
    for path, target in sorted(EXCEPTIONS - used):
        if os.path.exists(os.path.join(root, top_folder(path))):
            problems.append(f"{path}: no longer includes \"{target}\": remove it from the exceptions")
    return problems


# Self-test cases: the files of a source tree (path and include lines) and
# the problems the checker must report for it, in order.
SELF_TEST_CASES = [
    (
        "a layer includes only from below",
        {
            "init/Ok.h": '#include "runtime/Low.h"\n#include "llvm/ADT/StringRef.h"\n#include <vector>\n',
            "runtime/Low.h": '// a header\n\n#include "init/Ok.h"\n',
        },
        ['runtime/Low.h:3: #include "init/Ok.h": runtime/ may include only from platform/, runtime/'],
    ),
    (
        "the C interface alone reaches up from runtime/",
        {
            "runtime/CInterface.cpp": '#include "init/Context.h"\n#include "TAVRIK/lib/Driver/DeviceContext/Device.h"\n'
            '#include "PLIX/backends/TargetBackend.h"\n',
            "runtime/ValueTypes.cpp": '#include "TAVRIK/lib/Driver/DeviceContext/Device.h"\n',
        },
        [
            'runtime/CInterface.cpp:3: #include "PLIX/backends/TargetBackend.h": the C interface may include only '
            "from TAVRIK/, init/, platform/, runtime/",
            'runtime/ValueTypes.cpp:1: #include "TAVRIK/lib/Driver/DeviceContext/Device.h": runtime/ may include only '
            "from platform/, runtime/",
        ],
    ),
    (
        "platform/ and runtime/ meet only in the shared headers",
        {
            "platform/corvel/Runtime.h": '#include "runtime/AsyncValue.h"\n#include "runtime/TensorPrint.h"\n',
            "runtime/AsyncValue.h": '#include "runtime/CPUDevice.h"\n#include "platform/corvel/Runtime.h"\n',
            "runtime/TypeRegistry.cpp": '#include "platform/corvel/Runtime.h"\n',
        },
        [
            'platform/corvel/Runtime.h:2: #include "runtime/TensorPrint.h": platform/ may include of runtime/ only '
            "the headers shared with it",
            'runtime/AsyncValue.h:2: #include "platform/corvel/Runtime.h": a runtime/ header shared with platform/ '
            "may include only the others",
        ],
    ),
    (
        "the driver's core reaches back ends only through the device factory",
        {
            DRIVER + "/DeviceBackends.cpp": f'#include "{DRIVER}/CUDA/CUDADevice.h"\n',
            DRIVER + "/DeviceBuffer.cpp": f'#include "{DRIVER}/CPU/CpuDevice.h"\n#include "{DRIVER}/Memory/Chunk.h"\n',
            DRIVER + "/Memory/Sizing.cpp": f'#include "{DRIVER}/GPU/GPUDevice.h"\n',
            DRIVER + "/CUDA/CUDADevice.h": f'#include "{DRIVER}/GPU/GPUDevice.h"\n#include "{DRIVER}/Device.h"\n',
        },
        [
            f'{DRIVER}/DeviceBuffer.cpp:1: #include "{DRIVER}/CPU/CpuDevice.h": the driver\'s core includes no back '
            f"end's folder; only {DEVICE_FACTORY} may",
            f'{DRIVER}/Memory/Sizing.cpp:1: #include "{DRIVER}/GPU/GPUDevice.h": the driver\'s core includes no back '
            f"end's folder; only {DEVICE_FACTORY} may",
        ],
    ),
]


def self_test():
    """For each case, the checker finds exactly the crossings, names their
    lines, and lets the permitted includes pass."""
    failed = 0
    for name, files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            problems = [p for p in check(root) if "exceptions" not in p]
        if problems != expected:
            failed += 1
            print(f"self-test: {name}: expected\n  " + "\n  ".join(expected) + "\ngot\n  " + "\n  ".join(problems))
    if failed:
        return 1
    print(f"self-test: passed ({len(SELF_TEST_CASES)} cases)")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layering: {len(problems)} include line(s) cross the layers")
        return 1
    print("layering: every include line keeps to its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
