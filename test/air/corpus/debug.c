/* Debug information of structs, enums, arrays and unions on globals and functions. */
enum Colour { Red, Green = 5, Blue = -3 };
typedef unsigned long Size;
struct Point {
  float x, y;
  enum Colour colour;
};
union Bits {
  unsigned word;
  /* The two bit-fields fill 32 bits and overlay word. Where they are allocated from the low end,
     0x12345678 reads as low 0x678 and high 0x12345. */
  struct {
    unsigned low : 12, high : 20;
  } fields;
  unsigned char bytes[4];
};
struct Node {
  struct Node *next;
  const volatile int *values;
  Size count;
  struct Point corners[2][3];
  void (*callback)(struct Node *, int);
};

struct Point origin = {0.0f, 0.0f, Green};
const struct Point table[4] = {{1, 2, Red}, {3, 4, Blue}, {5, 6, Green}, {7, 8, Red}};
union Bits bits = {0x12345678u};
static struct Node head;
int counts[16];
_Complex double complexValue;
_Bool flag = 1;
char message[] = "hello";

static void visit(struct Node *node, int depth) {
  /* Keeps its value between calls, so each call adds to the same running total. */
  static int visited;
  for (; node; node = node->next)
    visited += depth + node->values[0];
}

int walk(struct Node *start, int depth, ...) {
  struct Point local = origin;
  int squares[8];
  for (int index = 0; index < 8; ++index)
    squares[index] = index * index + (int)local.x;
  head.next = start;
  head.callback = visit;
  visit(&head, depth);
  /* The masks keep both indexes inside their arrays, for a negative depth too: -1 gives squares[7]
     and table[3]. */
  return squares[depth & 7] + bits.fields.high + table[depth & 3].colour;
}

float area(const struct Point *a, const struct Point *b) {
  union Bits scratch;
  scratch.word = (unsigned)(a->x * b->y);
  return (a->x - b->x) * (a->y - b->y) + scratch.bytes[0];
}
