#ifndef PLUGIN_UI_PALETTE_H
#define PLUGIN_UI_PALETTE_H

#include <juce_graphics/juce_graphics.h>

// The editor's named colours. Screens and widgets name a colour by its entry here, never by a
// literal, so that the purple look stays one decision. Constants, usable from any thread.
namespace Palette {

inline const juce::Colour background{0xff241033u};
inline const juce::Colour textEditorBackground{0xff311d40u};
inline const juce::Colour button{0xff966ab8u};
inline const juce::Colour buttonDown{0xff966ab8u};
inline const juce::Colour buttonHover{0xffac7cd1u};
inline const juce::Colour buttonDisabled{0xff6f6f6fu};
inline const juce::Colour accent{0xff966ab8u};
inline const juce::Colour text{0xffffffffu};
// Text and outlines of a control that is shown but cannot be used.
inline const juce::Colour textDisabled{0xff8a7a98u};
inline const juce::Colour tileHeader{0xff80579du};
inline const juce::Colour tileBody{0xff63417du};
inline const juce::Colour meterBackground{0xff463c4eu};
inline const juce::Colour meterBar{0xff966ab8u};
inline const juce::Colour sliderThumb{0xff966ab8u};
inline const juce::Colour sliderTrack{0xffab88c6u};
inline const juce::Colour error{0xff880000u};
inline const juce::Colour success{0xff178811u};
inline const juce::Colour warning{0xffffd60au};

}  // namespace Palette

#endif
