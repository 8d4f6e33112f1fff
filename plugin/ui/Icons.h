#ifndef PLUGIN_UI_ICONS_H
#define PLUGIN_UI_ICONS_H

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

// The editor's embedded single-colour SVG icons, parsed into drawables where they are used. Each
// icon is drawn in pure black (close, gear, info, back) or pure white (pencil, floppy disk, logo),
// so a user recolours it with Drawable::replaceColour. Message thread (drawables are components).
// Returns null only if the embedded bytes cannot be parsed.
namespace Icons {

std::unique_ptr<juce::Drawable> close();
std::unique_ptr<juce::Drawable> gear();
std::unique_ptr<juce::Drawable> info();
std::unique_ptr<juce::Drawable> back();
std::unique_ptr<juce::Drawable> pencil();
std::unique_ptr<juce::Drawable> floppyDisk();
std::unique_ptr<juce::Drawable> logo();

}  // namespace Icons

#endif
