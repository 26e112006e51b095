; Debug locations in function blocks: five fields and no abbreviation, the
; "again" form for a repeated location, no debug records, the function's own
; metadata block, and attachments of the function and its instructions.
; RUN: %air-write %s -o %t.air
; RUN: llvm-bcanalyzer-22 -dump %t.air | FileCheck %s

target triple = "air64-apple-macosx15.0.0"

; CHECK:      <FUNCTION_BLOCK
; CHECK:        <METADATA_BLOCK
; CHECK:          <SUBPROGRAM
; CHECK:        </METADATA_BLOCK>
; CHECK-NEXT:   <INST_BINOP
; CHECK-NEXT:   <DEBUG_LOC op0=2 op1=3 op2={{[0-9]+}} op3=0 op4=0/>
; CHECK-NEXT:   <INST_BINOP
; CHECK-NEXT:   <DEBUG_LOC_AGAIN/>
; CHECK-NEXT:   <INST_BINOP
; CHECK-NEXT:   <DEBUG_LOC op0=3 op1=4 op2={{[0-9]+}} op3={{[1-9][0-9]*}} op4=0/>
; CHECK-NEXT:   <INST_RET
; CHECK-NEXT:   <DEBUG_LOC_AGAIN/>
; CHECK-NOT:    DEBUG_RECORD
; CHECK:        <METADATA_ATTACHMENT_BLOCK
; CHECK-NEXT:     <ATTACHMENT op0=0 op1={{[0-9]+}}/>
; CHECK-NEXT:     <ATTACHMENT op0=2 op1={{[0-9]+}} op2={{[0-9]+}}/>
; CHECK-NEXT:   </METADATA_ATTACHMENT_BLOCK>
; CHECK-NEXT: </FUNCTION_BLOCK>
define internal i32 @f(i32 %x) !dbg !3 {
    #dbg_value(i32 %x, !9, !DIExpression(), !5)
  %a = add i32 %x, 1, !dbg !5
  %b = mul i32 %a, 2, !dbg !5
  %c = sub i32 %b, 3, !dbg !6, !annotation !7
  ret i32 %c, !dbg !6
}

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!2}
!0 = distinct !DICompileUnit(language: DW_LANG_C11, file: !1, emissionKind: FullDebug)
!1 = !DIFile(filename: "a.c", directory: "/")
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = distinct !DISubprogram(name: "f", scope: !1, file: !1, line: 1, type: !4, spFlags: DISPFlagDefinition, unit: !0, retainedNodes: !10)
!4 = !DISubroutineType(types: !{null})
!5 = !DILocation(line: 2, column: 3, scope: !3)
!6 = !DILocation(line: 3, column: 4, scope: !3, inlinedAt: !8)
!7 = !{!"note"}
!8 = distinct !DILocation(line: 9, column: 1, scope: !3)
!9 = !DILocalVariable(name: "x", arg: 1, scope: !3, file: !1, line: 1, type: !11)
!10 = !{!9}
!11 = !DIBasicType(name: "int", size: 32, encoding: DW_ATE_signed)
