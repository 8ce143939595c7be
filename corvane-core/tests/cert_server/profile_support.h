#pragma once
// The configuration profile as the tests expect it, and a way to compare served profiles whose
// UUIDs are drawn afresh each time.

#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::cert_server::testing {

// The profile with its two UUIDs replaced by U1 and U2.
inline std::string profile_text(std::string_view base64, std::string_view name) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
             "\t<key>PayloadContent</key>\n\t<array>\n\t\t<dict>\n"
             "\t\t\t<key>PayloadCertificateFileName</key>\n\t\t\t<string>Corvane Root CA.cer</string>\n"
             "\t\t\t<key>PayloadContent</key>\n\t\t\t<data>\n") +
         std::string(base64) +
         "\n\t\t\t</data>\n"
         "\t\t\t<key>PayloadDescription</key>\n\t\t\t<string>Adds a PKCS#1-formatted certificate</string>\n"
         "\t\t\t<key>PayloadDisplayName</key>\n\t\t\t<string>" +
         std::string(name) +
         "</string>\n"
         "\t\t\t<key>PayloadIdentifier</key>\n\t\t\t<string>com.apple.security.root.certificate</string>\n"
         "\t\t\t<key>PayloadType</key>\n\t\t\t<string>com.apple.security.root</string>\n"
         "\t\t\t<key>PayloadUUID</key>\n\t\t\t<string>U1</string>\n"
         "\t\t\t<key>PayloadVersion</key>\n\t\t\t<integer>1</integer>\n"
         "\t\t</dict>\n\t</array>\n"
         "\t<key>PayloadDisplayName</key>\n\t<string>" +
         std::string(name) +
         "</string>\n"
         "\t<key>PayloadIdentifier</key>\n\t<string>com.corvane.ca</string>\n"
         "\t<key>PayloadRemovalDisallowed</key>\n\t<false/>\n"
         "\t<key>PayloadType</key>\n\t<string>Configuration</string>\n"
         "\t<key>PayloadUUID</key>\n\t<string>U2</string>\n"
         "\t<key>PayloadVersion</key>\n\t<integer>1</integer>\n"
         "</dict>\n</plist>";
}

// Replaces the two UUIDs, which must be upper-case version 4 UUIDs, by U1 and U2; returns them too.
inline std::pair<std::string, std::vector<std::string>> without_uuids(std::string text) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::vector<std::string> found;
  std::smatch m;
  while (std::regex_search(text, m, uuid)) {
    found.push_back(m.str());
    text.replace(static_cast<std::size_t>(m.position()), static_cast<std::size_t>(m.length()),
                 "U" + std::to_string(found.size()));
  }
  return {text, found};
}

}  // namespace corvane::cert_server::testing
