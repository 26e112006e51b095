// What the Metal patterns refuse: a function already declared under the AIR
// name with a type the call cannot use is an error, not an invalid call; a
// type AIR has no name for leaves the operation to the generic lowering
// (here none, so the custom operation fails to legalize). Nothing is built.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false})'

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>

llvm.func @air.fmin.f32(f64, f64) -> f64

llvm.func @declared_otherwise(%a: f32) {
  %x = builtin.unrealized_conversion_cast %a : f32 to !f32
  // expected-error @below {{cannot call AIR function 'air.fmin.f32' of type '!llvm.func<f64 (f64, f64)>' as (f32, f32) -> f32}}
  // expected-error @below {{failed to legalize operation 'pop.min' that was explicitly marked illegal}}
  %0 = pop.min %x, %x : (!f32, !f32) -> !f32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>

llvm.func @air.max.s.i32(i32, i32)

llvm.func @declared_void(%a: i32) {
  %x = builtin.unrealized_conversion_cast %a : i32 to !si32
  // expected-error @below {{cannot call AIR function 'air.max.s.i32' of type '!llvm.func<void (i32, i32)>' as (i32, i32) -> i32}}
  // expected-error @below {{failed to legalize operation 'pop.max' that was explicitly marked illegal}}
  %0 = pop.max %x, %x : (!si32, !si32) -> !si32
  llvm.return
}

// -----

!address = !plix.simd<1 : index, #plix.dtype<address>>

// An address converts to an LLVM pointer, which has no AIR suffix.
llvm.func @address(%a: !llvm.ptr) {
  %x = builtin.unrealized_conversion_cast %a : !llvm.ptr to !address
  // expected-error @below {{failed to legalize operation 'pop.min' that was explicitly marked illegal}}
  %0 = pop.min %x, %x : (!address, !address) -> !address
  llvm.return
}

// -----

!f32 = !plix.simd<1 : index, #plix.dtype<f32>>

// A module nested in the one lowered has a symbol table of its own: the
// outer table cannot declare there.
module @outer {
  module @inner {
    llvm.func @nested(%a: f32) {
      %x = builtin.unrealized_conversion_cast %a : f32 to !f32
      // expected-error @below {{failed to legalize operation 'pop.min' that was explicitly marked illegal}}
      %0 = pop.min %x, %x : (!f32, !f32) -> !f32
      llvm.return
    }
  }
}
