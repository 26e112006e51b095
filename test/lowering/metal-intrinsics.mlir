// Calls of "llvm.air." intrinsics become calls of the AIR function without
// "llvm.": barriers without suffixes and convergent, other names with the
// operand types' suffixes, textures with the suffix of their value type,
// simdgroup matrices with the classes and types of their matrices. PLIX
// struct operands are passed as their fields. The module verifies and
// translates.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false},reconcile-unrealized-casts)' -o %t.mlir
// RUN: FileCheck %s < %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: opt -passes=verify -disable-output %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>
!fields = !plix.struct<#plix.params<[#plix.type<!f32>, #plix.type<!si32>, #plix.type<!f32x4>]>>
!mma16 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!bool>, #plix.type<!f16x64>, #plix.type<!bool>, #plix.type<!f32x64>]>>
!mma8 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!f16x64>, #plix.type<!f32x64>]>>

// CHECK-DAG: llvm.func @air.wg.barrier(i32, i32) attributes {convergent}
// CHECK-DAG: llvm.func @air.simdgroup.barrier(i32, i32) attributes {convergent}
// CHECK-DAG: llvm.func @air.fast_sin.f32(f32) -> f32
// CHECK-DAG: llvm.func @air.mix.f32.i32.v4f32(f32, i32, vector<4xf32>) -> f32
// CHECK-DAG: llvm.func @air.write_texture_2d.v4f32(!llvm.ptr<1>, vector<2xi32>, vector<4xf32>)
// CHECK-DAG: llvm.func @air.write_texture_1d(!llvm.ptr<1>, i32)
// CHECK-DAG: llvm.func @air.read_texture_2d.v4f32(!llvm.ptr<1>, vector<2xi32>) -> !llvm.struct<(vector<4xf32>, i8)>
// CHECK-DAG: llvm.func @air.sample_texture_2d(!llvm.ptr<1>, vector<2xi32>) -> !llvm.struct<()>
// CHECK-DAG: llvm.func @air.simdgroup_matrix_16x16_multiply_accumulate.f.f.v64f32.v64f16.v64f16.v64f32(vector<64xf16>, i1, vector<64xf16>, i1, vector<64xf32>) -> vector<64xf32>
// CHECK-DAG: llvm.func @air.simdgroup_matrix_8x8_multiply_accumulate.f.f.v64f32.v64f16.v64f16.v64f32(vector<64xf16>, vector<64xf16>, vector<64xf32>) -> vector<64xf32>

// CHECK-LABEL: llvm.func @calls(
// CHECK: llvm.call @air.wg.barrier(%{{.*}}, %{{.*}}) : (i32, i32) -> ()
// CHECK: llvm.call @air.simdgroup.barrier(
// CHECK: llvm.call @air.fast_sin.f32(
// CHECK: %[[F0:.*]] = llvm.extractvalue %[[S:.*]][0] : !llvm.struct<(f32, i32, vector<4xf32>)>
// CHECK: %[[F1:.*]] = llvm.extractvalue %[[S]][1]
// CHECK: %[[F2:.*]] = llvm.extractvalue %[[S]][2]
// CHECK: llvm.call @air.mix.f32.i32.v4f32(%[[F0]], %[[F1]], %[[F2]])
// CHECK: llvm.call @air.write_texture_2d.v4f32(
// CHECK: llvm.call @air.write_texture_1d(
// CHECK: llvm.call @air.read_texture_2d.v4f32(
// CHECK: llvm.call @air.sample_texture_2d(
// CHECK: llvm.call @air.simdgroup_matrix_16x16_multiply_accumulate.f.f.v64f32.v64f16.v64f16.v64f32(
// CHECK: llvm.call @air.simdgroup_matrix_8x8_multiply_accumulate.f.f.v64f32.v64f16.v64f16.v64f32(

// IR-DAG: declare void @air.wg.barrier(i32, i32) #[[CONVERGENT:[0-9]+]]
// IR-DAG: attributes #[[CONVERGENT]] = { convergent }
llvm.func @calls(%i: i32, %f: f32, %s: !llvm.struct<(f32, i32, vector<4xf32>)>, %t: !llvm.ptr<1>, %c: vector<2xi32>, %v: vector<4xf32>, %m16: !llvm.struct<(vector<64xf16>, i1, vector<64xf16>, i1, vector<64xf32>)>, %m8: !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)>) {
  %fx = builtin.unrealized_conversion_cast %f : f32 to !f32
  %fields = builtin.unrealized_conversion_cast %s : !llvm.struct<(f32, i32, vector<4xf32>)> to !fields
  %mma16 = builtin.unrealized_conversion_cast %m16 : !llvm.struct<(vector<64xf16>, i1, vector<64xf16>, i1, vector<64xf32>)> to !mma16
  %mma8 = builtin.unrealized_conversion_cast %m8 : !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)> to !mma8
  pop.call_llvm_intrinsic "llvm.air.wg.barrier"(%i, %i) : (i32, i32) -> ()
  pop.call_llvm_intrinsic "llvm.air.simdgroup.barrier"(%i, %i) : (i32, i32) -> ()
  %0 = pop.call_llvm_intrinsic "llvm.air.fast_sin"(%fx) : (!f32) -> !f32
  %1 = pop.call_llvm_intrinsic "llvm.air.mix"(%fields) : (!fields) -> !f32
  pop.call_llvm_intrinsic "llvm.air.write_texture_2d"(%t, %c, %v) : (!llvm.ptr<1>, vector<2xi32>, vector<4xf32>) -> ()
  pop.call_llvm_intrinsic "llvm.air.write_texture_1d"(%t, %i) : (!llvm.ptr<1>, i32) -> ()
  %2 = pop.call_llvm_intrinsic "llvm.air.read_texture_2d"(%t, %c) : (!llvm.ptr<1>, vector<2xi32>) -> !llvm.struct<(vector<4xf32>, i8)>
  %3 = pop.call_llvm_intrinsic "llvm.air.sample_texture_2d"(%t, %c) : (!llvm.ptr<1>, vector<2xi32>) -> !llvm.struct<()>
  %4 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_16x16_multiply_accumulate"(%mma16) : (!mma16) -> !f32x64
  %5 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_8x8_multiply_accumulate"(%mma8) : (!mma8) -> !f32x64
  llvm.return
}
