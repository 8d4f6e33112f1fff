#ifndef PLUGIN_UI_FONTS_H
#define PLUGIN_UI_FONTS_H

#include <juce_graphics/juce_graphics.h>

// The editor's fonts: every text of the editor is drawn in one of the five Poppins faces
// embedded in the plug-in, at a height given as an offset from the face's base height
// (size + 20 for bold, semi-bold and light; size + 22 for medium and regular: regularFont (0) is
// 22 pixels).
//
// Each typeface is loaded from the embedded bytes on first use and shared by every font made of
// it. The loaded typefaces belong to JUCE's lifetime, not to the process: they are released when
// JUCE shuts down (a host may shut JUCE down and unload the plug-in long before it exits) and
// loaded again on the next use after JUCE starts anew. Message thread; loading is serialised, so
// another thread may call these too.
//
// Should a face fail to load, the helper logs nothing and returns JUCE's default sans-serif font
// of the same height, so that text is still drawn.

juce::Font boldFont(float size);
juce::Font semiBoldFont(float size);
juce::Font mediumFont(float size);
juce::Font regularFont(float size);
juce::Font lightFont(float size);

// Whether any face is loaded now: from the first font made until JUCE shuts down.
bool areTypefacesLoaded();

#endif
