// Atomics on Apple GPUs become AIR calls with ordering 0, scope 2 (1 for a
// local compare-exchange) and flag true. Generic pointers are cast to global
// memory, so one declaration serves address spaces 0 and 1; a float
// compare-exchange compares bits; its stack slot is allocated once, in the
// entry block, even inside a loop. The module verifies and translates.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 pointer-width=32 allow-pattern-rollback=false},reconcile-unrealized-casts)' -o %t.mlir
// RUN: FileCheck %s --check-prefix=MLIR < %t.mlir
// RUN: mlir-translate --mlir-to-llvmir %t.mlir -o %t.ll
// RUN: opt -passes=verify -disable-output %t.ll
// RUN: FileCheck %s --check-prefix=IR < %t.ll
// RUN: grep -c '^declare i32 @air.atomic.global.add.s.i32(' %t.ll | FileCheck %s --check-prefix=ONE
// RUN: grep -c 'alloca' %t.ll | FileCheck %s --check-prefix=TWO
// A 32-bit data layout gives index atomics too.
// RUN: xelrt-pop-opt %s --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 data-layout=e-p:32:32 allow-pattern-rollback=false},reconcile-unrealized-casts)' | FileCheck %s --check-prefix=LAYOUT

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!ui32 = !plix.simd<1 : index, #plix.dtype<ui32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!global = !plix.ptr<!si32, 1 : index>
!generic = !plix.ptr<!si32, 0 : index>
!untyped = !plix.ptr<!si32, #plix.dtype<f32>>
!localf = !plix.ptr<!f32, 3 : index>
!globalu = !plix.ptr<!ui32, 1 : index>
!globalx = !plix.ptr<!index, 1 : index>
!pairf = !plix.struct<#plix.params<[#plix.type<!f32>, #plix.type<!bool>]>>
!pairi = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>

// ONE: {{^1$}}
// One slot per compare-exchange.
// TWO: {{^2$}}

// MLIR-DAG: llvm.func @air.atomic.global.add.s.i32(!llvm.ptr<1>, i32, i32, i32, i1) -> i32
// MLIR-DAG: llvm.func @air.atomic.local.xchg.f32(!llvm.ptr<3>, f32, i32, i32, i1) -> f32
// MLIR-DAG: llvm.func @air.atomic.global.min.u.i32(
// MLIR-DAG: llvm.func @air.atomic.global.cmpxchg.weak.i32(!llvm.ptr<1>, !llvm.ptr, i32, i32, i32, i32, i1) -> i32
// MLIR-DAG: llvm.func @air.atomic.local.cmpxchg.weak.f32(!llvm.ptr<3>, !llvm.ptr, f32, i32, i32, i32, i1) -> f32

// IR-LABEL: define void @rmw(
// IR: call i32 @air.atomic.global.add.s.i32(ptr addrspace(1) %0, i32 %3, i32 0, i32 2, i1 true)
// IR: %[[CAST:.*]] = addrspacecast ptr %1 to ptr addrspace(1)
// IR: call i32 @air.atomic.global.add.s.i32(ptr addrspace(1) %[[CAST]], i32 %3, i32 0, i32 2, i1 true)
// IR: call i32 @air.atomic.global.add.s.i32(ptr addrspace(1) %{{.*}}, i32 %3, i32 0, i32 2, i1 true)
// IR: call float @air.atomic.local.xchg.f32(ptr addrspace(3) %2, float %4, i32 0, i32 2, i1 true)
// IR: call i32 @air.atomic.global.sub.s.i32(
// IR: call i32 @air.atomic.global.and.s.i32(
// IR: call i32 @air.atomic.global.or.s.i32(
// IR: call i32 @air.atomic.global.xor.s.i32(
// IR: call i32 @air.atomic.global.max.s.i32(
// IR: call i32 @air.atomic.global.min.u.i32(
// IR: call i32 @air.atomic.global.add.s.i32(ptr addrspace(1) %{{.*}}, i32 %3, i32 0, i32 2, i1 true)
llvm.func @rmw(%p: !llvm.ptr<1>, %q: !llvm.ptr, %l: !llvm.ptr<3>, %i: i32, %f: f32) {
  %global = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %generic = builtin.unrealized_conversion_cast %q : !llvm.ptr to !generic
  %untyped = builtin.unrealized_conversion_cast %q : !llvm.ptr to !untyped
  %local = builtin.unrealized_conversion_cast %l : !llvm.ptr<3> to !localf
  %globalu = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !globalu
  %globalx = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !globalx
  %x = builtin.unrealized_conversion_cast %i : i32 to !si32
  %u = builtin.unrealized_conversion_cast %i : i32 to !ui32
  %ix = builtin.unrealized_conversion_cast %i : i32 to !index
  %y = builtin.unrealized_conversion_cast %f : f32 to !f32
  %0 = pop.atomic.rmw %global, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %1 = pop.atomic.rmw %generic, %x {kind = 1 : i32, ordering = 2 : i32} : (!generic, !si32) -> !si32
  // An address space that is not a known integer counts as generic.
  %2 = pop.atomic.rmw %untyped, %x {kind = 1 : i32, ordering = 1 : i32} : (!untyped, !si32) -> !si32
  %3 = pop.atomic.rmw %local, %y {kind = 0 : i32, ordering = 0 : i32} : (!localf, !f32) -> !f32
  %4 = pop.atomic.rmw %global, %x {kind = 2 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %5 = pop.atomic.rmw %global, %x {kind = 3 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %6 = pop.atomic.rmw %global, %x {kind = 5 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %7 = pop.atomic.rmw %global, %x {kind = 6 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %8 = pop.atomic.rmw %global, %x {kind = 7 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  %9 = pop.atomic.rmw %globalu, %u {kind = 8 : i32, ordering = 0 : i32} : (!globalu, !ui32) -> !ui32
  // Index counts as signed, and is 32 bits wide here.
  %11 = pop.atomic.rmw %globalx, %ix {kind = 1 : i32, ordering = 0 : i32} : (!globalx, !index) -> !index
  llvm.return
}

// LAYOUT-LABEL: llvm.func @rmw(
// LAYOUT-COUNT-4: llvm.call @air.atomic.global.add.s.i32(

// The slot sits in the entry block, before the loop.
// IR-LABEL: define void @cmpxchg(
// IR-DAG: %[[SLOT:.*]] = alloca float, i64 1
// IR-DAG: %[[ISLOT:.*]] = alloca i32, i64 1
// IR-NEXT: br label %[[LOOP:[0-9]+]]
// IR: [[LOOP]]:
// IR: store float %3, ptr %[[SLOT]]
// IR: %[[OLD:.*]] = call float @air.atomic.local.cmpxchg.weak.f32(ptr addrspace(3) %0, ptr %[[SLOT]], float %3, i32 0, i32 0, i32 1, i1 true)
// IR: %[[E:.*]] = bitcast float %3 to i32
// IR: %[[O:.*]] = bitcast float %[[OLD]] to i32
// IR: %[[EQ:.*]] = icmp eq i32 %[[E]], %[[O]]
// IR: %[[P:.*]] = insertvalue { float, i1 } undef, float %[[OLD]], 0
// IR: insertvalue { float, i1 } %[[P]], i1 %[[EQ]], 1
// IR: store i32 %2, ptr %[[ISLOT]]
// IR: %[[IOLD:.*]] = call i32 @air.atomic.global.cmpxchg.weak.i32(ptr addrspace(1) %1, ptr %[[ISLOT]], i32 %2, i32 0, i32 0, i32 2, i1 true)
// IR: icmp eq i32 %2, %[[IOLD]]
// IR: br label %[[LOOP]]
llvm.func @cmpxchg(%l: !llvm.ptr<3>, %p: !llvm.ptr<1>, %i: i32, %f: f32) {
  %local = builtin.unrealized_conversion_cast %l : !llvm.ptr<3> to !localf
  %global = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %i : i32 to !si32
  %y = builtin.unrealized_conversion_cast %f : f32 to !f32
  llvm.br ^loop
^loop:
  %0 = pop.atomic.cmpxchg %local, %y, %y {success_ordering = 0 : i32, failure_ordering = 2 : i32, weak} : (!localf, !f32, !f32) -> !pairf
  %1 = pop.atomic.cmpxchg %global, %x, %x {success_ordering = 1 : i32, failure_ordering = 0 : i32, weak} : (!global, !si32, !si32) -> !pairi
  llvm.br ^loop
}
