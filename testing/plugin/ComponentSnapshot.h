#ifndef ORVANE_TESTING_PLUGIN_COMPONENTSNAPSHOT_H
#define ORVANE_TESTING_PLUGIN_COMPONENTSNAPSHOT_H

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace orvane::testing {

// Where tests write the pictures of what they drew, for a person to look at: the build folder's
// snapshots/ (ORVANE_SNAPSHOT_DIR, set by the build), else snapshots/ in the working folder.
inline juce::File SnapshotFolder() {
#ifdef ORVANE_SNAPSHOT_DIR
  return juce::File(ORVANE_SNAPSHOT_DIR);
#else
  return juce::File::getCurrentWorkingDirectory().getChildFile("snapshots");
#endif
}

// Renders the component (no display needed) at scale 1.
inline juce::Image RenderComponent(juce::Component& component) {
  return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

// Renders the component and writes it as <name>.png; returns the file (which does not exist when
// writing failed).
inline juce::File WriteSnapshot(juce::Component& component, const juce::String& name) {
  const juce::Image image = RenderComponent(component);
  juce::File folder = SnapshotFolder();
  (void)folder.createDirectory();
  juce::File file = folder.getChildFile(name + ".png");
  (void)file.deleteFile();
  {
    juce::FileOutputStream out(file);
    if (!out.openedOk() || !juce::PNGImageFormat().writeImageToStream(image, out)) {
      out.flush();
      (void)file.deleteFile();
    }
  }
  return file;
}

}  // namespace orvane::testing

#endif
