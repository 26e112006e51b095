// Debug information of C++: namespaces, classes with methods and virtual
// functions, inheritance, templates, static members, using-declarations,
// enum classes and macros.
#define SCALE 4
#define TWICE(x) ((x) * 2)

namespace geometry {
enum class Axis : unsigned char { X, Y, Z };

template <typename T, int N> struct Vector {
  T values[N];
  T dot(const Vector &other) const {
    T sum = 0;
    for (int index = 0; index < N; ++index)
      sum += values[index] * other.values[index];
    return sum;
  }
};

class Shape {
public:
  virtual ~Shape() = default;
  virtual float area() const = 0;
  static int count;

protected:
  Axis axis = Axis::Z;
};

class Square final : public Shape {
public:
  explicit Square(float side) : side(side) {}
  float area() const override { return side * side * SCALE; }

private:
  float side;
};

int Shape::count = 3;
} // namespace geometry

using geometry::Vector;
namespace g = geometry;

Vector<float, 3> unit = {{1, 0, 0}};
Vector<int, 2> pair = {{TWICE(2), 5}};

float measure(const g::Shape &shape, const Vector<float, 3> &direction) {
  return shape.area() + direction.dot(unit) + g::Shape::count;
}

float make() {
  g::Square square(2.0f);
  return measure(square, unit) + pair.dot(pair);
}
