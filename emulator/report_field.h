// Reading one top-level field of the controller's flat JSON report, for the
// programs that drive KRT61xEmu from outside (tests, benchmarks).
#ifndef KRT_EMULATOR_REPORT_FIELD_H
#define KRT_EMULATOR_REPORT_FIELD_H

#include <string>

namespace emulator {

// The field's value as text (a string without its quotes), "" when absent.
inline std::string ReportField(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  size_t at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  while (at < json.size() && json[at] == ' ') ++at;
  if (at < json.size() && json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
  }
  size_t end = at;
  while (end < json.size() && json[end] != ',' && json[end] != '}') ++end;
  return json.substr(at, end - at);
}

}  // namespace emulator

#endif
