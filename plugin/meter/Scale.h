#ifndef PLUGIN_METER_SCALE_H
#define PLUGIN_METER_SCALE_H

#include <vector>

namespace qelm {

// How a meter view maps decibels onto its length: the ticks, in ascending decibels, sit at
// equal distances from position 0 (the first tick) to position 1 (the last), with straight
// lines between them. `minimumDecibels` is the lowest level shown and the floor of the
// ballistics of every view that uses the scale.
//
// Immutable after construction; safe to read from any thread. Views hold a pointer to a scale
// owned by whoever builds them.
class Scale {
 public:
  Scale(double minimumDecibels, std::vector<double> ticks);

  // The ready-made scale (-96 dB to 0 dB), made once on first use.
  static const Scale& getDefault();

  double getMinimumDecibels() const { return minimumDecibels; }
  const std::vector<double>& getTicks() const { return ticks; }

  double decibelsToPosition(double decibels) const;
  // Gains of 0 or less, and gains below the minimum, count as the minimum.
  double gainToPosition(double gain) const;
  double positionToDecibels(double position) const;

 private:
  double minimumDecibels;
  std::vector<double> ticks;
};

}  // namespace qelm

#endif
