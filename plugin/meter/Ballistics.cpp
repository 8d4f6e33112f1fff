#include "plugin/meter/Ballistics.h"

#include <cmath>

namespace qelm {

void Ballistics::receive(double peak) {
  if (peak > incoming) {
    incoming = peak;
    if (peak > current) holdRemaining = holdTime;
  }
}

double Ballistics::getValue(uint32_t now) {
  const uint32_t elapsed = now - lastTime;  // wraps with the counter
  lastTime = now;

  const double dropDecibels = -(static_cast<double>(elapsed) / 1000.0 * fallRate);
  const double factor = dropDecibels > floorDecibels ? std::pow(10.0, dropDecibels / 20.0) : 0.0;

  if (holdRemaining > 0 && elapsed < static_cast<uint32_t>(holdRemaining))
    holdRemaining -= static_cast<int32_t>(elapsed);
  else
    holdRemaining = 0;

  double value = current;
  if (holdRemaining <= 0) {
    current *= factor;
    value = current;
  }
  // A smaller maximum that arrived while a larger one was shown comes up once the display has
  // fallen to it.
  if (value < incoming) {
    current = incoming;
    incoming = 0.0;
    return current;
  }
  return value;
}

void Ballistics::silence() {
  incoming = 0.0;
  current = 0.0;
  lastTime = 0;
  holdTime = 0;
  holdRemaining = 0;
}

}  // namespace qelm
