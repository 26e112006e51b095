// The kernel of the HIP launch benchmarks, with a launch's usual arguments:
// a device pointer and a count. It does nothing; the fake runtime in its fast
// mode runs nothing either.
__attribute__((amdgpu_kernel)) void bench_kernel(int *out, unsigned count) {
  (void)out;
  (void)count;
}
