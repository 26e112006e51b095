; The metadata block as LLVM 22's reader dumps it: the shorter layouts of
; basic, composite and fixed-point types and compile units, LLVM's layout
; for the other kinds, no index, and the attachments of declarations and
; globals. Two processes write the same bytes.
; RUN: %air-write %S/corpus/metadata-kinds.ll -o %t.air
; RUN: %air-write %S/corpus/metadata-kinds.ll -o %t.again
; RUN: cmp %t.air %t.again
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s --check-prefix=NOINDEX
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s

; The location and generic-node abbreviations come first (4 and 5), then
; the index abbreviations, which no record uses.
; CHECK:      <METADATA_BLOCK
; CHECK-NEXT:   <STRINGS abbrevid=8
; Compile unit: 22 fields, the language as a plain code.
; CHECK:        <COMPILE_UNIT op0=1 op1=29 {{.*}} op21={{[0-9]+}}/>
; Basic type: 8 fields, the size a metadata number (flag 2).
; CHECK:        <BASIC_TYPE op0=2 op1=36 op2={{[0-9]+}} op3={{[0-9]+}} op4=0 op5=7 op6=0 op7=0/>
; Composite type: 22 fields, flag 4 clear, the size a plain integer.
; CHECK:        <COMPOSITE_TYPE op0=2 op1=4 op2={{[0-9]+}} op3={{[0-9]+}} op4=3 op5=0 op6={{[0-9]+}} op7=32 {{.*}} op21=0/>
; CHECK:        <COMPOSITE_TYPE op0=2 op1=19 {{.*}} op7=64 op8=32 {{.*}} op21=0/>
; Derived types keep LLVM's 15 fields.
; CHECK:        <DERIVED_TYPE {{.*}} op14=0/>
; CHECK:        <LOCATION abbrevid=4 op0=0 op1=31 op2=7
; CHECK:        <LOCATION abbrevid=4 op0=0 op1=32 op2=1
; Fixed-point type: no file, line or scope after the denominator.
; CHECK:        <UnknownCode49 op0=2 op1=36 {{.*}} op7=2 op8=0 op9=4294967307 op10=2468 op11=4294967309 op12=11356/>
; CHECK:        <GENERIC_DEBUG abbrevid=5
; CHECK:        <BASIC_TYPE op0=2 op1=36 {{.*}} op6=134217728 op7=3/>
; CHECK:        <NAME abbrevid=9 {{.*}} record string = 'llvm.dbg.cu'
; CHECK-NEXT:   <NAMED_NODE
; CHECK:        <GLOBAL_DECL_ATTACHMENT op0=2 op1=0 op2={{[0-9]+}} op3=30 op4={{[0-9]+}}/>
; CHECK-NEXT:   <GLOBAL_DECL_ATTACHMENT op0=0 op1=0 op2={{[0-9]+}}/>
; CHECK-NEXT:   <GLOBAL_DECL_ATTACHMENT op0=1 op1=0 op2={{[0-9]+}} op3=30 op4={{[0-9]+}}/>
; CHECK-NEXT: </METADATA_BLOCK>

; NOINDEX-NOT: <INDEX_OFFSET
; NOINDEX-NOT: <INDEX
