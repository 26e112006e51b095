# Lit tests of the Metal passes and the pointer element-type inference, run
# through xelrt-plix-opt with LLVM 22's FileCheck and lli.
import os

import lit.formats

config.name = "xelrt-metal"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = config.xelrt_exec_root

# FileCheck, not and lli come from LLVM 22, never from the image's older LLVM.
config.environment["PATH"] = os.pathsep.join(
    [config.llvm_tools_dir, config.environment.get("PATH", os.environ.get("PATH", ""))])
config.environment["VORLANT_HOME"] = os.path.join(config.xelrt_exec_root, "home")
config.environment["VORLANT_TELEMETRY_ENABLED"] = "0"
config.environment["VORLANT_CRASH_REPORTING_ENABLED"] = "0"
for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
    if sanitizer in os.environ:
        config.environment[sanitizer] = os.environ[sanitizer]

config.substitutions.append(("%xelrt-plix-opt", config.xelrt_plix_opt))
config.substitutions.append(("%air-write", config.xelrt_air_write))
