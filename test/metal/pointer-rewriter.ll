; Every pointer use gets a value of its own; "arg_eltypes" is gone afterwards.
; RUN: %xelrt-plix-opt -passes=plix-pointer-rewriter %s | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

@g = global [4 x i32] zeroinitializer

; A load through an alloca reads a bitcast (before the load) of a bitcast
; (after the alloca); an alloca with lifetime markers gets none after it.
; Constant expressions and aggregates become instructions.
; A pointer parameter's uses go through a bitcast of its own at the entry.
; CHECK-LABEL: define i32 @memory(ptr %out)
; CHECK-NEXT:    [[OUT_ARG:%.*]] = bitcast ptr %out to ptr
; CHECK-NEXT:    %slot = alloca i32
; CHECK-NEXT:    [[SLOT:%.*]] = bitcast ptr %slot to ptr
; CHECK-NEXT:    %marked = alloca i32
; CHECK-NEXT:    call void @llvm.lifetime.start.p0(ptr %marked)
; CHECK-NEXT:    [[STORE_AT:%.*]] = bitcast ptr [[SLOT]] to ptr
; CHECK-NEXT:    store i32 1, ptr [[STORE_AT]]
; CHECK-NEXT:    [[LOAD_AT:%.*]] = bitcast ptr [[SLOT]] to ptr
; CHECK-NEXT:    %v = load i32, ptr [[LOAD_AT]]
; CHECK-NEXT:    [[G:%.*]] = bitcast ptr @g to ptr
; CHECK-NEXT:    [[BASE:%.*]] = bitcast ptr [[G]] to ptr
; CHECK-NEXT:    [[GEP:%.*]] = getelementptr i8, ptr [[BASE]], i64 4
; CHECK-NEXT:    [[GEP_RESULT:%.*]] = bitcast ptr [[GEP]] to ptr
; CHECK-NEXT:    [[W_AT:%.*]] = bitcast ptr [[GEP_RESULT]] to ptr
; CHECK-NEXT:    %w = load i32, ptr [[W_AT]]
; CHECK-NEXT:    [[G2:%.*]] = bitcast ptr @g to ptr
; CHECK-NEXT:    [[AGG0:%.*]] = insertvalue { ptr, i32 } undef, ptr [[G2]], 0
; CHECK-NEXT:    [[AGG1:%.*]] = insertvalue { ptr, i32 } [[AGG0]], i32 1, 1
; CHECK-NEXT:    [[OUT:%.*]] = bitcast ptr [[OUT_ARG]] to ptr
; CHECK-NEXT:    store { ptr, i32 } [[AGG1]], ptr [[OUT]]
; CHECK-NEXT:    call void @llvm.lifetime.end.p0(ptr %marked)
define i32 @memory(ptr %out) {
  %slot = alloca i32
  %marked = alloca i32
  call void @llvm.lifetime.start.p0(ptr %marked)
  store i32 1, ptr %slot
  %v = load i32, ptr %slot
  %w = load i32, ptr getelementptr (i8, ptr @g, i64 4)
  store { ptr, i32 } { ptr @g, i32 1 }, ptr %out
  call void @llvm.lifetime.end.p0(ptr %marked)
  ret i32 %v
}

; A PHI node that names one predecessor twice gets one value for both
; entries, computed at the end of that predecessor.
; CHECK-LABEL: define ptr @phi(i32 %which)
; CHECK:         [[P:%.*]] = getelementptr i8, ptr {{%.*}}, i64 8
; CHECK-NEXT:    [[PC:%.*]] = bitcast ptr [[P]] to ptr
; CHECK-NEXT:    switch i32 %which
; CHECK:       other:
; CHECK-NEXT:    [[O:%.*]] = bitcast ptr @g to ptr
; CHECK-NEXT:    br label %join
; CHECK:         %p = phi ptr [ [[PC]], %entry ], [ [[PC]], %entry ], [ [[O]], %other ]
define ptr @phi(i32 %which) {
entry:
  switch i32 %which, label %join [ i32 0, label %join
                                   i32 1, label %other ]
other:
  br label %join
join:
  %p = phi ptr [ getelementptr (i8, ptr @g, i64 8), %entry ], [ getelementptr (i8, ptr @g, i64 8), %entry ], [ @g, %other ]
  ret ptr %p
}

; Vector constants of pointers are rebuilt element by element.
; CHECK-LABEL: define <2 x ptr> @vector(i1 %c)
; CHECK-NEXT:    [[E:%.*]] = bitcast ptr @g to ptr
; CHECK-NEXT:    [[V0:%.*]] = insertelement <2 x ptr> undef, ptr [[E]], i64 0
; CHECK-NEXT:    [[V1:%.*]] = insertelement <2 x ptr> [[V0]], ptr null, i64 1
; CHECK-NEXT:    %v = select i1 %c, <2 x ptr> [[V1]], <2 x ptr> zeroinitializer
define <2 x ptr> @vector(i1 %c) {
  %v = select i1 %c, <2 x ptr> <ptr @g, ptr null>, <2 x ptr> zeroinitializer
  ret <2 x ptr> %v
}

; Arguments that a typed signature types get a bitcast of their own, and so
; do the pointer arguments of calls to definitions, whose parameters are
; typed from their uses; a swifterror argument is left alone.
; CHECK-LABEL: define void @calls(ptr %a, ptr swifterror %e)
; CHECK-NEXT:    [[A_ARG:%.*]] = bitcast ptr %a to ptr
; CHECK-NEXT:    [[A:%.*]] = bitcast ptr [[A_ARG]] to ptr
; CHECK-NEXT:    call void @read(ptr [[A]], i32 1)
; CHECK-NEXT:    [[A2:%.*]] = bitcast ptr [[A_ARG]] to ptr
; CHECK-NEXT:    call void @defined(ptr [[A2]], ptr swifterror %e)
; CHECK-NEXT:    call void @external(ptr [[A_ARG]])
define void @calls(ptr %a, ptr swifterror %e) {
  call void @read(ptr %a, i32 1)
  call void @defined(ptr %a, ptr swifterror %e)
  call void @external(ptr %a)
  ret void
}

; CHECK-LABEL: define internal void @defined(ptr %p, ptr swifterror %e)
; CHECK-NEXT:    [[P:%.*]] = bitcast ptr %p to ptr
; CHECK-NEXT:    [[AT:%.*]] = bitcast ptr [[P]] to ptr
; CHECK-NEXT:    store i8 0, ptr [[AT]]
; CHECK-NEXT:    ret void
define internal void @defined(ptr %p, ptr swifterror %e) {
  store i8 0, ptr %p
  ret void
}

; A swifterror value may only be loaded, stored or passed on: it gets no
; bitcast, as an argument or as an alloca.
; CHECK-LABEL: define void @swift(ptr swifterror %e)
; CHECK-NEXT:    %slot = alloca swifterror ptr
; CHECK-NEXT:    %v = load ptr, ptr %e
; CHECK-NEXT:    store ptr %v, ptr %slot
; CHECK-NEXT:    store ptr null, ptr %e
define void @swift(ptr swifterror %e) {
  %slot = alloca swifterror ptr
  %v = load ptr, ptr %e
  store ptr %v, ptr %slot
  store ptr null, ptr %e
  ret void
}

declare void @external(ptr)

; CHECK: declare void @read(ptr, i32){{$}}
; CHECK-NOT: arg_eltypes
declare !arg_eltypes !0 void @read(ptr, i32)
!0 = !{i32 0, i8 0}
