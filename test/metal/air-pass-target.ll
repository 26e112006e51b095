; The final triple follows the target features of the first function that
; has them; the data layout the module came with comes back, and the
; pass's scratch module flags are gone.
; RUN: sed -e 's/@FEATURES@//' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,NONE
; RUN: sed -e 's/@FEATURES@/"target-features"="+air2_8,+metal3_1"/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,AIR28
; RUN: sed -e 's/@FEATURES@/"target-features"="+air3"/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,AIR3
; RUN: sed -e 's/@FEATURES@/"target-features"="+metal4,+air2_7_9"/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,AIR279
; RUN: sed -e 's/@FEATURES@/"target-features"="+air1_9,+metalx"/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,AIR19
; An Apple arm64 triple is recorded and becomes AIR's; any other stays.
; RUN: sed -e 's/@FEATURES@//' -e 's/air64-apple-macosx15.0.0/aarch64-apple-darwin/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,NONE
; RUN: sed -e 's/@FEATURES@//' -e 's/air64-apple-macosx15.0.0/x86_64-unknown-linux-gnu/' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,OTHER
; A triple flag already there wins.
; RUN: sed -e 's/@FEATURES@//' -e 's/^;FLAG //' %s | %xelrt-plix-opt -passes=plix-metal-air | FileCheck %s --check-prefixes=COMMON,FLAG

target datalayout = "e-p:64:64:64-i32:32:32-i64:64:64-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

; COMMON: target datalayout = "e-p:64:64:64-i32:32:32-i64:64:64-n8:16:32"
; NONE:   target triple = "air64-apple-macosx15.0.0"
; AIR28:  target triple = "air64-apple-macosx26.0.0"
; AIR3:   target triple = "air64-apple-macosx26.0.0"
; AIR279: target triple = "air64-apple-macosx15.0.0"
; AIR19:  target triple = "air64-apple-macosx15.0.0"
; OTHER:  target triple = "x86_64-unknown-linux-gnu"
; FLAG:   target triple = "air64-apple-macosx14.2.0"

define void @first_without_features(ptr %p) {
  ret void
}

define void @k(ptr %p, float %x) #0 {
  %fr = freeze float 1.0
  %y = fadd float %x, %fr
  store float %y, ptr %p
  ret void
}

; A constant freeze gives the constant.
; COMMON-LABEL: define void @k(
; COMMON: fadd float %.loaded, 1.000000e+00

; COMMON-NOT: metal.air_data_layout
; COMMON-NOT: metal.air_target_triple
; COMMON: !air.language_version = !{![[LANG:[0-9]+]]}
; COMMON: !air.version = !{![[VERSION:[0-9]+]]}
; NONE:   ![[LANG]] = !{!"Metal", i32 3, i32 2, i32 0}
; NONE:   ![[VERSION]] = !{i32 2, i32 7, i32 0}
; AIR28:  ![[LANG]] = !{!"Metal", i32 3, i32 1, i32 0}
; AIR28:  ![[VERSION]] = !{i32 2, i32 8, i32 0}
; AIR3:   ![[LANG]] = !{!"Metal", i32 3, i32 2, i32 0}
; AIR3:   ![[VERSION]] = !{i32 3, i32 0, i32 0}
; AIR279: ![[LANG]] = !{!"Metal", i32 4, i32 0, i32 0}
; AIR279: ![[VERSION]] = !{i32 2, i32 7, i32 9}
; AIR19:  ![[LANG]] = !{!"Metal", i32 0, i32 0, i32 0}
; AIR19:  ![[VERSION]] = !{i32 1, i32 9, i32 0}

attributes #0 = { "metal.kernel" @FEATURES@ }

;FLAG !llvm.module.flags = !{!0}
;FLAG !0 = !{i32 1, !"metal.air_target_triple", !"air64-apple-macosx14.2.0"}
