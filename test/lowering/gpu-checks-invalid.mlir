// GPU lowerings refuse heap allocation and release and memory a GPU cannot
// use, with the error on the operation.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=amdgcn-amd-amdhsa cpu=gfx942})'
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=nvptx64-nvidia-cuda cpu=sm_90a})'

!ptr = !plix.ptr<!plix.simd<1 : index, #plix.dtype<f32>>, 1 : index>

llvm.func @heap(%n: i64) {
  // expected-error @below {{heap allocation is not supported on GPU}}
  %p = pop.aligned_alloc %n {alignment = 64 : i64} : i64 to !ptr
  // expected-error @below {{heap deallocation is not supported on GPU}}
  pop.aligned_free %p : !ptr
  llvm.return
}

// -----

// Kinds 1, 2 and 3 with a value pass; kind 0, 4 and kind 3 with value 0 fail,
// nested at any depth. A memory space only in a result type is not read.
llvm.func @spaces() {
  %0 = llvm.mlir.constant(0 : i32) {space = #q.memory_space<[1:0, 2:0, 3:5]>} : i32
  // expected-error @below {{heap allocation is not supported on GPU}}
  %1 = llvm.mlir.constant(0 : i32) {space = #q.memory_space<[1:0, 0:0]>} : i32
  // expected-error @below {{heap allocation is not supported on GPU}}
  %2 = llvm.mlir.constant(0 : i32) {nested = [{deeper = #q.memory_space<[3:0]>}]} : i32
  // expected-error @below {{heap allocation is not supported on GPU}}
  %3 = llvm.mlir.constant(0 : i32) {space = #q.memory_space<[4:1]>} : i32
  %4 = builtin.unrealized_conversion_cast %0 : i32 to !plix.struct<#q.memory_space<[0:0]>>
  llvm.return
}
