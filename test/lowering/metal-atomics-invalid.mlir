// Every rejection of the Metal atomic patterns is one error on the
// operation, checked in order: type (scalar 32 bits), then the kind (no
// nand), the orderings (relaxed only; compare-exchange weak only), the address
// space (global or local). Nothing is built for a rejected atomic.
// RUN: xelrt-pop-opt %s -split-input-file -verify-diagnostics --pass-pipeline='builtin.module(xelrt-lower-pop{triple=air64-apple-macosx15.0.0 allow-pattern-rollback=false})'

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @wide_add(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si64
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !si64) -> !si64
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @wide_nand_seq_cst(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si64
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 4 : i32, ordering = 6 : i32} : (!global, !si64) -> !si64
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @half(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !f16
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !f16) -> !f16
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @bool(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !bool
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 0 : i32, ordering = 0 : i32} : (!global, !bool) -> !bool
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @index_64(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !index
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !index) -> !index
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @vector(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32x4
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!global, !si32x4) -> !si32x4
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @nand(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{atomic operation nand is not supported on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 4 : i32, ordering = 0 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @nand_seq_cst(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{atomic operation nand is not supported on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 4 : i32, ordering = 6 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @acquire(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `acquire` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 3 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @release(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `release` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 4 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @acquire_release(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `acquire_release` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 5 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @seq_cst(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `seq_cst` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 6 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @beyond_seq_cst(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `seq_cst` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 7 : i32} : (!global, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @constant_space(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !constant
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Atomic operation is only supported for local (3) and global (1) address spaces on Apple GPU, but got address space '2'}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!constant, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @private_space_acquire(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !private
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `acquire` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 3 : i32} : (!private, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @private_space(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !private
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Atomic operation is only supported for local (3) and global (1) address spaces on Apple GPU, but got address space '5'}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.rmw' that was explicitly marked illegal}}
  %0 = pop.atomic.rmw %ptr, %x {kind = 1 : i32, ordering = 0 : i32} : (!private, !si32) -> !si32
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @strong(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU only supports `weak` compare-exchange; AIR exposes no strong compare-exchange primitive}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.cmpxchg' that was explicitly marked illegal}}
  %0 = pop.atomic.cmpxchg %ptr, %x, %x {success_ordering = 3 : i32, failure_ordering = 3 : i32} : (!global, !si32, !si32) -> !pair
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @strong_wide(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si64
  // expected-error @below {{Atomic operation is not supported for this type on Apple GPU}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.cmpxchg' that was explicitly marked illegal}}
  %0 = pop.atomic.cmpxchg %ptr, %x, %x {success_ordering = 0 : i32, failure_ordering = 0 : i32} : (!global, !si64, !si64) -> !pair64
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @weak_failure_seq_cst(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `seq_cst` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.cmpxchg' that was explicitly marked illegal}}
  %0 = pop.atomic.cmpxchg %ptr, %x, %x {success_ordering = 0 : i32, failure_ordering = 6 : i32, weak} : (!global, !si32, !si32) -> !pair
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @weak_success_release(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !global
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Apple GPU does not support `release` atomic ordering}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.cmpxchg' that was explicitly marked illegal}}
  %0 = pop.atomic.cmpxchg %ptr, %x, %x {success_ordering = 4 : i32, failure_ordering = 6 : i32, weak} : (!global, !si32, !si32) -> !pair
  llvm.return
}

// -----

!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
!si64 = !plix.simd<1 : index, #plix.dtype<si64>>
!f16 = !plix.simd<1 : index, #plix.dtype<f16>>
!bool = !plix.simd<1 : index, #plix.dtype<bool>>
!index = !plix.simd<1 : index, #plix.dtype<index>>
!si32x4 = !plix.simd<4 : index, #plix.dtype<si32>>
!f32 = !plix.simd<1 : index, #plix.dtype<f32>>
!global = !plix.ptr<!si32, 1 : index>
!constant = !plix.ptr<!si32, 2 : index>
!private = !plix.ptr<!si32, 5 : index>
!pair = !plix.struct<#plix.params<[#plix.type<!si32>, #plix.type<!bool>]>>
!pair64 = !plix.struct<#plix.params<[#plix.type<!si64>, #plix.type<!bool>]>>

llvm.func @weak_constant_space(%p: !llvm.ptr<1>, %v: i64) {
  %ptr = builtin.unrealized_conversion_cast %p : !llvm.ptr<1> to !constant
  %x = builtin.unrealized_conversion_cast %v : i64 to !si32
  // expected-error @below {{Atomic operation is only supported for local (3) and global (1) address spaces on Apple GPU, but got address space '2'}}
  // expected-error @below {{failed to legalize operation 'pop.atomic.cmpxchg' that was explicitly marked illegal}}
  %0 = pop.atomic.cmpxchg %ptr, %x, %x {success_ordering = 0 : i32, failure_ordering = 0 : i32, weak} : (!constant, !si32, !si32) -> !pair
  llvm.return
}
