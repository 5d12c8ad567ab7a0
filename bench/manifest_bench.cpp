// Reading a device manifest of 100 configuration properties from text, as a
// configuration request does (goal: well under 10 ms per manifest).
#include <string>

#include <benchmark/benchmark.h>

#include "logger.h"
#include "manifestprocessor.h"

namespace {

// Builds one manifest text with 100 generated properties and times a processor reading it. The
// text is made once before the loop, while each pass constructs a new processor, so no pass starts
// from the state of an earlier one and its construction and destruction are timed too.
std::string HundredPropertyManifest() {
  std::string text = R"({
  "ManifestType": "SparseDevice", "DeviceName": "Bench", "DeviceType": "Playback", "UpdateHertz": "realtime",
  "ProducerChannels": ["A", "B"], "ObserverChannels": ["C"],
  "CustomChannels": [{"ChannelName": "Clock", "ChannelType": "Timestamp"}],
  "EnumerationTypes": {"Mode": {"Enums": [{"Name": "Off"}, {"Name": "On"}, {"Name": "Auto"}]}},
  "SimpleTypes": [{"Name": "Percent", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": 100}],
  "PropertyCategories": [{"Path": "General", "Label": "General"}],
  "ConfigurationProperties": {)";
  std::string settings;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "Property" + std::to_string(i);
    if (i) text += ",";
    text += "\n    \"" + name + "\": ";
    // Cycles through five property shapes, 20 of each; for example i = 7 gives the vec3 with
    // metadata.
    switch (i % 5) {
      case 0: text += R"({"Type": "float", "Default": 1.5, "LowerLimit": 0, "UpperLimit": 10, "Category": "General"})"; break;
      case 1: text += R"({"Type": "Mode", "Default": "Auto", "Description": "mode"})"; break;
      case 2: text += R"({"Type": "vec3", "Metadata": {"unit": "m"}})"; break;
      case 3: text += R"({"Type": "Percent", "Default": 50})"; break;
      default: text += R"({"Default": "text value", "UserVisible": false})"; break;
    }
    // Holds for i = 3, 13, ... 93, ten properties in all. Each also has i % 5 == 3, so each is a
    // Percent with default 50, and the setting 75 stays within its 0 to 100 limits.
    if (i % 10 == 3) settings += (settings.empty() ? "" : ", ") + ("\"" + name + "\": \"75\"");
  }
  return text + "\n  },\n  \"ConfigurationSettings\": {" + settings + "}\n}";
}

void BM_ProcessManifestString(benchmark::State& state) {
  qv::Logger::Instance().SetLogLevel(qv::LOG_LEVEL_WARNING);
  const std::string text = HundredPropertyManifest();
  for (auto _ : state) {
    qv::ManifestProcessor processor;
    // A refused manifest ends the run with an error, so a quick failure is not reported as a good
    // time.
    if (!processor.ProcessManifestString(text)) {
      state.SkipWithError("manifest refused");
      break;
    }
    benchmark::DoNotOptimize(processor.GetMutableDatas().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ProcessManifestString)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
