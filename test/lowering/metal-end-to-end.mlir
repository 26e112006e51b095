// A kernel with two minimums of the same types, a maximum, an integer to
// float conversion, rounding and a work-group size goes through the Metal
// lowering and MLIR's translation, and LLVM's verifier accepts the module:
// one declaration per AIR name, calls of them, "llvm.rint", and the kernel
// attribute group the Metal back end reads.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false},reconcile-unrealized-casts)' -o %t.mlir
// RUN: FileCheck %s --check-prefix=MLIR < %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: opt -passes=verify -disable-output %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll
// RUN: grep -c '^declare float @air.fmin.f32(float, float)$' %t.ll | FileCheck %s --check-prefix=ONE

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!ui32x4 = !plix.simd<4 : index, #plix.dtype<ui32>>
!bf16 = !plix.simd<1 : index, #plix.dtype<bf16>>

// ONE: {{^1$}}

// MLIR-NOT: pop.
// MLIR-NOT: unrealized_conversion_cast

// IR-DAG: declare float @air.fmin.f32(float, float)
// IR-DAG: declare <4 x i32> @air.max.u.v4i32(<4 x i32>, <4 x i32>)
// IR-DAG: declare float @air.convert.f.f32.s.i32(i32)
// IR-DAG: declare <4 x float> @air.convert.f.v4f32.u.v4i32(<4 x i32>)
// IR-LABEL: define void @kernel(
// IR-SAME: #[[KERNEL:[0-9]+]]
// IR: %[[M1:.*]] = call float @air.fmin.f32(float %0, float %1)
// IR: call float @air.fmin.f32(float %[[M1]], float %1)
// IR: %[[C:.*]] = call float @air.convert.f.f32.s.i32(i32 %2)
// IR: call float @llvm.rint.f32(float %[[C]])
// IR: call <4 x i32> @air.max.u.v4i32(<4 x i32> %3, <4 x i32> %3)
// IR: call <4 x float> @air.convert.f.v4f32.u.v4i32(<4 x i32>
// IR: call bfloat @llvm.rint.bf16(bfloat %4)
// IR: attributes #[[KERNEL]] = { "air.max_work_group_size"="256" "metal.kernel"="true" }
llvm.func @kernel(%a: f32, %b: f32, %i: i32, %u: vector<4xi32>, %h: bf16, %p: !llvm.ptr<1>) attributes {plix.kernel, pop.air.max_work_group_size = #pop.array<[64 : i64, 256 : i64]>} {
  %x = builtin.unrealized_conversion_cast %a : f32 to !f32
  %y = builtin.unrealized_conversion_cast %b : f32 to !f32
  %n = builtin.unrealized_conversion_cast %i : i32 to !si32
  %v = builtin.unrealized_conversion_cast %u : vector<4xi32> to !ui32x4
  %hb = builtin.unrealized_conversion_cast %h : bf16 to !bf16
  %m1 = pop.min %x, %y : (!f32, !f32) -> !f32
  %m2 = pop.min %m1, %y : (!f32, !f32) -> !f32
  %c = pop.cast %n : !si32 to !f32
  %r = pop.round %c : !f32 to !f32
  %vm = pop.max %v, %v : (!ui32x4, !ui32x4) -> !ui32x4
  %vf = pop.cast %vm : !ui32x4 to !f32x4
  %hr = pop.round %hb : !bf16 to !bf16
  %rl = builtin.unrealized_conversion_cast %r : !f32 to f32
  %ml = builtin.unrealized_conversion_cast %m2 : !f32 to f32
  %sum = llvm.fadd %rl, %ml : f32
  llvm.store %sum, %p : f32, !llvm.ptr<1>
  %vfl = builtin.unrealized_conversion_cast %vf : !f32x4 to vector<4xf32>
  llvm.store %vfl, %p : vector<4xf32>, !llvm.ptr<1>
  %hrl = builtin.unrealized_conversion_cast %hr : !bf16 to bf16
  llvm.store %hrl, %p : bf16, !llvm.ptr<1>
  llvm.return
}
