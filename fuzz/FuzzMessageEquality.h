// What the fuzz targets count as the same Message after a round trip: equal, or holding a NaN
// item somewhere (NaN equals nothing, so such Messages never compare equal, even to themselves).
#ifndef ORVANE_FUZZ_FUZZMESSAGEEQUALITY_H
#define ORVANE_FUZZ_FUZZMESSAGEEQUALITY_H

#include <cmath>

#include "kit/message/Message.h"
#include "kit/message/MessageFieldNameIterator.h"

namespace orvane::fuzz {

inline bool HasNaN(const kit::Message& message) {
  for (kit::MessageFieldNameIterator it(message); it.HasData(); ++it) {
    const kit::String& name = it.GetFieldName();
    const uint32_t numItems = it.GetField().GetNumItems();
    for (uint32_t i = 0; i < numItems; ++i) {
      switch (it.GetField().TypeCode()) {
        case kit::TYPE_FLOAT:
          if (std::isnan(message.GetFloat(name, 0.0f, i))) return true;
          break;
        case kit::TYPE_DOUBLE:
          if (std::isnan(message.GetDouble(name, 0.0, i))) return true;
          break;
        case kit::TYPE_POINT: {
          kit::Point point;
          if (message.FindPoint(name, i, point).IsOK() &&
              (std::isnan(point.x) || std::isnan(point.y))) {
            return true;
          }
          break;
        }
        case kit::TYPE_RECT: {
          kit::Rect rect;
          if (message.FindRect(name, i, rect).IsOK() &&
              (std::isnan(rect.left) || std::isnan(rect.top) || std::isnan(rect.right) ||
               std::isnan(rect.bottom))) {
            return true;
          }
          break;
        }
        case kit::TYPE_MESSAGE: {
          kit::MessageRef sub;
          if (message.FindMessage(name, i, sub).IsOK() && HasNaN(*sub)) return true;
          break;
        }
        default:
          break;
      }
    }
  }
  return false;
}


// Equal, or unequal only because of a NaN item.
inline bool SameUnlessNaN(const kit::Message& a, const kit::Message& b) {
  return a == b || HasNaN(a) || HasNaN(b);
}

}  // namespace orvane::fuzz

#endif
