// A POP module for a host triple goes through the host lowering unchanged
// (its patterns add nothing and it verifies every operation); the kernel
// marker is consumed, and the result reads back as it was written.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=x86_64-unknown-linux-gnu print-lowering})' 2>&1 | FileCheck %s
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=x86_64-unknown-linux-gnu allow-pattern-rollback=false})' | xelrt-pop-opt | FileCheck %s --check-prefix=ROUNDTRIP

!f32x4 = !plix.simd<4 : index, #plix.dtype<f32>>
!f16x4 = !plix.simd<4 : index, #plix.dtype<f16>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!ptr = !plix.ptr<!plix.simd<1 : index, #plix.dtype<f32>>, 1 : index>

// CHECK: lowering: host
// CHECK-LABEL: llvm.func @kernel(
// CHECK-NOT: plix.kernel
// CHECK: pop.cast %{{.*}} {approximate} : !plix.simd<4 : index, #plix.dtype<f32>> to !plix.simd<4 : index, #plix.dtype<f16>>
// CHECK: pop.abs
// CHECK: pop.round
// CHECK: pop.min
// CHECK: pop.max
// CHECK: pop.call_llvm_intrinsic "llvm.air.simd_sum"
// CHECK: pop.atomic.rmw {{.*}} {kind = 1 : i32, ordering = 0 : i32}
// CHECK: pop.atomic.cmpxchg {{.*}} weak
// CHECK: pop.aligned_alloc
// CHECK: pop.aligned_free
// ROUNDTRIP-LABEL: llvm.func @kernel(
// ROUNDTRIP: pop.cast
// ROUNDTRIP: pop.aligned_free
llvm.func @kernel(%pa: !llvm.ptr<1>, %aa: vector<4xf32>, %ba: vector<4xi32>, %n: i64) attributes {plix.kernel} {
  %p = builtin.unrealized_conversion_cast %pa : !llvm.ptr<1> to !ptr
  %a = builtin.unrealized_conversion_cast %aa : vector<4xf32> to !f32x4
  %b = builtin.unrealized_conversion_cast %ba : vector<4xi32> to !si32x4
  %0 = pop.cast %a {approximate} : !f32x4 to !f16x4
  %1 = pop.abs %a : !f32x4 to !f32x4
  %2 = pop.round %a : !f32x4 to !f32x4
  %3 = pop.min %a, %1 : (!f32x4, !f32x4) -> !f32x4
  %4 = pop.max %a, %2 : (!f32x4, !f32x4) -> !f32x4
  %5 = pop.call_llvm_intrinsic "llvm.air.simd_sum"(%b) : (!si32x4) -> !si32x4
  %6 = pop.atomic.rmw %p, %a {kind = 1 : i32, ordering = 0 : i32} : (!ptr, !f32x4) -> !f32x4
  %7 = pop.atomic.cmpxchg %p, %a, %3 {success_ordering = 0 : i32, failure_ordering = 0 : i32, weak} : (!ptr, !f32x4, !f32x4) -> !f32x4
  %8 = pop.aligned_alloc %n {alignment = 64 : i64} : i64 to !ptr
  pop.aligned_free %8 : !ptr
  llvm.return
}
