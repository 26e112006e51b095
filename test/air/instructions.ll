; Instruction records and their abbreviations, as LLVM 22's bitcode analyser
; reads them: the abbreviation ids of the block-info block where a record
; may use one, none where AIR writes records without (branches, fcmp,
; forward references), and never the ids AIR leaves out (6, 7, 14, 15, 19,
; and the debug ones 20 and 21).
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s --check-prefix=NEVER
; RUN: llvm-dis-22 %t.air -o - | FileCheck %s --check-prefix=IR

; NEVER-NOT: <INST_{{[A-Z0-9_]+}} abbrevid={{6|7|14|15|19|20|21}}
; NEVER-NOT: <INST_BR abbrevid
; NEVER-NOT: DEBUG_LOC

; IR: %u = uitofp i32 %a to float
; IR: %c = icmp ult i32 %t, %a
; IR: %fc = fcmp olt double %sum

; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <DECLAREBLOCKS op0=1/>
; CHECK:      <INST_BINOP abbrevid=9 op0=10 op1=9 op2=0 op3=2/>
; CHECK-NEXT: <INST_BINOP abbrevid=8 op0=1 op1=7 op2=1/>
; CHECK-NEXT: <INST_BINOP abbrevid=9 op0=1 op1=11 op2=2 op3=3/>
; CHECK-NEXT: <INST_BINOP abbrevid=9 op0=1 op1=8 op2=4 op3=1/>
; CHECK-NEXT: <INST_BINOP abbrevid=9 op0=1 op1=8 op2=11 op3=1/>
; CHECK-NEXT: <INST_BINOP abbrevid=8 op0=1 op1=8 op2=7/>
; Every fast-math flag: bits 1 to 7.
; CHECK-NEXT: <INST_BINOP abbrevid=9 op0=14 op1=8 op2=0 op3=254/>
; CHECK-NEXT: <INST_BINOP abbrevid=8
; zext nneg and trunc nuw keep their flag; uitofp nneg has none.
; CHECK-NEXT: <INST_CAST abbrevid=11 op0={{[0-9]+}} op1={{[0-9]+}} op2=1 op3=1/>
; CHECK-NEXT: <INST_CAST abbrevid=11 op0=1 op1={{[0-9]+}} op2=0 op3=1/>
; CHECK-NEXT: <INST_CAST abbrevid=10 op0={{[0-9]+}} op1={{[0-9]+}} op2=5/>
; CHECK-NEXT: <INST_CAST abbrevid=10
; CHECK-NEXT: <INST_BINOP abbrevid=8
; icmp samesign: three fields through 18; fcmp fast: three fields, no
; abbreviation.
; CHECK-NEXT: <INST_CMP2 abbrevid=18 op0={{[0-9]+}} op1={{[0-9]+}} op2=36/>
; CHECK-NEXT: <INST_CMP2 op0={{[0-9]+}} op1={{[0-9]+}} op2=4/>
; CHECK-NEXT: <INST_BINOP abbrevid=8
; CHECK-NEXT: <INST_VSELECT op0={{.*}} op3=2/>
; CHECK-NEXT: <INST_CAST abbrevid=10
; CHECK-NEXT: <INST_RET abbrevid=13 op0=1/>
; CHECK:      <VALUE_SYMTAB
; CHECK-DAG:  <BBENTRY abbrevid=7 op0=0 {{.*}}/> record string = 'entry'
; CHECK-DAG:  <ENTRY abbrevid=6 {{.*}}/> record string = 'conv'
; CHECK:      </FUNCTION_BLOCK>

; Branches without abbreviation, unreachable through 16, phi with signed
; relative numbers (the forward reference to %later is -1, written 3).
; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <INST_SWITCH op0=2
; CHECK-NEXT: <INST_BR op0=5/>
; CHECK-NEXT: <INST_LOAD abbrevid=4
; CHECK-NEXT: <INST_BR op0=5/>
; CHECK-NEXT: <INST_CMP2 abbrevid=18
; CHECK-NEXT: <INST_BR op0=5 op1=4 op2=1/>
; CHECK-NEXT: <INST_UNREACHABLE abbrevid=16/>
; CHECK-NEXT: <INST_PHI op0=2 {{.*}} op7=3 op8=5/>
; CHECK:      </FUNCTION_BLOCK>

; A returned forward reference: unabbreviated, with its type.
; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <INST_BR op0=2/>
; CHECK-NEXT: <INST_RET op0=0 op1=2/>
; CHECK:      </FUNCTION_BLOCK>

; Memory: only inbounds in the getelementptr flag; atomics unabbreviated.
; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <INST_ALLOCA
; CHECK-NEXT: <INST_ALLOCA
; CHECK-NEXT: <INST_GEP abbrevid=17 op0=1
; CHECK-NEXT: <INST_STORE abbrevid=5
; CHECK-NEXT: <INST_GEP abbrevid=17 op0=0
; CHECK-NEXT: <INST_LOAD abbrevid=4 {{.*}} op3=1/>
; CHECK-NEXT: <INST_STOREATOMIC op0={{.*}} op4=4 op5=2/>
; CHECK-NEXT: <INST_LOADATOMIC op0={{.*}} op4=3 op5=1/>
; CHECK-NEXT: <INST_ATOMICRMW {{.*}} op2=1 op3=0 op4=2 op5=1 op6=3/>
; CHECK-NEXT: <INST_ATOMICRMW {{.*}} op2=19 op3=0 op4=6 op5=1 op6=3/>
; CHECK-NEXT: <INST_CMPXCHG
; CHECK:      <INST_FENCE op0=6 op1=0/>
; CHECK:      <INST_RET abbrevid=12/>

; Calls: variadic arguments with their types, operand bundles before their
; call, inline assembly among the constants.
; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <INLINEASM
; CHECK:      <INST_VAARG
; CHECK:      <OPERAND_BUNDLE
; CHECK-NEXT: <INST_CALL op0=0 op1=32769

; Block addresses, and the other function that uses one.
; CHECK-LABEL: <FUNCTION_BLOCK
; CHECK:      <CST_CODE_BLOCKADDRESS
; CHECK:      <BLOCKADDR_USERS op0=
; CHECK:      </FUNCTION_BLOCK>

; The global symbol table points at each of the seven function blocks.
; CHECK:      <VALUE_SYMTAB
; CHECK-COUNT-7: <FNENTRY abbrevid=8 op0={{[0-9]+}} op1={{[0-9]+}}/>
; CHECK-NEXT: </VALUE_SYMTAB>

target datalayout = "e-p:64:64:64-i64:64:64-n8:16:32"
target triple = "air64-apple-macosx15.0.0"

%pair = type { i32, float }

@table = internal global [4 x i32] [i32 1, i32 2, i32 3, i32 4]

declare i32 @printf(ptr, ...)
declare void @llvm.va_start.p0(ptr)
declare void @llvm.va_end.p0(ptr)
declare void @sink(i32)

define internal i32 @arith(i32 %a, i32 %b, float %x, double %d) {
entry:
  %add = add nsw i32 %a, %b
  %sub = sub i32 %add, 3
  %mul = mul nuw nsw i32 %sub, %b
  %div = sdiv exact i32 %mul, 2
  %or = or disjoint i32 %div, 64
  %sh = shl i32 %or, 1
  %fa = fadd fast float %x, 1.0
  %fd = fdiv float %fa, %x
  %z = zext nneg i32 %sh to i64
  %t = trunc nuw i64 %z to i32
  %u = uitofp nneg i32 %a to float
  %ext = fpext float %fd to double
  %sum = fadd double %ext, %d
  %c = icmp samesign ult i32 %t, %a
  %fc = fcmp fast olt double %sum, 0.0
  %both = and i1 %c, %fc
  %sel = select nnan i1 %both, float %fd, float %x
  %conv = fptosi float %sel to i32
  ret i32 %conv
}

define internal i32 @control(i32 %x, ptr %p) {
entry:
  switch i32 %x, label %default [
    i32 7, label %seven
    i32 -3, label %minus
  ]
seven:
  br label %join
minus:
  %l = load i32, ptr %p, align 4
  br label %join
default:
  %cond = icmp eq i32 %x, 100
  br i1 %cond, label %join, label %dead
dead:
  unreachable
join:
  %v = phi i32 [ 1, %seven ], [ %l, %minus ], [ 0, %default ], [ %later, %join ]
  %later = add i32 %v, 1
  %again = icmp ult i32 %later, 10
  br i1 %again, label %join, label %exit
exit:
  ret i32 %v
}

define internal i32 @forward(i32 %x) {
entry:
  br label %def
use:
  ret i32 %late
def:
  %late = add i32 %x, 5
  br label %use
}

define internal void @memory(ptr %p, ptr addrspace(1) %q, i64 %i) {
entry:
  %slot = alloca %pair, align 8
  %arr = alloca i32, i32 4, align 16
  %f = getelementptr inbounds %pair, ptr %slot, i32 0, i32 1
  store float 2.0, ptr %f, align 4
  %e = getelementptr [4 x i32], ptr @table, i64 0, i64 %i
  %v = load volatile i32, ptr %e, align 4
  store atomic i32 %v, ptr addrspace(1) %q syncscope("agent") release, align 4
  %a = load atomic i32, ptr addrspace(1) %q acquire, align 4
  %old = atomicrmw add ptr addrspace(1) %q, i32 %a monotonic, align 4
  %fmax = atomicrmw fmaximum ptr %f, float 1.0 seq_cst, align 4
  %pairv = cmpxchg weak ptr addrspace(1) %q, i32 %old, i32 3 acq_rel monotonic, align 4
  %got = extractvalue { i32, i1 } %pairv, 0
  %ins = insertvalue %pair undef, i32 %got, 0
  store %pair %ins, ptr %slot, align 8
  fence syncscope("singlethread") seq_cst
  %vec = insertelement <4 x i32> zeroinitializer, i32 %got, i32 1
  %sh = shufflevector <4 x i32> %vec, <4 x i32> poison, <2 x i32> <i32 1, i32 3>
  %el = extractelement <2 x i32> %sh, i64 0
  store i32 %el, ptr %arr, align 16
  ret void
}

define internal i32 @variadic(i32 %n, ...) {
entry:
  %list = alloca ptr, align 8
  call void @llvm.va_start.p0(ptr %list)
  %v = va_arg ptr %list, i32
  call void @llvm.va_end.p0(ptr %list)
  %r = call i32 (ptr, ...) @printf(ptr @table, i32 %v, double 1.0)
  %t = tail call i32 @arith(i32 %v, i32 %n, float 0.5, double 2.0) [ "deopt"(i32 %v) ]
  call void asm sideeffect "nop", ""()
  ret i32 %t
}

define internal i32 @jumps(i1 %c) {
entry:
  %target = select i1 %c, ptr blockaddress(@jumps, %one), ptr blockaddress(@jumps, %two)
  indirectbr ptr %target, [label %one, label %two]
one:
  ret i32 1
two:
  ret i32 2
}

define internal ptr @other() {
  ret ptr blockaddress(@jumps, %two)
}
