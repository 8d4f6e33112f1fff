#ifndef KIT_MESSAGE_POINT_H
#define KIT_MESSAGE_POINT_H

namespace kit {

// A 2D point of IEEE single floats: the item of TYPE_POINT fields (8 bytes, no padding).
class Point {
 public:
  constexpr Point() = default;
  constexpr Point(float xValue, float yValue) : x(xValue), y(yValue) {}

  // Component-wise IEEE equality: a NaN component equals nothing, 0 equals -0.
  bool operator==(const Point& other) const { return x == other.x && y == other.y; }
  bool operator!=(const Point& other) const { return !(*this == other); }

  float x = 0.0f;
  float y = 0.0f;
};

}  // namespace kit

#endif
