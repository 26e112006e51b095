// A kernel with fp8 casts both ways, a bf16 abs and a grid-constant aggregate
// goes through the NVPTX lowering, MLIR's translation and LLVM's NVPTX code
// generator, and NVIDIA's assembler accepts the PTX for every GPU that
// converts fp8 in hardware.
// REQUIRES: ptxas
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_90a allow-pattern-rollback=false},reconcile-unrealized-casts)' -o %t.mlir
// RUN: FileCheck %s --check-prefix=MLIR < %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll
// RUN: llc -mtriple=nvptx64-nvidia-cuda -mcpu=sm_90a %t.ll -o %t.sm_90a.ptx
// RUN: FileCheck %s --check-prefix=PTX < %t.sm_90a.ptx
// RUN: %ptxas -arch=sm_90a %t.sm_90a.ptx -o %t.sm_90a.cubin
// RUN: llc -mtriple=nvptx64-nvidia-cuda -mcpu=sm_90 %t.ll -o %t.sm_90.ptx
// RUN: %ptxas -arch=sm_90 %t.sm_90.ptx -o %t.sm_90.cubin
// RUN: llc -mtriple=nvptx64-nvidia-cuda -mcpu=sm_100 %t.ll -o %t.sm_100.ptx
// RUN: %ptxas -arch=sm_100 %t.sm_100.ptx -o %t.sm_100.cubin
// RUN: llc -mtriple=nvptx64-nvidia-cuda -mcpu=sm_120 %t.ll -o %t.sm_120.ptx
// RUN: %ptxas -arch=sm_120 %t.sm_120.ptx -o %t.sm_120.cubin

!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!e4x4 = !plix.simd<4 : index, #plix.dtype<f8e4m3fn>>
!f16x4 = !plix.simd<4 : index, #plix.dtype<f16>>
!bf16x4 = !plix.simd<4 : index, #plix.dtype<bf16>>
!params = !llvm.struct<(vector<4xf32>, vector<4xbf16>, array<8 x i32>)>

// The first conversion takes lanes 1 and 0 (lane 1 lands in the upper byte).
// MLIR-LABEL: llvm.func @kernel(
// MLIR-SAME: llvm.align = 64 : i32
// MLIR-SAME: nvvm.grid_constant
// MLIR-SAME: attributes {nvvm.kernel}
// MLIR: %[[ONE:.*]] = llvm.mlir.constant(1 : i32) : i32
// MLIR: %[[HIGH:.*]] = llvm.extractelement %{{.*}}[%[[ONE]] : i32] : vector<4xf32>
// MLIR: %[[ZERO:.*]] = llvm.mlir.constant(0 : i32) : i32
// MLIR: %[[LOW:.*]] = llvm.extractelement %{{.*}}[%[[ZERO]] : i32] : vector<4xf32>
// MLIR: llvm.inline_asm asm_dialect = att "cvt.rn.satfinite.e4m3x2.f32 $0, $1, $2;", "=h,f,f" %[[HIGH]], %[[LOW]] : (f32, f32) -> i16
// MLIR: llvm.inline_asm asm_dialect = att "cvt.rn.satfinite.e4m3x2.f32 $0, $1, $2;", "=h,f,f"
// MLIR-NOT: llvm.inline_asm {{.*}}e4m3x2.f32
// MLIR: llvm.bitcast %{{.*}} : vector<2xi16> to vector<4xi8>
// MLIR: llvm.inline_asm asm_dialect = att "cvt.rn.f16x2.e4m3x2 $0, $1;", "=r,h" %{{.*}} : (i16) -> i32
// MLIR: llvm.bitcast %{{.*}} : vector<2xi32> to vector<4xf16>
// MLIR: llvm.mlir.poison : vector<4xbf16>
// MLIR: llvm.call_intrinsic "llvm.vector.extract"
// MLIR: llvm.call_intrinsic "llvm.nvvm.fabs"(%{{.*}}) : (vector<2xbf16>) -> vector<2xbf16>
// MLIR: llvm.call_intrinsic "llvm.vector.insert"
// MLIR-NOT: pop.
// MLIR-NOT: unrealized_conversion_cast

// IR: define ptx_kernel void @kernel(ptr addrspace(1) %0, ptr byval({{.*}}) align 64 "nvvm.grid_constant" %1)

// PTX: .entry kernel(
// PTX: .param .align 64 .b8 kernel_param_1[64]
// PTX-DAG: cvt.rn.satfinite.e4m3x2.f32
// PTX-DAG: cvt.rn.f16x2.e4m3x2
// PTX-DAG: abs.bf16x2
llvm.func @kernel(%out: !llvm.ptr<1>, %params: !llvm.ptr {llvm.byval = !params, nvvm.grid_constant}) attributes {plix.kernel} {
  %v = llvm.load %params : !llvm.ptr -> vector<4xf32>
  %bp = llvm.getelementptr %params[0, 1] : (!llvm.ptr) -> !llvm.ptr, !params
  %bv = llvm.load %bp : !llvm.ptr -> vector<4xbf16>
  %a = builtin.unrealized_conversion_cast %v : vector<4xf32> to !f32x4
  %b = builtin.unrealized_conversion_cast %bv : vector<4xbf16> to !bf16x4
  %e = pop.cast %a : !f32x4 to !e4x4
  %h = pop.cast %e : !e4x4 to !f16x4
  %ab = pop.abs %b : !bf16x4 to !bf16x4
  %hl = builtin.unrealized_conversion_cast %h : !f16x4 to vector<4xf16>
  %abl = builtin.unrealized_conversion_cast %ab : !bf16x4 to vector<4xbf16>
  %el = builtin.unrealized_conversion_cast %e : !e4x4 to vector<4xi8>
  llvm.store %hl, %out : vector<4xf16>, !llvm.ptr<1>
  %o1 = llvm.getelementptr %out[1] : (!llvm.ptr<1>) -> !llvm.ptr<1>, vector<4xf16>
  llvm.store %abl, %o1 : vector<4xbf16>, !llvm.ptr<1>
  %o2 = llvm.getelementptr %out[4] : (!llvm.ptr<1>) -> !llvm.ptr<1>, vector<4xi8>
  llvm.store %el, %o2 : vector<4xi8>, !llvm.ptr<1>
  llvm.return
}
