#ifndef KIT_MESSAGE_RECT_H
#define KIT_MESSAGE_RECT_H

namespace kit {

// A rectangle of IEEE single floats: the item of TYPE_RECT fields (16 bytes, no padding). The
// default rectangle (0, 0, -1, -1) is the "no area" value.
class Rect {
 public:
  constexpr Rect() = default;
  constexpr Rect(float leftValue, float topValue, float rightValue, float bottomValue)
      : left(leftValue), top(topValue), right(rightValue), bottom(bottomValue) {}

  // Component-wise IEEE equality: a NaN component equals nothing, 0 equals -0.
  bool operator==(const Rect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
  bool operator!=(const Rect& other) const { return !(*this == other); }

  float left = 0.0f;
  float top = 0.0f;
  float right = -1.0f;
  float bottom = -1.0f;
};

}  // namespace kit

#endif
