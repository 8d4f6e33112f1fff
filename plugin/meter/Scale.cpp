/*
 * Maps decibels onto a meter's length and back by straight lines between equally spaced ticks;
 * gains become decibels first, raised to the minimum when lower.
 */
#include "plugin/meter/Scale.h"

#include <cmath>
#include <utility>

namespace qelm {

Scale::Scale(double minimum, std::vector<double> tickDecibels)
    : minimumDecibels(minimum), ticks(std::move(tickDecibels)) {}

const Scale& Scale::getDefault() {
  static const Scale scale(-96.0, {-96.0, -80.0, -60.0, -40.0, -30.0, -24.0, -20.0, -16.0, -12.0,
                                   -9.0, -6.0, -3.0, 0.0});
  return scale;
}

double Scale::decibelsToPosition(double decibels) const {
  if (ticks.empty() || decibels <= ticks.front()) return 0.0;
  if (decibels >= ticks.back()) return 1.0;
  // Decibels now lies strictly between the first and last tick, so the search stops inside the
  // list: on the default scale -50 dB stops at k 3 (-40), giving (2 + 10/20) / 12, about 0.21.
  size_t k = 1;
  while (decibels > ticks[k]) ++k;
  const double below = ticks[k - 1];
  const double within = (decibels - below) / (ticks[k] - below);
  return (static_cast<double>(k - 1) + within) / static_cast<double>(ticks.size() - 1);
}

double Scale::gainToPosition(double gain) const {
  double decibels = gain > 0.0 ? 20.0 * std::log10(gain) : minimumDecibels;
  if (decibels < minimumDecibels) decibels = minimumDecibels;
  return decibelsToPosition(decibels);
}

double Scale::positionToDecibels(double position) const {
  if (ticks.empty()) return minimumDecibels;
  if (position <= 0.0 || ticks.size() == 1) return ticks.front();
  if (position >= 1.0) return ticks.back();
  const double scaled = position * static_cast<double>(ticks.size() - 1);
  // A position below 1 keeps k under the last index, so ticks[k + 1] exists; 0.5 on the default
  // scale gives k 6, within 0, so -20 dB.
  const size_t k = static_cast<size_t>(scaled);
  const double within = scaled - static_cast<double>(k);
  return ticks[k] + within * (ticks[k + 1] - ticks[k]);
}

}  // namespace qelm
