#!/usr/bin/env python3
"""Checks the layering of the sources from their include lines.

The library is built in layers: runtime/ at the bottom, init/ above it, the
driver (TAVRIK/) above both, the kernel-generation back ends (PLIX/) on top.
A folder includes only from its own layer and the ones below. The stand-ins
under platform/ are separate libraries: they include each other's public
headers and the runtime/ headers they are written against, never the rest
of the library. Tools sit above everything; tests and benchmarks are not
checked. Inside the driver, the core reaches its back ends only through the
device factory.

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
    "platform": {"platform", "runtime"},
    "tools": {"runtime", "init", "TAVRIK", "PLIX", "platform", "tools"},
}

# Folders of the repository no checked folder includes from, tools aside.
NEVER = {"test", "bench", "tools"}

# The driver's core (object model, device creation, memory manager) knows no
# back end: only the device factory, whose table has a row per back end,
# includes the back ends' folders (and the plumbing the GPU ones share).
DRIVER = "TAVRIK/lib/Driver/DeviceContext"
BACKEND_FOLDERS = {"CPU", "CUDA", "HIP", "Virtual", "GPU"}
DEVICE_FACTORY = DRIVER + "/DeviceBackends.cpp"

# Include lines that cross the layers today, each with its reason. The list
# only shrinks: an entry that no longer matches an include line fails too.
EXCEPTIONS = {
    # The C interface backs device-buffer and device-graph values with driver
    # objects and starts the process context for compiled model code.
    ("runtime/CInterface.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"),
    ("runtime/CInterface.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"),
    ("runtime/CInterface.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"),
    ("runtime/CInterface.cpp", "init/Context.h"),
    ("runtime/CInterface.cpp", "init/ContextStartup.h"),
    # The value-type table registers the driver's counted handles.
    ("runtime/ValueTypes.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"),
    ("runtime/ValueTypes.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"),
    ("runtime/ValueTypes.cpp", "TAVRIK/lib/Driver/DeviceContext/DeviceGraph.h"),
    # A CPU device's teardown writes the trace-event profile.
    ("runtime/CPUDevice.cpp", "init/ProfileWriter.h"),
    # Print options are a value attached to the process context.
    ("runtime/TensorPrint.h", "init/ContextValueStore.h"),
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
    """The folder of the driver \p path lies in: a back end's folder, "core"
    for the rest of the driver, or None outside the driver."""
    if not path.startswith(DRIVER + "/"):
        return None
    rest = path[len(DRIVER) + 1 :]
    first = rest.split("/", 1)[0]
    return first if "/" in rest and first in BACKEND_FOLDERS else "core"


def resolve(root, including, included):
    """The repository path \p included names from \p including, or None when
    it lies outside the repository (LLVM, MLIR, generated files)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(including), included))
    if os.path.exists(os.path.join(root, beside)):
        return beside
    if top_folder(included) in ALLOWED or top_folder(included) in NEVER:
        return included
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
                        target_top = top_folder(target)
                        if driver_part(path) == "core" and driver_part(target) in BACKEND_FOLDERS:
                            if path != DEVICE_FACTORY:
                                problems.append(
                                    f"{path}:{number}: {line.strip()}: the driver's core includes no back end's "
                                    f"folder; only {DEVICE_FACTORY} may"
                                )
                            continue
                        if target_top in ALLOWED[folder]:
                            continue
                        if (path, target) in EXCEPTIONS:
                            used.add((path, target))
                            continue
                        problems.append(
                            f"{path}:{number}: {line.strip()}: {folder}/ may include only from "
                            + ", ".join(f"{f}/" for f in sorted(ALLOWED[folder]))
                        )
    for path, target in sorted(EXCEPTIONS - used):
        if os.path.exists(os.path.join(root, top_folder(path))):
            problems.append(f"{path}: no longer includes \"{target}\": remove it from the exceptions")
    return problems


def self_test():
    """The checker finds a crossing include, names its line, and lets a
    permitted one pass; inside the driver, the core reaches a back end's
    folder only from the device factory."""
    with tempfile.TemporaryDirectory() as root:
        files = {
            "init/Ok.h": '#include "runtime/Low.h"\n#include "llvm/ADT/StringRef.h"\n#include <vector>\n',
            "runtime/Low.h": '// a header\n\n#include "init/Ok.h"\n',
            DEVICE_FACTORY: f'#include "{DRIVER}/CUDA/CUDADevice.h"\n',
            DRIVER + "/DeviceBuffer.cpp": f'#include "{DRIVER}/CPU/CpuDevice.h"\n#include "{DRIVER}/Memory/Chunk.h"\n',
            DRIVER + "/Memory/Sizing.cpp": f'#include "{DRIVER}/GPU/GPUDevice.h"\n',
            DRIVER + "/CUDA/CUDADevice.h": f'#include "{DRIVER}/GPU/GPUDevice.h"\n#include "{DRIVER}/Device.h"\n',
        }
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        problems = [p for p in check(root) if "exceptions" not in p]
        expected = [
            f'{DRIVER}/DeviceBuffer.cpp:1: #include "{DRIVER}/CPU/CpuDevice.h": the driver\'s core includes no back '
            f"end's folder; only {DEVICE_FACTORY} may",
            f'{DRIVER}/Memory/Sizing.cpp:1: #include "{DRIVER}/GPU/GPUDevice.h": the driver\'s core includes no back '
            f"end's folder; only {DEVICE_FACTORY} may",
            'runtime/Low.h:3: #include "init/Ok.h": runtime/ may include only from platform/, runtime/',
        ]
        if problems != expected:
            print("self-test: expected\n  " + "\n  ".join(expected) + "\ngot\n  " + "\n  ".join(problems))
            return 1
    print("self-test: passed")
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
