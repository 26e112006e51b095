// The stand-in of the compiler's dialects refuses malformed input with an
// error instead of building it.
// RUN: xelrt-pop-opt %s --split-input-file --verify-diagnostics > /dev/null

!ptr = !plix.ptr<!plix.simd<1 : index, #plix.dtype<si32>>, 1 : index>
!si32 = !plix.simd<1 : index, #plix.dtype<si32>>
llvm.func @rmw(%pa: !llvm.ptr<1>, %va: i32) {
  %p = builtin.unrealized_conversion_cast %pa : !llvm.ptr<1> to !ptr
  %v = builtin.unrealized_conversion_cast %va : i32 to !si32
  // expected-error @+1 {{kind must be 0 to 8, not 9}}
  %0 = pop.atomic.rmw %p, %v {kind = 9 : i32, ordering = 0 : i32} : (!ptr, !si32) -> !si32
  llvm.return
}

// -----

// expected-error @+1 {{unknown element type 'f17'}}
llvm.func @bad_dtype() attributes {x = #plix.dtype<f17>}

// -----

// expected-error @+1 {{expected one element or 4}}
llvm.func @short_elements() attributes {x = #q.elements<vector<4xf32>, "0000803F0000">}
