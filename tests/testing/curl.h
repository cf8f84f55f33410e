// One request made by the real `curl`, its answer's headers and body written into a folder and read
// back: the status, the headers (names in lower case) and the body.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/program.h"
#include "testing/temp_dir.h"

namespace quimbly::testing {

struct CurlAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Runs the curl `command` (its program, options and target) with the answer written into `folder`.
inline CurlAnswer curl_answer(const std::filesystem::path& folder, std::vector<std::string> command) {
  const auto headers = folder / "headers";
  const auto body = folder / "body";
  std::filesystem::remove(headers);
  std::filesystem::remove(body);
  command.insert(command.end(), {"-D", headers.string(), "-o", body.string(), "-w", "%{http_code}"});
  const auto run = run_bounded(command);
  CurlAnswer answer;
  answer.status = std::atoi(run.output.c_str());
  if (std::filesystem::exists(body)) answer.body = read_file(body);
  if (std::filesystem::exists(headers)) {
    const std::string text = read_file(headers);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = std::string(line.substr(colon + 2));
    }
  }
  return answer;
}

}  // namespace quimbly::testing
