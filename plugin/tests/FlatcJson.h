#ifndef PLUGIN_TESTS_FLATCJSON_H
#define PLUGIN_TESTS_FLATCJSON_H

#include <cstdint>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

// Decodes FlatBuffer bytes the way any other reader would: `flatc --json --raw-binary` against
// the committed schema (plugin/schema/<schemaName>.fbs). Returns the JSON text (strict JSON,
// fields at their default left out, as flatc prints them), or "" with a failure message in
// *failure.
inline std::string decodeWithFlatc(const std::string& schemaName, const std::vector<uint8_t>& bytes,
                                   std::string* failure) {
  const juce::File folder =
      juce::File::createTempFile("flatc").withFileExtension("");
  (void)folder.createDirectory();
  const juce::File binary = folder.getChildFile("state.bin");
  (void)binary.replaceWithData(bytes.data(), bytes.size());
  const juce::String schema = juce::String(ORVANE_FLAT_SCHEMA_DIR) + "/" + schemaName + ".fbs";

  juce::StringArray command{ORVANE_FLATC, "--json", "--raw-binary", "--strict-json",
                            "-o", folder.getFullPathName(), schema, "--",
                            binary.getFullPathName()};
  juce::ChildProcess flatc;
  std::string json;
  if (!flatc.start(command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)) {
    *failure = "flatc did not start";
  } else {
    const juce::String output = flatc.readAllProcessOutput();
    if (flatc.getExitCode() != 0) {
      *failure = "flatc failed: " + output.toStdString();
    } else {
      json = folder.getChildFile("state.json").loadFileAsString().toStdString();
    }
  }
  (void)folder.deleteRecursively();
  return json;
}

#endif
