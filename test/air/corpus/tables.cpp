// Initialised tables, constant expressions, aliases and comdats.
struct Entry {
  const char *name;
  int value;
  const Entry *next;
  double weight;
};
extern int counter;
extern "C" int external_function(int);
// Each entry points at the one before it, so a walk from last visits the empty name, beta and
// alpha and ends at the null next.
const Entry entries[] = {{"alpha", 1, nullptr, 0.5}, {"beta", -2, &entries[0], 1e100}, {"", 0, &entries[1], 0.0}};
const Entry *last = &entries[2];
long address_difference = (long)((const char *)&entries[2] - (const char *)&entries[0]);
int *counter_pointer = &counter;
long counter_address = (long)&counter;
// One past the end: this address may be formed and compared, but not dereferenced.
int *counter_end = &counter + 1;
int (*function_pointer)(int) = external_function;
unsigned char bytes[8] = {1, 2, 3, 250};
const char *names[] = {"one", "two", "three\x80"};
short shorts[3] = {-1, 0, 32767};
float floats[4] = {0.0f, -0.0f, 1.5f, 3.25f};
long double wide = 1.5L;
// The cast comes before the shift because 1 << 100 would overflow an int.
__int128 big = (__int128)1 << 100;
int zeros[64];
_Thread_local int per_thread = 3;
static int hidden_value __attribute__((visibility("hidden"))) = 9;
int *hidden_pointer = &hidden_value;
extern "C" int aliased __attribute__((alias("target_value")));
extern "C" int target_value = 42;
inline int inline_variable = 7;
template <typename T> struct Holder {
  // Being inline, the member may be defined in several translation units. Taking its address below
  // instantiates it for int and double.
  static inline T value = T(5);
};
int *held = &Holder<int>::value;
double *held_double = &Holder<double>::value;
__attribute__((section("custom_section"))) int sectioned = 1;
__attribute__((aligned(64))) int aligned_value = 2;
typedef int v4si __attribute__((vector_size(16)));
v4si vector_value = {7, 7, 7, 7};
v4si mixed_vector = {1, 2, 3, 4};
