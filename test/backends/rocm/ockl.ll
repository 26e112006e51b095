; A small stand-in for ROCm's ockl: work-item queries.
target datalayout = "e-p:64:64-p1:64:64-p2:32:32-p3:32:32-p4:64:64-p5:32:32-p6:32:32-p7:160:256:256:32-p8:128:128:128:48-p9:192:256:256:32-i64:64-v16:16-v24:32-v32:32-v48:64-v96:128-v192:256-v256:256-v512:512-v1024:1024-v2048:2048-n32:64-S32-A5-G1-ni:7:8:9"
target triple = "amdgcn-amd-amdhsa"

@__oclc_ABI_version = external local_unnamed_addr addrspace(4) constant i32
@__oclc_wavefrontsize64 = external local_unnamed_addr addrspace(4) constant i8

define i64 @__ockl_get_local_id(i32 %dim) {
entry:
  switch i32 %dim, label %z [i32 0, label %x
                             i32 1, label %y]
x:
  %ix = call i32 @llvm.amdgcn.workitem.id.x()
  br label %done
y:
  %iy = call i32 @llvm.amdgcn.workitem.id.y()
  br label %done
z:
  %iz = call i32 @llvm.amdgcn.workitem.id.z()
  br label %done
done:
  %id = phi i32 [ %ix, %x ], [ %iy, %y ], [ %iz, %z ]
  %wide = zext i32 %id to i64
  ret i64 %wide
}

define i64 @__ockl_get_group_id(i32 %dim) {
entry:
  %abi = load i32, ptr addrspace(4) @__oclc_ABI_version
  %g = call i32 @llvm.amdgcn.workgroup.id.x()
  %wide = zext i32 %g to i64
  %v = zext i32 %abi to i64
  %r = add i64 %wide, %v
  ret i64 %r
}

define i32 @__ockl_wavefront_size() {
entry:
  %w64 = load i8, ptr addrspace(4) @__oclc_wavefrontsize64
  %wide = icmp ne i8 %w64, 0
  %size = select i1 %wide, i32 64, i32 32
  ret i32 %size
}

declare i32 @llvm.amdgcn.workitem.id.x()
declare i32 @llvm.amdgcn.workitem.id.y()
declare i32 @llvm.amdgcn.workitem.id.z()
declare i32 @llvm.amdgcn.workgroup.id.x()
