// A compiler plug-in named in VORLANT_COMPILER_PLUGINS offers a lowering for
// riscv64: the driver chooses it for that triple, as the compiler does, and
// its pattern rewrites "pop.abs". The first plug-in in the list that accepts
// the triple wins; one whose entry point offers nothing is skipped.
// RUN: env VORLANT_COMPILER_PLUGINS="%plugin_none;%plugin_alpha;%plugin_beta" xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=riscv64-unknown-elf print-lowering})' 2>%t.alpha | FileCheck %s --check-prefix=ABS
// RUN: FileCheck %s --check-prefix=ALPHA < %t.alpha
// RUN: env VORLANT_COMPILER_PLUGINS="%plugin_beta;%plugin_alpha" xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=riscv64-unknown-elf print-lowering})' 2>&1 >/dev/null | FileCheck %s --check-prefix=BETA
// Another triple, or no plug-in: the default lowering, and "pop.abs" stays.
// RUN: env VORLANT_COMPILER_PLUGINS="%plugin_alpha" xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=wasm32-unknown-unknown print-lowering})' 2>%t.other | FileCheck %s --check-prefix=KEPT
// RUN: FileCheck %s --check-prefix=HOST < %t.other
// RUN: env VORLANT_COMPILER_PLUGINS="%plugin_none" xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=riscv64-unknown-elf print-lowering})' 2>%t.none | FileCheck %s --check-prefix=KEPT
// RUN: FileCheck %s --check-prefix=HOST < %t.none

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>

// ALPHA: lowering: alpha-lowering
// BETA: lowering: beta-lowering
// HOST: lowering: host

// ABS-LABEL: llvm.func @kernel(
// ABS: llvm.call_intrinsic "llvm.fabs"(%{{.*}}) : (f32) -> f32
// ABS-NOT: pop.abs
// KEPT: pop.abs
llvm.func @kernel(%a: f32) {
  %x = builtin.unrealized_conversion_cast %a : f32 to !f32
  %0 = pop.abs %x : !f32 to !f32
  llvm.return
}
