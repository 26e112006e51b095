; Every metadata node kind of LLVM 22 on globals, declarations and named
; metadata, with values of globals and functions.
target datalayout = "e-p:64:64:64-i64:64:64-n8:16:32"
target triple = "air64-apple-macosx15.0.0"


@g = addrspace(3) global i32 0, !dbg !20
@h = global [4 x float] zeroinitializer, !dbg !22, !annotation !60
declare !dbg !30 !annotation !61 void @ext(ptr)

!llvm.dbg.cu = !{!0}
!llvm.module.flags = !{!1, !2}
!named = !{!40, !41, !42, !43, !44, !45, !46, !47, !48, !49, !50, !51, !52, !53, !54, !55, !56, !57, !58, !62, !63}

!0 = distinct !DICompileUnit(language: DW_LANG_C11, file: !3, producer: "clang", isOptimized: true, runtimeVersion: 0, emissionKind: FullDebug, enums: !4, retainedTypes: !5, globals: !6, imports: !7, macros: !8, splitDebugInlining: false, nameTableKind: None, sysroot: "/", sdk: "MacOSX.sdk")
!1 = !{i32 7, !"Dwarf Version", i32 5}
!2 = !{i32 2, !"Debug Info Version", i32 3}
!3 = !DIFile(filename: "a.c", directory: "/tmp", checksumkind: CSK_MD5, checksum: "00000000000000000000000000000000")
!4 = !{!10}
!5 = !{!11}
!6 = !{!20, !22}
!7 = !{!24}
!8 = !{!25}
!10 = !DICompositeType(tag: DW_TAG_enumeration_type, name: "E", file: !3, line: 3, baseType: !12, size: 32, elements: !13)
!11 = !DICompositeType(tag: DW_TAG_structure_type, name: "S", file: !3, line: 5, size: 64, align: 32, elements: !14, identifier: "_ZTS1S")
!12 = !DIBasicType(name: "unsigned int", size: 32, encoding: DW_ATE_unsigned)
!13 = !{!15, !16}
!15 = !DIEnumerator(name: "A", value: 0, isUnsigned: true)
!16 = !DIEnumerator(name: "B", value: 12345678901234567890123, isUnsigned: true)
!14 = !{!17, !18}
!17 = !DIDerivedType(tag: DW_TAG_member, name: "x", scope: !11, file: !3, line: 6, baseType: !19, size: 32)
!18 = !DIDerivedType(tag: DW_TAG_member, name: "y", scope: !11, file: !3, line: 7, baseType: !19, size: 32, offset: 32)
!19 = !DIBasicType(name: "float", size: 32, encoding: DW_ATE_float)
!20 = !DIGlobalVariableExpression(var: !21, expr: !DIExpression())
!21 = distinct !DIGlobalVariable(name: "g", scope: !0, file: !3, line: 9, type: !12, isLocal: false, isDefinition: true)
!22 = !DIGlobalVariableExpression(var: !23, expr: !DIExpression(DW_OP_plus_uconst, 4))
!23 = distinct !DIGlobalVariable(name: "h", linkageName: "_h", scope: !0, file: !3, line: 10, type: !26, isLocal: true, isDefinition: true, align: 64)
!24 = !DIImportedEntity(tag: DW_TAG_imported_module, scope: !0, entity: !27, file: !3, line: 2)
!25 = !DIMacroFile(file: !3, nodes: !28)
!26 = !DICompositeType(tag: DW_TAG_array_type, baseType: !19, size: 128, elements: !29)
!27 = !DIModule(scope: null, name: "M", configMacros: "-DX", includePath: "/inc", apinotes: "m.apinotes", file: !3, line: 1)
!28 = !{!31}
!29 = !{!32}
!31 = !DIMacro(type: DW_MACINFO_define, line: 1, name: "X", value: "1")
!32 = !DISubrange(count: 4, lowerBound: 0)
!30 = !DISubprogram(name: "ext", scope: !3, file: !3, line: 20, type: !33, flags: DIFlagPrototyped, spFlags: DISPFlagOptimized, templateParams: !34)
!33 = !DISubroutineType(types: !35)
!34 = !{!36, !37}
!35 = !{null, !38}
!36 = !DITemplateTypeParameter(name: "T", type: !12)
!37 = !DITemplateValueParameter(name: "N", type: !12, value: i32 3)
!38 = !DIDerivedType(tag: DW_TAG_pointer_type, baseType: !12, size: 64, dwarfAddressSpace: 1)
!40 = !DINamespace(name: "ns", scope: null, exportSymbols: true)
!41 = distinct !DILexicalBlock(scope: !42, file: !3, line: 30, column: 2)
!42 = distinct !DISubprogram(name: "f", scope: !3, file: !3, line: 29, type: !33, scopeLine: 29, flags: DIFlagPrototyped, spFlags: DISPFlagDefinition, unit: !0, retainedNodes: !64)
!43 = !DILexicalBlockFile(scope: !41, file: !3, discriminator: 3)
!44 = !DILocation(line: 31, column: 7, scope: !41)
!45 = !DILocation(line: 32, column: 1, scope: !43, inlinedAt: !44)
!46 = !DILocalVariable(name: "v", arg: 1, scope: !42, file: !3, line: 29, type: !12, flags: DIFlagArtificial, align: 32)
!47 = !DILabel(scope: !42, name: "L", file: !3, line: 33)
!48 = !DIObjCProperty(name: "p", file: !3, line: 4, setter: "setP:", getter: "p", attributes: 2316, type: !12)
!49 = !DICommonBlock(scope: !42, declaration: null, name: "c", file: !3, line: 3)
!50 = !DIStringType(name: "ch", size: 80)
!51 = !DIGenericSubrange(count: !DIExpression(DW_OP_push_object_address, DW_OP_over, DW_OP_deref), lowerBound: !DIExpression(DW_OP_constu, 1), stride: !DIExpression(DW_OP_constu, 4))
!52 = !DISubrangeType(name: "r", file: !3, line: 4, scope: !0, size: 32, baseType: !12, lowerBound: i64 1, upperBound: i64 10)
!53 = !DIFixedPointType(name: "fp", size: 32, align: 32, encoding: DW_ATE_signed_fixed, kind: Rational, numerator: 1234, denominator: 5678)
!54 = !GenericDINode(tag: DW_TAG_unspecified_type, header: "hdr", operands: {!3, null})
!55 = distinct !DIAssignID()
!56 = !{!"plain", i32 1, null, !12, ptr @ext, ptr addrspace(3) @g}
!57 = distinct !{!57, !"self"}
!58 = !DIFixedPointType(name: "fb", size: 16, encoding: DW_ATE_unsigned_fixed, kind: Binary, factor: -4)
!60 = !{!"ann"}
!61 = !{!"function_entry_count", i64 10}
!62 = !DIBasicType(name: "int", size: 32, encoding: DW_ATE_signed, num_extra_inhabitants: 3, flags: DIFlagBigEndian)
!63 = !DIDerivedType(tag: DW_TAG_pointer_type, baseType: !12, size: 64, ptrAuthKey: 2, ptrAuthIsAddressDiscriminated: true, ptrAuthExtraDiscriminator: 1234)
!64 = !{!46, !47}
