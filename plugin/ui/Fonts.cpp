/*
 * Makes the editor's fonts from embedded typefaces. Each public helper adds its face's base height
 * and calls MakeFont, which asks the LoadedTypefaces singleton for the face. The singleton loads
 * each face from the embedded bytes on first request, under a mutex, and keeps it for later calls.
 * When a face cannot be loaded, MakeFont falls back to a default font of the same height.
 */
#include "plugin/ui/Fonts.h"

#include <array>
#include <mutex>

#include <juce_events/juce_events.h>

#include "UiBinaryData.h"

namespace {

enum Face { kBold, kSemiBold, kMedium, kRegular, kLight, kFaceCount };

// Base heights: a helper's size is an offset from these.
constexpr float kHeavyFaceBaseHeight = 20.0f;  // bold, semi-bold, light
constexpr float kTextFaceBaseHeight = 22.0f;   // medium, regular

struct EmbeddedFace {
  const char* data;
  int size;
};

EmbeddedFace EmbeddedBytes(Face face) {
  switch (face) {
    case kBold: return {UiBinaryData::PoppinsBold_ttf, UiBinaryData::PoppinsBold_ttfSize};
    case kSemiBold:
      return {UiBinaryData::PoppinsSemiBold_ttf, UiBinaryData::PoppinsSemiBold_ttfSize};
    case kMedium: return {UiBinaryData::PoppinsMedium_ttf, UiBinaryData::PoppinsMedium_ttfSize};
    case kRegular: return {UiBinaryData::PoppinsRegular_ttf, UiBinaryData::PoppinsRegular_ttfSize};
    case kLight:
    case kFaceCount: break;
  }
  // Light, and the count value that names no face, both fall through to the light bytes.
  return {UiBinaryData::PoppinsLight_ttf, UiBinaryData::PoppinsLight_ttfSize};
}

// The loaded faces, deleted with JUCE's other singletons when JUCE shuts down rather than by
// the C++ runtime at unload or exit, when JUCE's font machinery may be gone already.
class LoadedTypefaces : private juce::DeletedAtShutdown {
 public:
  LoadedTypefaces() = default;
  // Clears the singleton pointer, so a later getInstance builds a new set and areTypefacesLoaded
  // reports false in between.
  ~LoadedTypefaces() override { clearSingletonInstance(); }

  juce::Typeface::Ptr Get(Face face) {
    std::lock_guard<std::mutex> lock(mutex_);
    juce::Typeface::Ptr& slot = faces_[static_cast<size_t>(face)];
    // A failed load leaves the slot empty, so the next call tries again. The lock keeps two
    // threads from loading one face twice.
    if (slot == nullptr) {
      const EmbeddedFace bytes = EmbeddedBytes(face);
      slot = juce::Typeface::createSystemTypefaceFor(bytes.data, static_cast<size_t>(bytes.size));
    }
    return slot;
  }

  JUCE_DECLARE_SINGLETON(LoadedTypefaces, false)

 private:
  std::mutex mutex_;
  std::array<juce::Typeface::Ptr, kFaceCount> faces_;

  JUCE_DECLARE_NON_COPYABLE(LoadedTypefaces)
};

JUCE_IMPLEMENT_SINGLETON(LoadedTypefaces)

juce::Font MakeFont(Face face, float height) {
  juce::Typeface::Ptr typeface = LoadedTypefaces::getInstance()->Get(face);
  if (typeface == nullptr) return juce::Font(height);
  return juce::Font(typeface).withHeight(height);
}

}  // namespace

juce::Font boldFont(float size) { return MakeFont(kBold, size + kHeavyFaceBaseHeight); }
juce::Font semiBoldFont(float size) { return MakeFont(kSemiBold, size + kHeavyFaceBaseHeight); }
juce::Font mediumFont(float size) { return MakeFont(kMedium, size + kTextFaceBaseHeight); }
juce::Font regularFont(float size) { return MakeFont(kRegular, size + kTextFaceBaseHeight); }
juce::Font lightFont(float size) { return MakeFont(kLight, size + kHeavyFaceBaseHeight); }

// Checks without creating the singleton, so asking loads nothing.
bool areTypefacesLoaded() { return LoadedTypefaces::getInstanceWithoutCreating() != nullptr; }
