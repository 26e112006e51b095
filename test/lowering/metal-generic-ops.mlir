// "pop.abs" is not the Metal target's: no Metal pattern lowers it and it is
// left for the compiler's generic lowering. Its presence changes nothing for
// the rest: the claimed minimum of its result becomes an AIR call and the
// kernel is still marked, its work-group size translated.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false})' | FileCheck %s

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>

// CHECK: llvm.func @air.fmin.f32(f32, f32) -> f32
// CHECK-LABEL: llvm.func @kernel(
// CHECK-SAME: passthrough = {{\[}}["air.max_work_group_size", "128"], ["metal.kernel", "true"]]
// CHECK-NOT: plix.kernel
// CHECK: %[[ABS:.*]] = pop.abs %{{.*}} : !plix.simd<1 : index, #plix.dtype<f32>> to !plix.simd<1 : index, #plix.dtype<f32>>
// CHECK: %[[CAST:.*]] = builtin.unrealized_conversion_cast %[[ABS]] : !plix.simd<1 : index, #plix.dtype<f32>> to f32
// CHECK: llvm.call @air.fmin.f32(%[[CAST]], %arg0)
// CHECK-NOT: pop.min
llvm.func @kernel(%a: f32, %p: !llvm.ptr<1>) attributes {plix.kernel, pop.air.max_work_group_size = 128 : i64} {
  %x = builtin.unrealized_conversion_cast %a : f32 to !f32
  %abs = pop.abs %x : !f32 to !f32
  %m = pop.min %abs, %x : (!f32, !f32) -> !f32
  %ml = builtin.unrealized_conversion_cast %m : !f32 to f32
  llvm.store %ml, %p : f32, !llvm.ptr<1>
  llvm.return
}
