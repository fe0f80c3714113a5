// The completion scripts: templates embedded at build time, filled for one program.
#include <string>
#include <utility>
#include <vector>

#include "cli/completion.h"
#include "util/embedded.h"

namespace dravo::cli {

namespace {

// Searching resumes after the inserted text, so a value containing its own placeholder is not
// expanded again and the loop ends. The from text must not be empty, since an empty search text
// matches at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// A name usable inside fish and PowerShell function names.
std::string functionName(std::string name) {
  // Only these two characters are mapped: "my-tool:x" becomes "my_tool_x", and a plain name comes
  // back unchanged.
  for (char& c : name)
    if (c == '-' || c == ':') c = '_';
  return name;
}

}  // namespace

std::string completionScript(const std::string& shell, const std::string& rootName, bool noDescriptions) {
  // There is no error path for an unknown shell: every name other than the first three gets the
  // PowerShell template.
  const char* file = shell == "bash"   ? "completion.bash"
                     : shell == "zsh"  ? "completion.zsh"
                     : shell == "fish" ? "completion.fish"
                                       : "completion.ps1";
  std::string script(embeddedFile(file));
  // The directive numbers come from the enum the answers use, so the scripts test the same bits
  // that the request command prints.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"{{PROG}}", rootName},
      {"{{FUNC}}", functionName(rootName)},
      {"{{REQ}}", noDescriptions ? kRequestNoDescCmdName : kRequestCmdName},
      {"{{ACTIVE_HELP_VAR}}", envVarName(rootName, "ACTIVE_HELP")},
      {"{{ACTIVE_HELP_MARKER}}", "_activeHelp_ "},
      {"{{DIR_ERROR}}", std::to_string(kDirectiveError)},
      {"{{DIR_NOSPACE}}", std::to_string(kDirectiveNoSpace)},
      {"{{DIR_NOFILE}}", std::to_string(kDirectiveNoFile)},
      {"{{DIR_FILEEXT}}", std::to_string(kDirectiveFilterExt)},
      {"{{DIR_DIRS}}", std::to_string(kDirectiveFilterDirs)},
      {"{{DIR_KEEPORDER}}", std::to_string(kDirectiveKeepOrder)},
  };
  // Each pass covers the whole script in list order, so a placeholder inside an earlier value
  // would be filled by a later pass.
  for (const auto& [key, value] : fields) replaceAll(script, key, value);
  return script;
}

}  // namespace dravo::cli
