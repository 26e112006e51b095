// What the Metal intrinsic-call pattern refuses. Names that do not begin
// "llvm.air." are not AIR calls (five characters are not dropped blindly);
// malformed simdgroup-matrix calls are errors. Patterns run without rollback:
// a pattern that built field extractions before failing would be fatal.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false})' | FileCheck %s

// CHECK-LABEL: llvm.func @not_air(
// CHECK-NEXT: pop.call_llvm_intrinsic "xxxxxair.foo"
// CHECK-NEXT: pop.call_llvm_intrinsic "llvm.foo"
// CHECK-NEXT: pop.call_llvm_intrinsic "air.wg.barrier"
// CHECK-NOT: llvm.call
llvm.func @not_air(%i: i32) {
  %0 = pop.call_llvm_intrinsic "xxxxxair.foo"(%i) : (i32) -> i32
  %1 = pop.call_llvm_intrinsic "llvm.foo"(%i) : (i32) -> i32
  pop.call_llvm_intrinsic "air.wg.barrier"() : () -> ()
  llvm.return
}

// -----

!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>
!mma8 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!f16x64>, #plix.type<!f32x64>]>>

llvm.func @unknown(%m: !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)>) {
  %s = builtin.unrealized_conversion_cast %m : !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)> to !mma8
  // expected-error @below {{unknown 'simdgroup_matrix' intrinsic}}
  // expected-error @below {{failed to legalize operation 'pop.call_llvm_intrinsic' that was explicitly marked illegal}}
  %0 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_4x4_multiply"(%s) : (!mma8) -> !f32x64
  llvm.return
}

// -----

!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>
!mma8 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!f16x64>, #plix.type<!f32x64>]>>

// Three fields for a 16x16 operation.
llvm.func @sixteen_with_three(%m: !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)>) {
  %s = builtin.unrealized_conversion_cast %m : !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)> to !mma8
  // expected-error @below {{expected expanded operands: A, transpose_a, B, transpose_b, C}}
  // expected-error @below {{failed to legalize operation 'pop.call_llvm_intrinsic' that was explicitly marked illegal}}
  %0 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_16x16_multiply_accumulate"(%s) : (!mma8) -> !f32x64
  llvm.return
}

// -----

!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!mma16 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!bool>, #plix.type<!f16x64>, #plix.type<!bool>, #plix.type<!f32x64>]>>

// Five fields for an 8x8 operation: the check comes before any extraction.
llvm.func @eight_with_five(%m: !llvm.struct<(vector<64xf16>, i1, vector<64xf16>, i1, vector<64xf32>)>) {
  %s = builtin.unrealized_conversion_cast %m : !llvm.struct<(vector<64xf16>, i1, vector<64xf16>, i1, vector<64xf32>)> to !mma16
  // expected-error @below {{expected expanded operands: A, B, C}}
  // expected-error @below {{failed to legalize operation 'pop.call_llvm_intrinsic' that was explicitly marked illegal}}
  %0 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_8x8_multiply_accumulate"(%s) : (!mma16) -> !f32x64
  llvm.return
}

// -----

!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>
!mma8 = !plix.struct<#plix.params<[#plix.type<!f16x64>, #plix.type<!f16x64>, #plix.type<!f32x64>]>>

llvm.func @no_result(%m: !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)>) {
  %s = builtin.unrealized_conversion_cast %m : !llvm.struct<(vector<64xf16>, vector<64xf16>, vector<64xf32>)> to !mma8
  // expected-error @below {{expected result type}}
  // expected-error @below {{failed to legalize operation 'pop.call_llvm_intrinsic' that was explicitly marked illegal}}
  pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_8x8_multiply_accumulate"(%s) : (!mma8) -> ()
  llvm.return
}

// -----

!f16x64 = !plix.simd<64 : index, #plix.dtype<f16>>
!f32x64 = !plix.simd<64 : index, #plix.dtype<f32>>

// Three loose operands: right in number once flattened, but not one struct.
llvm.func @loose(%a: vector<64xf16>, %c: vector<64xf32>) {
  %x = builtin.unrealized_conversion_cast %a : vector<64xf16> to !f16x64
  %y = builtin.unrealized_conversion_cast %c : vector<64xf32> to !f32x64
  // expected-error @below {{expected single struct operand}}
  // expected-error @below {{failed to legalize operation 'pop.call_llvm_intrinsic' that was explicitly marked illegal}}
  %0 = pop.call_llvm_intrinsic "llvm.air.simdgroup_matrix_8x8_multiply_accumulate"(%x, %x, %y) : (!f16x64, !f16x64, !f32x64) -> !f32x64
  llvm.return
}
