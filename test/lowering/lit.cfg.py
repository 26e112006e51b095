# Lit tests of the POP lowerings: xelrt-pop-opt, checked with LLVM 22's
# FileCheck, mlir-opt, mlir-translate and opt.
import os

import lit.formats

config.name = "xelrt-lowering"
config.test_format = lit.formats.ShTest(execute_external=True)
config.suffixes = [".mlir"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = config.xelrt_test_exec_root
config.excludes = ["lit.cfg.py", "lit.site.cfg.py", "CMakeLists.txt"]

# The tools first, then LLVM 22's (FileCheck, not, mlir-opt, mlir-translate,
# opt): the unversioned ones on the image are older.
config.environment["PATH"] = os.pathsep.join(
    [config.xelrt_tools_dir, config.llvm_tools_dir, config.environment.get("PATH", os.environ.get("PATH", ""))])
config.environment["VORLANT_HOME"] = config.xelrt_home
config.environment["VORLANT_TELEMETRY_ENABLED"] = "0"
config.environment["VORLANT_CRASH_REPORTING_ENABLED"] = "0"
for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
    if sanitizer in os.environ:
        config.environment[sanitizer] = os.environ[sanitizer]

# The Metal back end's pass driver and the AIR writer, for the whole Metal
# chain from POP to AIR bitcode.
config.substitutions.append(("%xelrt-plix-opt", config.xelrt_plix_opt))
config.substitutions.append(("%air-write", config.xelrt_air_write))

# Compiler plug-ins offering lowerings: %plugin_alpha, %plugin_beta, %plugin_none.
for name, path in config.lowering_plugins.items():
    config.substitutions.append(("%plugin_" + name, path))

# NVIDIA's assembler, when the CUDA toolkit is installed: it accepts or
# refuses the PTX that LLVM generates from the NVPTX lowering.
ptxas = "/usr/local/cuda/bin/ptxas"
if os.access(ptxas, os.X_OK):
    config.available_features.add("ptxas")
    config.substitutions.append(("%ptxas", ptxas))
