// The stand-in of the compiler's dialects prints what it parses, and reads
// what it prints.
// RUN: xelrt-pop-opt %s | xelrt-pop-opt | FileCheck %s

// CHECK-LABEL: llvm.func @attributes()
// CHECK-SAME: i = !plix.param<#plix.upcast<#plix.extension<#plix.dtype<bf16>>>>
// CHECK-SAME: p = !plix.ptr<!plix.simd<1 : index, #plix.dtype<ui8>>, 3 : index, flagged>
// CHECK-SAME: q = #pop.array<[]>
// CHECK-SAME: r = #pop.int<128, 340282366920938463463374607431768211455, si128>
// CHECK-SAME: s = !plix.struct<#plix.params<[#plix.type<i32> : i32, #plix.sugar<2, #plix.dtype<ui8>>]>, flagged>
// CHECK-SAME: u = #q.primitive_array<"0100", tensor<2xi8>>
// CHECK-SAME: v = #qdi.struct_type<name = "half2", elements = [#qdi.member_type<name = "x", baseType = #qdi.basic_type<name = "half", sizeInBits = 16, alignInBits = 16, encoding = 4>>]>
// CHECK-SAME: w = #q.memory_space<[2:0, 3:7]>
// CHECK-SAME: y = #pop.array<[1 : i64, #pop.int<8, 255, ui8>]>
// CHECK-SAME: z = #qdi.compile_unit<sourceLanguage = 12, file = "k.py", producer = "plix", isOptimized = true, emissionKind = 1, nameTableKind = 0>
llvm.func @attributes() attributes {
  i = !plix.param<#plix.upcast<#plix.extension<#plix.dtype<bf16>>>>,
  p = !plix.ptr<!plix.simd<1 : index, #plix.dtype<ui8>>, 3 : index, flagged>,
  q = #pop.array<[]>,
  r = #pop.int<128, -1, si128>,
  s = !plix.struct<#plix.params<[#plix.type<i32>, #plix.sugar<2, #plix.dtype<ui8>>]>, flagged>,
  u = #q.primitive_array<"0100", tensor<2xi8>>,
  v = #qdi.struct_type<name = "half2", elements = [#qdi.member_type<name = "x", baseType = #qdi.basic_type<name = "half", sizeInBits = 16, alignInBits = 16, encoding = 4>>]>,
  w = #q.memory_space<[2:0, 3:7]>,
  y = #pop.array<[1 : i64, #pop.int<8, -1, ui8>]>,
  z = #qdi.compile_unit<sourceLanguage = 12, file = "k.py", producer = "plix", isOptimized = true, emissionKind = 1, nameTableKind = 0>
}
